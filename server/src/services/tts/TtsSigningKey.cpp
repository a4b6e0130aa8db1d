#include "services/tts/TtsSigningKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <stdexcept>

#include "core/Sha256.h"
#include "services/tts/TtsLabels.h"

namespace QELMP::Server {

namespace {

constexpr char kGroupName[] = "prime256v1";
constexpr std::size_t kCoordinateBytes = 32;
constexpr std::size_t kPointBytes = 1 + 2 * kCoordinateBytes;  // 0x04, X, Y
constexpr std::size_t kMaxDerBytes = 80;

struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct SigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The text must already be lowercase hex of even length.
template <std::size_t N>
std::array<unsigned char, N> decode_hex(std::string_view text) {
    std::array<unsigned char, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<unsigned char>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
    return out;
}

PkeyPtr public_key_from_hex(std::string_view hex) {
    std::array<unsigned char, kPointBytes> point{};
    point[0] = 0x04;
    const auto xy = decode_hex<2 * kCoordinateBytes>(hex);
    std::copy(xy.begin(), xy.end(), point.begin() + 1);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroupName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    return PkeyPtr(raw);
}

// DER form of the signature r||s given as 128 lowercase hex characters; empty on failure.
std::string der_from_hex(std::string_view hex) {
    const auto rs = decode_hex<2 * kCoordinateBytes>(hex);
    SigPtr sig(ECDSA_SIG_new());
    if (!sig) return {};
    BIGNUM* r = BN_bin2bn(rs.data(), kCoordinateBytes, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + kCoordinateBytes, kCoordinateBytes, nullptr);
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0) return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

bool verify(std::string_view public_key_hex, std::string_view bytes, std::string_view signature_hex) {
    if (!is_lower_hex(public_key_hex, 4 * kCoordinateBytes) || !is_lower_hex(signature_hex, 4 * kCoordinateBytes))
        return false;
    PkeyPtr key = public_key_from_hex(public_key_hex);
    if (!key) return false;
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) return false;
    const std::string der = der_from_hex(signature_hex);
    if (der.empty()) return false;
    const Sha256Digest digest = sha256_text(bytes);
    if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
        return false;
    return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest.data(),
                           digest.size()) == 1;
}

}  // namespace

void TtsSigningKey::KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

TtsSigningKey::TtsSigningKey(evp_pkey_st* key, std::string publicKeyHex)
    : key_(key), publicKeyHex_(std::move(publicKeyHex)) {}

TtsSigningKey::~TtsSigningKey() = default;

TtsSigningKey generate_tts_signing_key() {
    EVP_PKEY* raw = nullptr;
    {
        CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), kGroupName) != 1 ||
            EVP_PKEY_generate(ctx.get(), &raw) != 1)
            fail("tts-key-generation-failed");
    }
    PkeyPtr key(raw);
    std::array<unsigned char, kPointBytes> point{};
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
        length != kPointBytes || point[0] != 0x04)
        fail("tts-key-export-failed");
    std::string hex = to_lower_hex(point.data() + 1, kPointBytes - 1);
    return TtsSigningKey(key.release(), std::move(hex));
}

std::string sign_message(const TtsSigningKey& key, std::string_view bytes) {
    const Sha256Digest digest = sha256_text(bytes);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.key_.get(), nullptr));
    std::array<unsigned char, kMaxDerBytes> der{};
    std::size_t derLength = der.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der.data(), &derLength, digest.data(), digest.size()) != 1)
        fail("tts-sign-failed");
    const unsigned char* cursor = der.data();
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    if (!sig) fail("tts-sign-encoding-failed");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    std::array<unsigned char, 2 * kCoordinateBytes> rs{};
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
    return sha256_hex(sign_message(key, bytes));
}

bool verify_tts_signature(std::string_view public_key_hex, std::string_view bytes,
                          std::string_view signature_hex) noexcept {
    try {
        return verify(public_key_hex, bytes, signature_hex);
    } catch (...) {
        return false;
    }
}

}  // namespace QELMP::Server
