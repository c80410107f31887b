// AEAD_AES_SIV_CMAC_256 (RFC 5297, RFC 5116): the AEAD that NTS uses to
// seal requests and open replies.
//
// Built from OpenSSL's AES (CBC for CMAC, and CTR) rather than its
// "AES-128-SIV" cipher: in OpenSSL 3.0 that cipher cannot seal or open an
// empty plaintext (EVP_EncryptFinal_ex fails; openssl/openssl#17268), and an
// NTS request with no encrypted fields has exactly that. S2V and CTR below are RFC 5297
// section 2.4 and 2.5, and the tests hold them to its vectors and to
// OpenSSL's own cipher wherever that one works.
//
// The key's first half keys CMAC (K1), its second half CTR (K2).

#include <cstring>
#include <mutex>

#include "nts/nts.h"
#include "nts/nts_openssl.h"

namespace {

constexpr int SIV_BLOCK = 16;
constexpr int SIV_HALF_KEY = NTS_KEY_SIZE / 2;

// The algorithms, fetched once: a fetch looks them up in the provider's
// tables under a lock each time. Never freed; OpenSSL releases its providers
// at exit.
struct SivState {
    std::once_flag fetched;
    EVP_CIPHER *cbc = nullptr;
    EVP_CIPHER *ctr = nullptr;
};

SivState siv_state;

const NtsOpenSsl &ossl() { return *nts_openssl(); }

// False when OpenSSL cannot be loaded or lacks AES.
bool siv_algorithms()
{
    if (nts_openssl() == nullptr)
        return false;
    std::call_once(siv_state.fetched, [] {
        siv_state.cbc = ossl().EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        siv_state.ctr = ossl().EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    });
    return siv_state.cbc != nullptr && siv_state.ctr != nullptr;
}

// Doubling in GF(2^128) with the polynomial x^128 + x^7 + x^2 + x + 1,
// without a branch on the secret bit.
void siv_dbl(uint8_t b[SIV_BLOCK])
{
    const uint8_t carry = static_cast<uint8_t>(b[0] >> 7);
    for (int i = 0; i < SIV_BLOCK - 1; ++i)
        b[i] = static_cast<uint8_t>(b[i] << 1 | b[i + 1] >> 7);
    b[SIV_BLOCK - 1] = static_cast<uint8_t>(b[SIV_BLOCK - 1] << 1 ^ (0x87 & -carry));
}

void siv_xor(uint8_t *a, const uint8_t *b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        a[i] ^= b[i];
}

// AES-CMAC (RFC 4493) with K1, as CBC-MAC over one AES-CBC context whose key
// schedule is made once per S2V: OpenSSL's own CMAC looks its cipher up by
// name and schedules the key again for every value, which costs more than
// all of an NTS request's blocks.
struct SivCmac {
    EVP_CIPHER_CTX *ctx;
    uint8_t sub1[SIV_BLOCK]; // K1' = dbl(AES(K, 0)), for a whole last block
    uint8_t sub2[SIV_BLOCK]; // K2' = dbl(K1'), for a padded one
};

constexpr uint8_t siv_zero[SIV_BLOCK] = {};

bool siv_cbc(SivCmac *c, const uint8_t *in, size_t length, uint8_t *out)
{
    int written = 0;
    return ossl().EVP_EncryptUpdate(c->ctx, out, &written, in, static_cast<int>(length)) == 1 &&
           static_cast<size_t>(written) == length;
}

// Bytes through CBC; only the chaining value matters, so the ciphertext goes
// to a scratch buffer a piece at a time. A piece need not be whole blocks:
// the context keeps a partial block for the next piece, and the caller feeds
// whole blocks in all.
bool siv_cbc_feed(SivCmac *c, const uint8_t *in, size_t length)
{
    uint8_t scratch[512 + SIV_BLOCK];
    while (length > 0) {
        const size_t n = length < 512 ? length : 512;
        int written = 0;
        if (ossl().EVP_EncryptUpdate(c->ctx, scratch, &written, in, static_cast<int>(n)) != 1)
            return false;
        in += n;
        length -= n;
    }
    return true;
}

void siv_cmac_end(SivCmac *c)
{
    ossl().EVP_CIPHER_CTX_free(c->ctx);
    c->ctx = nullptr;
    nts_wipe(c->sub1, sizeof c->sub1);
    nts_wipe(c->sub2, sizeof c->sub2);
}

bool siv_cmac_begin(SivCmac *c, const uint8_t *k1)
{
    c->ctx = ossl().EVP_CIPHER_CTX_new();
    uint8_t l[SIV_BLOCK];
    const bool ok = c->ctx != nullptr && ossl().EVP_EncryptInit_ex2(c->ctx, siv_state.cbc, k1, siv_zero, nullptr) == 1 &&
                    ossl().EVP_CIPHER_CTX_set_padding(c->ctx, 0) == 1 && siv_cbc(c, siv_zero, SIV_BLOCK, l);
    if (!ok) {
        siv_cmac_end(c);
        return false;
    }
    std::memcpy(c->sub1, l, SIV_BLOCK);
    siv_dbl(c->sub1);
    std::memcpy(c->sub2, c->sub1, SIV_BLOCK);
    siv_dbl(c->sub2);
    nts_wipe(l, sizeof l);
    return true;
}

// CMAC(K1, a || b)
bool siv_cmac(SivCmac *c, const uint8_t *a, size_t a_length, const uint8_t *b, size_t b_length,
              uint8_t out[SIV_BLOCK])
{
    // Every block but the last goes through CBC as it is; the last, whole or
    // padded with 10*, is folded with its subkey first.
    const size_t total = a_length + b_length;
    const size_t head = total > 0 ? (total - 1) / SIV_BLOCK * SIV_BLOCK : 0;
    const size_t from_a = head < a_length ? head : a_length;
    if (ossl().EVP_EncryptInit_ex2(c->ctx, nullptr, nullptr, siv_zero, nullptr) != 1 || !siv_cbc_feed(c, a, from_a) ||
        !siv_cbc_feed(c, b, head - from_a))
        return false;
    uint8_t last[SIV_BLOCK] = {};
    const size_t rest = total - head;
    const size_t rest_a = a_length - from_a;
    if (rest_a > 0)
        std::memcpy(last, a + from_a, rest_a);
    if (rest > rest_a)
        std::memcpy(last + rest_a, b + (head - from_a), rest - rest_a);
    if (rest == SIV_BLOCK) {
        siv_xor(last, c->sub1, SIV_BLOCK);
    } else {
        last[rest] = 0x80;
        siv_xor(last, c->sub2, SIV_BLOCK);
    }
    const bool ok = siv_cbc(c, last, SIV_BLOCK, out);
    nts_wipe(last, sizeof last);
    return ok;
}

// S2V(K1, S1, ..., Sn) with the associated data as S1..Sn-1 and the
// plaintext as Sn (RFC 5297 section 2.4).
bool siv_s2v(const uint8_t key[NTS_KEY_SIZE], const NtsBytes *ad, int32_t ad_count, const uint8_t *last,
             size_t last_length, uint8_t v[SIV_BLOCK])
{
    SivCmac cmac{};
    if (!siv_cmac_begin(&cmac, key))
        return false;
    uint8_t d[SIV_BLOCK];
    uint8_t s[SIV_BLOCK];
    bool ok = siv_cmac(&cmac, siv_zero, SIV_BLOCK, nullptr, 0, d);
    for (int32_t i = 0; ok && i < ad_count; ++i) {
        siv_dbl(d);
        ok = siv_cmac(&cmac, ad[i].data, ad[i].length, nullptr, 0, s);
        siv_xor(d, s, SIV_BLOCK);
    }
    if (ok && last_length >= SIV_BLOCK) {
        // T = Sn xorend D: D is folded into Sn's last block.
        std::memcpy(s, last + last_length - SIV_BLOCK, SIV_BLOCK);
        siv_xor(s, d, SIV_BLOCK);
        ok = siv_cmac(&cmac, last, last_length - SIV_BLOCK, s, SIV_BLOCK, v);
    } else if (ok) {
        // T = dbl(D) xor pad(Sn), pad being 10* to a whole block.
        siv_dbl(d);
        std::memset(s, 0, SIV_BLOCK);
        if (last_length > 0)
            std::memcpy(s, last, last_length);
        s[last_length] = 0x80;
        siv_xor(s, d, SIV_BLOCK);
        ok = siv_cmac(&cmac, s, SIV_BLOCK, nullptr, 0, v);
    }
    siv_cmac_end(&cmac);
    nts_wipe(d, sizeof d);
    nts_wipe(s, sizeof s);
    return ok;
}

// AES-CTR with K2 from Q = V with bits 31 and 63 (from the right) cleared,
// so the 32-bit counter halves never carry on any platform's implementation
// (RFC 5297 section 2.5).
bool siv_ctr(const uint8_t key[NTS_KEY_SIZE], const uint8_t v[SIV_BLOCK], const uint8_t *in, size_t length,
             uint8_t *out)
{
    if (length == 0)
        return true;
    if (length > static_cast<size_t>(INT32_MAX))
        return false;
    uint8_t q[SIV_BLOCK];
    std::memcpy(q, v, SIV_BLOCK);
    q[8] &= 0x7F;
    q[12] &= 0x7F;
    EVP_CIPHER_CTX *ctx = ossl().EVP_CIPHER_CTX_new();
    int written = 0;
    const bool ok = ctx != nullptr && ossl().EVP_EncryptInit_ex2(ctx, siv_state.ctr, key + SIV_HALF_KEY, q, nullptr) == 1 &&
                    ossl().EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(length)) == 1 &&
                    static_cast<size_t>(written) == length;
    ossl().EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool siv_arguments_ok(const uint8_t *key, const NtsBytes *ad, int32_t ad_count)
{
    if (key == nullptr || ad_count < 0 || ad_count > NTS_SIV_COMPONENTS_MAX || (ad_count > 0 && ad == nullptr))
        return false;
    for (int32_t i = 0; i < ad_count; ++i)
        if (ad[i].data == nullptr && ad[i].length > 0)
            return false;
    return true;
}

} // namespace

