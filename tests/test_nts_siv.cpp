// AEAD_AES_SIV_CMAC_256: RFC 5297's vectors, the empty plaintext that an
// NTS request seals, tampering, and agreement with OpenSSL's own AES-SIV
// cipher on random inputs wherever that cipher works (non-empty plaintext).
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nts/nts.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits at a time and skips single spaces between groups, so "0a 1b" gives 0x0a
// (i=0), skips the space at i=2, then gives 0x1b (i=3). The test uses it to turn the grouped
// vectors below into bytes.
Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Points at the vector's own storage, so the view is good only while that vector lives and keeps
// its size.
NtsBytes view(const Bytes &b) { return NtsBytes{b.data(), b.size()}; }

// Passes the associated-data items to nts_siv_encrypt as components in their given order. The
// output is sized as the tag plus the plaintext: A.1 gives 16 + 14 = 30 bytes. The buffer is
// returned even when the call fails, so callers that care pass status.
Bytes encrypt(const Bytes &key, const std::vector<Bytes> &ad, const Bytes &plaintext, int32_t *status = nullptr)
{
    std::vector<NtsBytes> components;
    for (const Bytes &a : ad)
        components.push_back(view(a));
    Bytes out(NTS_SIV_TAG_SIZE + plaintext.size());
    const int32_t s = nts_siv_encrypt(key.data(), components.data(), static_cast<int32_t>(components.size()),
                                      plaintext.data(), plaintext.size(), out.data());
    if (status != nullptr)
        *status = s;
    return out;
}

// Fills the plaintext buffer with 0xEE before decrypting. A later check can then see whether
// nts_siv_decrypt wrote over the buffer on failure, or left it untouched.
int32_t decrypt(const Bytes &key, const std::vector<Bytes> &ad, const Bytes &in, Bytes *plaintext)
{
    std::vector<NtsBytes> components;
    for (const Bytes &a : ad)
        components.push_back(view(a));
    plaintext->assign(in.size() - NTS_SIV_TAG_SIZE, 0xEE);
    return nts_siv_decrypt(key.data(), components.data(), static_cast<int32_t>(components.size()), in.data(),
                           in.size(), plaintext->data());
}

// RFC 5297 appendix A.1: deterministic authenticated encryption.
const Bytes kA1Key = hex("fffefdfc fbfaf9f8 f7f6f5f4 f3f2f1f0 f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff");
// A.1 has no nonce, so this single item is the only component.
const Bytes kA1Ad = hex("10111213 14151617 18191a1b 1c1d1e1f 20212223 24252627");
const Bytes kA1Plain = hex("11223344 55667788 99aabbcc ddee");
const Bytes kA1Out = hex("85632d07 c6e8f37f 950acd32 0a2ecc93 40c02b96 90c4dc04 daef7f6a fe5c");

// RFC 5297 appendix A.2: nonce-based, two associated-data items, then the nonce.
const Bytes kA2Key = hex("7f7e7d7c 7b7a7978 77767574 73727170 40414243 44454647 48494a4b 4c4d4e4f");
// The nonce is passed as the last of three components, after both associated-data items.
const Bytes kA2Ad1 = hex("00112233 44556677 8899aabb ccddeeff deaddada deaddada ffeeddcc bbaa9988 77665544 33221100");
const Bytes kA2Ad2 = hex("10203040 50607080 90a0");
const Bytes kA2Nonce = hex("09f91102 9d74e35b d84156c5 635688c0");
const Bytes kA2Plain = hex("74686973 20697320 736f6d65 20706c61 696e7465 78742074 6f20656e 63727970 74207573 696e6720 "
                           "5349562d 414553");
// 16 bytes of tag followed by the 47-byte ciphertext, 63 bytes in all.
const Bytes kA2Out = hex("7bdb6e3b 432667eb 06f4d14b ff2fbd0f cb900f2f ddbe4043 26601965 c889bf17 dba77ceb 094fa663 "
                         "b7a3f748 ba8af829 ea64ad54 4a272e9c 485b62a3 fd5c0d");

TEST(NtsSiv, Rfc5297DeterministicVector)
{
    // Starts at -1, so a status that encrypt never wrote fails the NTS_OK check.
    int32_t status = -1;
    EXPECT_EQ(encrypt(kA1Key, {kA1Ad}, kA1Plain, &status), kA1Out);
    EXPECT_EQ(status, NTS_OK);
    Bytes plain;
    ASSERT_EQ(decrypt(kA1Key, {kA1Ad}, kA1Out, &plain), NTS_OK);
    EXPECT_EQ(plain, kA1Plain);
}

