// The per-request work of NTS under Google Benchmark: sealing a request and
// checking a reply (AES-SIV over the packet, the extension fields). It runs
// once per request on top of a plain request's cost; these figures show how
// much of the 1.3x budget of an NTS request with cookies in hand it takes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "nts/nts.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

Bytes field(uint16_t type, const Bytes &body)
{
    Bytes f;
    put16(f, type);
    put16(f, static_cast<uint16_t>(4 + body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

const Bytes kUid(NTS_UID_SIZE, 0xA5);
const Bytes kNonce(NTS_NONCE_SIZE, 0x5A);
const NtsKeys kKeys = [] {
    NtsKeys k;
    std::memset(k.c2s, 1, sizeof k.c2s);
    std::memset(k.s2c, 2, sizeof k.s2c);
    return k;
}();

// A server's reply carrying `cookies` new 100-byte cookies, sealed as chronyd
// seals them.
Bytes reply_with(int cookies)
{
    Bytes p(48, 0);
    p[0] = 0x24;
    p[1] = 2;
    const Bytes uid = field(0x0104, kUid);
    p.insert(p.end(), uid.begin(), uid.end());
    Bytes plain;
    for (int i = 0; i < cookies; ++i) {
        const Bytes c = field(0x0204, Bytes(100, static_cast<uint8_t>(i)));
        plain.insert(plain.end(), c.begin(), c.end());
    }
    Bytes ciphertext(NTS_SIV_TAG_SIZE + plain.size());
    nts_siv_seal(kKeys.s2c, NtsBytes{kNonce.data(), kNonce.size()}, NtsBytes{p.data(), p.size()}, plain.data(),
                 plain.size(), ciphertext.data());
    Bytes body;
    put16(body, NTS_NONCE_SIZE);
    put16(body, static_cast<uint16_t>(ciphertext.size()));
    body.insert(body.end(), kNonce.begin(), kNonce.end());
    body.insert(body.end(), ciphertext.begin(), ciphertext.end());
    const Bytes auth = field(0x0404, body);
    p.insert(p.end(), auth.begin(), auth.end());
    return p;
}

void NtsBuildRequest(benchmark::State &state)
{
    NtsCookie cookie{};
    cookie.length = 100;
    NtsNtpRequest r{};
    r.uid = kUid.data();
    r.cookie = &cookie;
    r.placeholders = static_cast<int32_t>(state.range(0));
    r.nonce = kNonce.data();
    r.c2s_key = kKeys.c2s;
    uint8_t packet[NTS_NTP_PACKET_MAX];
    int32_t length = 0;
    for (auto _ : state) {
        r.transmit_value++;
        benchmark::DoNotOptimize(nts_ntp_build_request(&r, packet, sizeof packet, &length));
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(NtsBuildRequest)->Arg(0)->Arg(7);

void NtsCheckReply(benchmark::State &state)
{
    const Bytes reply = reply_with(static_cast<int>(state.range(0)));
    NtsReplyCookies cookies;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nts_ntp_check_reply(reply.data(), static_cast<int32_t>(reply.size()), kUid.data(),
                                                     kKeys.s2c, &cookies));
        benchmark::DoNotOptimize(cookies);
    }
}
BENCHMARK(NtsCheckReply)->Arg(1)->Arg(8);

} // namespace

BENCHMARK_MAIN();
