// AEAD_AES_SIV_CMAC_256 (RFC 5297, RFC 5116): the AEAD that NTS uses to
// seal requests and open replies.
//
// Built from OpenSSL's AES-CMAC and AES-CTR rather than its "AES-128-SIV"
// cipher: in OpenSSL 3.0 that cipher cannot seal or open an empty plaintext
// (EVP_EncryptFinal_ex fails; openssl/openssl#17268), and an NTS request
// with no encrypted fields has exactly that. S2V and CTR below are RFC 5297
// section 2.4 and 2.5, and the tests hold them to its vectors and to
// OpenSSL's own cipher wherever that one works.
//
// The key's first half keys CMAC (K1), its second half CTR (K2).
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <mutex>

#include "nts/nts.h"

namespace {

constexpr int SIV_BLOCK = 16;
constexpr int SIV_HALF_KEY = NTS_KEY_SIZE / 2;

// The algorithms, fetched once: a fetch looks them up in the provider's
// tables under a lock each time. Never freed; OpenSSL releases its providers
// at exit.
struct SivState {
    std::once_flag fetched;
    EVP_MAC *cmac = nullptr;
    EVP_CIPHER *ctr = nullptr;
};

SivState siv_state;

bool siv_algorithms()
{
    std::call_once(siv_state.fetched, [] {
        siv_state.cmac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
        siv_state.ctr = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    });
    return siv_state.cmac != nullptr && siv_state.ctr != nullptr;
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

// One CMAC context keyed with K1, restarted for each value.
class SivCmac {
public:
    explicit SivCmac(const uint8_t *k1)
    {
        ctx_ = EVP_MAC_CTX_new(siv_state.cmac);
        if (ctx_ == nullptr)
            return;
        char cipher[] = "AES-128-CBC";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
            OSSL_PARAM_construct_end(),
        };
        ok_ = EVP_MAC_init(ctx_, k1, SIV_HALF_KEY, params) == 1;
    }
    ~SivCmac() { EVP_MAC_CTX_free(ctx_); }
    SivCmac(const SivCmac &) = delete;
    SivCmac &operator=(const SivCmac &) = delete;

    bool ok() const { return ok_; }

    // CMAC(K1, a || b)
    bool mac(const uint8_t *a, size_t a_length, const uint8_t *b, size_t b_length, uint8_t out[SIV_BLOCK])
    {
        size_t written = 0;
        ok_ = ok_ && (first_ || EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1) &&
              (a_length == 0 || EVP_MAC_update(ctx_, a, a_length) == 1) &&
              (b_length == 0 || EVP_MAC_update(ctx_, b, b_length) == 1) &&
              EVP_MAC_final(ctx_, out, &written, SIV_BLOCK) == 1 && written == SIV_BLOCK;
        first_ = false;
        return ok_;
    }

private:
    EVP_MAC_CTX *ctx_ = nullptr;
    bool ok_ = false;
    bool first_ = true;
};

// S2V(K1, S1, ..., Sn) with the associated data as S1..Sn-1 and the
// plaintext as Sn (RFC 5297 section 2.4).
bool siv_s2v(const uint8_t key[NTS_KEY_SIZE], const NtsBytes *ad, int32_t ad_count, const uint8_t *last,
             size_t last_length, uint8_t v[SIV_BLOCK])
{
    SivCmac cmac(key);
    if (!cmac.ok())
        return false;
    static constexpr uint8_t zero[SIV_BLOCK] = {};
    uint8_t d[SIV_BLOCK];
    uint8_t s[SIV_BLOCK];
    bool ok = cmac.mac(zero, sizeof zero, nullptr, 0, d);
    for (int32_t i = 0; ok && i < ad_count; ++i) {
        siv_dbl(d);
        ok = cmac.mac(ad[i].data, ad[i].length, nullptr, 0, s);
        siv_xor(d, s, SIV_BLOCK);
    }
    if (ok && last_length >= SIV_BLOCK) {
        // T = Sn xorend D: D is folded into Sn's last block.
        std::memcpy(s, last + last_length - SIV_BLOCK, SIV_BLOCK);
        siv_xor(s, d, SIV_BLOCK);
        ok = cmac.mac(last, last_length - SIV_BLOCK, s, SIV_BLOCK, v);
    } else if (ok) {
        // T = dbl(D) xor pad(Sn), pad being 10* to a whole block.
        siv_dbl(d);
        std::memset(s, 0, SIV_BLOCK);
        if (last_length > 0)
            std::memcpy(s, last, last_length);
        s[last_length] = 0x80;
        siv_xor(s, d, SIV_BLOCK);
        ok = cmac.mac(s, SIV_BLOCK, nullptr, 0, v);
    }
    OPENSSL_cleanse(d, sizeof d);
    OPENSSL_cleanse(s, sizeof s);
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
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    const bool ok = ctx != nullptr && EVP_EncryptInit_ex2(ctx, siv_state.ctr, key + SIV_HALF_KEY, q, nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(length)) == 1 &&
                    static_cast<size_t>(written) == length;
    EVP_CIPHER_CTX_free(ctx);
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
            OPENSSL_cleanse(plaintext, n);
        return NTS_ERR_CRYPTO;
    }
    // Compared in constant time, so the time taken tells a forger nothing
    // about how much of a guessed tag was right.
    if (CRYPTO_memcmp(v, in, SIV_BLOCK) != 0) {
        if (n > 0)
            OPENSSL_cleanse(plaintext, n);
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
