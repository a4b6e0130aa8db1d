/*
 * Makes a P-256 key pair through OpenSSL, signs text with it and checks such signatures. OpenSSL
 * produces DER, but signatures leave here as fixed-width r and s in hex, the same form the check
 * reads back. Playback messages and download tokens both go through sign_message, each with its
 * own constant put in front of the content. Failures while making a key or signing are thrown as
 * short codes, whereas verification turns them into false.
 */
#include "services/tts/TtsSigningKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "core/foundation/EcdsaP256.h"
#include "core/foundation/OpensslPtr.h"
#include "core/foundation/Sha256.h"
#include "services/tts/TtsLabels.h"

namespace QELMP::Server {

namespace {

constexpr char kGroupName[] = "prime256v1";
constexpr std::size_t kCoordinateBytes = 32;
constexpr std::size_t kPointBytes = 1 + 2 * kCoordinateBytes;  // 0x04, X, Y
// The longest DER signature for this curve is 72 bytes: a 2-byte header and two integers of 2 + 33
// bytes.
constexpr std::size_t kMaxDerBytes = 80;

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The text must already be lowercase hex of even length.
template <std::size_t N>
std::array<std::uint8_t, N> decode_hex(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    // Reads 2 * N characters without a bounds check. For example "a7" gives 10 << 4 | 7, which is
    // 167.
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
    return out;
}

bool verify(std::string_view public_key_hex, std::string_view bytes, std::string_view signature_hex) {
    // Has to come before decode_hex, which checks neither length nor characters. Both texts are 4
    // * 32 = 128 characters.
    if (!is_lower_hex(public_key_hex, 4 * kCoordinateBytes) || !is_lower_hex(signature_hex, 4 * kCoordinateBytes))
        return false;
    return verify_p256_signature(decode_hex<2 * kCoordinateBytes>(public_key_hex), sha256_text(bytes),
                                 decode_hex<2 * kCoordinateBytes>(signature_hex), P256KeyCheck::Full);
}

}  // namespace

void TtsSigningKey::KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

// Takes ownership of the raw key pointer.
TtsSigningKey::TtsSigningKey(evp_pkey_st* key, std::string publicKeyHex)
    : key_(key), publicKeyHex_(std::move(publicKeyHex)) {}

TtsSigningKey::~TtsSigningKey() = default;

TtsSigningKey generate_tts_signing_key() {
    EVP_PKEY* raw = nullptr;
    {
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), kGroupName) != 1 ||
            EVP_PKEY_generate(ctx.get(), &raw) != 1)
            fail("tts-key-generation-failed");
    }
    // Owned from here on, so a failed export below still frees the key.
    PkeyPtr key(raw);
    std::array<unsigned char, kPointBytes> point{};
    std::size_t length = 0;
    // Insists on the uncompressed form of 65 bytes; a compressed point would start with 0x02 or
    // 0x03 and carry no Y.
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
        length != kPointBytes || point[0] != 0x04)
        fail("tts-key-export-failed");
    std::string hex = to_lower_hex(point.data() + 1, kPointBytes - 1);
    return TtsSigningKey(key.release(), std::move(hex));
}

std::string sign_message(const TtsSigningKey& key, std::string_view bytes) {
    const Sha256Digest digest = sha256_text(bytes);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.key_.get(), nullptr));
    std::array<unsigned char, kMaxDerBytes> der{};
    // Holds the buffer's capacity going into EVP_PKEY_sign and the actual DER length afterwards.
    std::size_t derLength = der.size();
    // EVP_PKEY_sign takes a finished digest and does not hash again; the digest setting only tells
    // it which hash was used.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der.data(), &derLength, digest.data(), digest.size()) != 1)
        fail("tts-sign-failed");
    const unsigned char* cursor = der.data();
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    if (!sig) fail("tts-sign-encoding-failed");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s are borrowed from sig and must not be freed or used after it is gone.
    ECDSA_SIG_get0(sig.get(), &r, &s);
    std::array<unsigned char, 2 * kCoordinateBytes> rs{};
    // Pads on the left with zeros. An r of only 31 significant bytes gets a leading 00, without
    // which s would no longer start at byte 32.
    if (BN_bn2binpad(r, rs.data(), kCoordinateBytes) != static_cast<int>(kCoordinateBytes) ||
        BN_bn2binpad(s, rs.data() + kCoordinateBytes, kCoordinateBytes) != static_cast<int>(kCoordinateBytes))
        fail("tts-sign-encoding-failed");
    return to_lower_hex(rs.data(), rs.size());
}

std::string sign_playback_message(const TtsSigningKey& key, std::string_view message) {
    std::string bytes(kTtsSigningPrefix);
    bytes.append(message);
    return sign_message(key, bytes);
}

std::string make_download_token(const TtsSigningKey& key, std::uint64_t playback_id) {
    std::string bytes(kTtsDownloadLabel);
    bytes.append(std::to_string(playback_id));
    // Hashes the 128-character hex text of the signature, not its raw bytes. A second call for the
    // same id gives another token, so the first result must be kept for later comparison.
    return sha256_hex(sign_message(key, bytes));
}

bool verify_tts_signature(std::string_view public_key_hex, std::string_view bytes,
                          std::string_view signature_hex) noexcept {
    // The function is noexcept, so an exception escaping from verify would end the process.
    try {
        return verify(public_key_hex, bytes, signature_hex);
    } catch (...) {
        return false;
    }
}

}  // namespace QELMP::Server