TEST(NtsSiv, Rfc5297NonceBasedVector)
{
    EXPECT_EQ(encrypt(kA2Key, {kA2Ad1, kA2Ad2, kA2Nonce}, kA2Plain), kA2Out);
    Bytes plain;
    ASSERT_EQ(decrypt(kA2Key, {kA2Ad1, kA2Ad2, kA2Nonce}, kA2Out, &plain), NTS_OK);
    EXPECT_EQ(plain, kA2Plain);
}

// nts_siv_seal takes the nonce and one associated-data item separately. Its output must equal
// encrypt with the components {ad, nonce}: the associated data first, the nonce last. nts_siv_open
// undoes it with the same pair.
TEST(NtsSiv, SealIsTheAeadFormWithTheNonceLast)
{
    Bytes sealed(NTS_SIV_TAG_SIZE + kA2Plain.size());
    ASSERT_EQ(nts_siv_seal(kA2Key.data(), view(kA2Nonce), view(kA2Ad1), kA2Plain.data(), kA2Plain.size(),
                           sealed.data()),
              NTS_OK);
    EXPECT_EQ(sealed, encrypt(kA2Key, {kA2Ad1, kA2Nonce}, kA2Plain));
    Bytes plain(kA2Plain.size());
    EXPECT_EQ(nts_siv_open(kA2Key.data(), view(kA2Nonce), view(kA2Ad1), sealed.data(), sealed.size(), plain.data()),
              NTS_OK);
    EXPECT_EQ(plain, kA2Plain);
}

TEST(NtsSiv, EmptyPlaintextGivesATagThatBindsEverything)
{
    // Empty associated data and an empty plaintext: S2V over two empty
    // components. libaes_siv, written independently, gives this tag for RFC
    // 5297's A.1 key.
    EXPECT_EQ(encrypt(kA1Key, {Bytes{}}, {}), hex("499e3994 710218de 7582e0f2 c0ab5ed0"));

    // An NTS request's authenticator: packet as associated data, a nonce, no
    // plaintext. Opening works, and any other associated data, nonce or key
    // fails.
    const Bytes packet(148, 0x23), nonce(16, 0x5A);
    // With no plaintext the sealed output is only the tag, so null plaintext and output pointers
    // with length 0 must be accepted.
    Bytes tag(NTS_SIV_TAG_SIZE);
    ASSERT_EQ(nts_siv_seal(kA1Key.data(), view(nonce), view(packet), nullptr, 0, tag.data()), NTS_OK);
    EXPECT_EQ(nts_siv_open(kA1Key.data(), view(nonce), view(packet), tag.data(), tag.size(), nullptr), NTS_OK);
    Bytes other_packet = packet;
    // Flips one bit in the packet's last byte (index 147 of 148).
    other_packet[147] ^= 1;
    Bytes other_nonce = nonce;
    other_nonce[0] ^= 0x80;
    EXPECT_EQ(nts_siv_open(kA1Key.data(), view(nonce), view(other_packet), tag.data(), tag.size(), nullptr),
              NTS_REJECT_AUTH_FAILED);
    EXPECT_EQ(nts_siv_open(kA1Key.data(), view(other_nonce), view(packet), tag.data(), tag.size(), nullptr),
              NTS_REJECT_AUTH_FAILED);
    // Same nonce and packet, but sealed under A.1's key and opened under A.2's.
    EXPECT_EQ(nts_siv_open(kA2Key.data(), view(nonce), view(packet), tag.data(), tag.size(), nullptr),
              NTS_REJECT_AUTH_FAILED);
}