int32_t nts_siv_encrypt(const uint8_t key[NTS_KEY_SIZE], const NtsBytes *ad, int32_t ad_count,
                        const uint8_t *plaintext, size_t length, uint8_t *out)
{
    if (!siv_arguments_ok(key, ad, ad_count) || out == nullptr || (plaintext == nullptr && length > 0))
        return NTS_ERR_INVALID_PARAMETER;
    if (!siv_algorithms())
        return NTS_ERR_CRYPTO;
    uint8_t v[SIV_BLOCK];
    if (!siv_s2v(key, ad, ad_count, plaintext, length, v))
        return NTS_ERR_CRYPTO;
    if (!siv_ctr(key, v, plaintext, length, out + SIV_BLOCK))
        return NTS_ERR_CRYPTO;
    std::memcpy(out, v, SIV_BLOCK);
    return NTS_OK;
}

int32_t nts_siv_decrypt(const uint8_t key[NTS_KEY_SIZE], const NtsBytes *ad, int32_t ad_count, const uint8_t *in,
                        size_t length, uint8_t *plaintext)
{
    if (!siv_arguments_ok(key, ad, ad_count) || in == nullptr || length < SIV_BLOCK ||
        (plaintext == nullptr && length > SIV_BLOCK))
        return NTS_ERR_INVALID_PARAMETER;
    if (!siv_algorithms())
        return NTS_ERR_CRYPTO;
    const size_t n = length - SIV_BLOCK;
    uint8_t v[SIV_BLOCK];
    if (!siv_ctr(key, in, in + SIV_BLOCK, n, plaintext) || !siv_s2v(key, ad, ad_count, plaintext, n, v)) {
        if (n > 0)
            nts_wipe(plaintext, n);
        return NTS_ERR_CRYPTO;
    }
    // Compared in constant time, so the time taken tells a forger nothing
    // about how much of a guessed tag was right.
    if (!nts_equal_secret(v, in, SIV_BLOCK)) {
        if (n > 0)
            nts_wipe(plaintext, n);
        return NTS_REJECT_AUTH_FAILED;
    }
    return NTS_OK;
}

int32_t nts_siv_seal(const uint8_t key[NTS_KEY_SIZE], NtsBytes nonce, NtsBytes ad, const uint8_t *plaintext,
                     size_t length, uint8_t *out)
{
    // RFC 5297 section 7: the nonce is the last component before the plaintext.
    const NtsBytes components[] = {ad, nonce};
    return nts_siv_encrypt(key, components, 2, plaintext, length, out);
}

int32_t nts_siv_open(const uint8_t key[NTS_KEY_SIZE], NtsBytes nonce, NtsBytes ad, const uint8_t *in, size_t length,
                     uint8_t *plaintext)
{
    const NtsBytes components[] = {ad, nonce};
    return nts_siv_decrypt(key, components, 2, in, length, plaintext);
}