TEST(NtsSiv, AnyFlippedBitFailsAndLeavesNoPlaintext)
{
    const std::vector<Bytes> ad = {kA2Ad1, kA2Ad2, kA2Nonce};
    Bytes plain;
    // Runs over all 63 * 8 = 504 bits, covering both the 16 tag bytes and the ciphertext.
    for (size_t bit = 0; bit < kA2Out.size() * 8; ++bit) {
        Bytes tampered = kA2Out;
        // Because % binds tighter than <<, this is 1 << (bit % 8). For example, bit 130 flips bit
        // 2 of byte 16, the first ciphertext byte.
        tampered[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
        ASSERT_EQ(decrypt(kA2Key, ad, tampered, &plain), NTS_REJECT_AUTH_FAILED) << "bit " << bit;
        // decrypt filled plain with 0xEE, so all zeros shows that nts_siv_decrypt cleared its
        // output on failure instead of leaving the fill or partly decrypted bytes.
        ASSERT_EQ(plain, Bytes(plain.size(), 0)) << "bit " << bit << ": plaintext of a forgery left behind";
    }
    for (size_t i = 0; i < ad.size(); ++i) {
        std::vector<Bytes> other = ad;
        // Flips the low bit of the first byte of each component in turn, the nonce included. All
        // three components are non-empty, so index 0 exists.
        other[i][0] ^= 1;
        EXPECT_EQ(decrypt(kA2Key, other, kA2Out, &plain), NTS_REJECT_AUTH_FAILED) << "component " << i;
    }
    // The components' order and number are part of what is authenticated.
    EXPECT_EQ(decrypt(kA2Key, {kA2Ad2, kA2Ad1, kA2Nonce}, kA2Out, &plain), NTS_REJECT_AUTH_FAILED);
    // Drops the nonce, leaving two components.
    EXPECT_EQ(decrypt(kA2Key, {kA2Ad1, kA2Ad2}, kA2Out, &plain), NTS_REJECT_AUTH_FAILED);
    // Adds an empty fourth component; even an empty item changes what is authenticated.
    EXPECT_EQ(decrypt(kA2Key, {kA2Ad1, kA2Ad2, kA2Nonce, {}}, kA2Out, &plain), NTS_REJECT_AUTH_FAILED);
}

TEST(NtsSiv, RefusesWhatItCannotDo)
{
    const Bytes key(32, 1), ad(4, 2);
    // NTS_SIV_COMPONENTS_MAX + 1 views, all of the same 4 bytes: exactly one more than allowed.
    std::vector<NtsBytes> many(NTS_SIV_COMPONENTS_MAX + 1, view(ad));
    uint8_t out[NTS_SIV_TAG_SIZE + 4] = {};
    const uint8_t plain[4] = {1, 2, 3, 4};
    EXPECT_EQ(nts_siv_encrypt(key.data(), many.data(), static_cast<int32_t>(many.size()), plain, 4, out),
              NTS_ERR_INVALID_PARAMETER);
    EXPECT_EQ(nts_siv_encrypt(nullptr, nullptr, 0, plain, 4, out), NTS_ERR_INVALID_PARAMETER);
    // Gives an input one byte shorter than a tag, which cannot hold even the tag.
    EXPECT_EQ(nts_siv_decrypt(key.data(), nullptr, 0, out, NTS_SIV_TAG_SIZE - 1, out), NTS_ERR_INVALID_PARAMETER);
}

// OpenSSL's AES-SIV cipher, which handles every case but the empty plaintext.
Bytes openssl_siv(const Bytes &key, const std::vector<Bytes> &ad, const Bytes &plain)
{
    // AES-128-SIV takes a 32-byte key, two AES-128 keys, matching the 32-byte keys used here. If
    // the fetch fails, the init below fails, ok turns false and the result is empty.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(NTS_SIV_TAG_SIZE + plain.size());
    int n = 0;
    bool ok = EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr) == 1;
    for (const Bytes &a : ad)
        ok = ok && EVP_EncryptUpdate(ctx, nullptr, &n, a.data(), static_cast<int>(a.size())) == 1;
    // Ciphertext is written after NTS_SIV_TAG_SIZE bytes of room. The tag is fetched last into the
    // front, giving the same tag-then-ciphertext layout as nts_siv_encrypt.
    ok = ok && EVP_EncryptUpdate(ctx, out.data() + NTS_SIV_TAG_SIZE, &n, plain.data(),
                                 static_cast<int>(plain.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + NTS_SIV_TAG_SIZE + n, &n) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, NTS_SIV_TAG_SIZE, out.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    // An empty result can never equal our output, which is at least 17 bytes, so an OpenSSL
    // failure shows up as a mismatch.
    return ok ? out : Bytes{};
}

TEST(NtsSiv, AgreesWithOpenSslsCipherOnRandomInputs)
{
    // The seed is printed and also appears in every failure message, so a failing round can be run
    // again with the same inputs.
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    auto bytes = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        return b;
    };
    for (int round = 0; round < 300; ++round) {
        const Bytes key = bytes(32);
        std::vector<Bytes> ad;
        // Zero to three associated-data components per round.
        const int components = static_cast<int>(rng() % 4);
        for (int i = 0; i < components; ++i)
            ad.push_back(bytes(1 + rng() % 70)); // OpenSSL skips empty components
        // Plaintext of 1 to 100 bytes.
        const Bytes plain = bytes(1 + rng() % 100);
        const Bytes ours = encrypt(key, ad, plain);
        ASSERT_EQ(ours, openssl_siv(key, ad, plain)) << "seed " << seed << " round " << round;
        Bytes back;
        // Each output is also decrypted back, so our decryption is checked against OpenSSL's
        // encryption too.
        ASSERT_EQ(decrypt(key, ad, ours, &back), NTS_OK);
        ASSERT_EQ(back, plain);
    }
}

} // namespace
