/*
 * Computes the digests and proofs that tie a device key and a join password to a handshake, and
 * checks the ones received. A challenge is drawn from random bytes, device_proof_digest packs
 * nonce, challenge, key and names into one digest, and verify_device_identity_proof tests an ECDSA
 * P-256 signature over that digest. The password side derives a key from the password and server
 * id, then uses it for an HMAC over a digest. OpenSSL objects sit in owning pointers, so the early
 * returns release them.
 */
#include "admission/DeviceIdentity.h"

#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "admission/HandshakeLabels.h"

namespace QELMP::Server {
namespace {

// A DER-encoded ECDSA P-256 signature is at most 72 bytes (two 33-byte integers and headers).
constexpr int kMaxDerSignatureSize = 72;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct OpensslFree {
    void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Writes one length byte and then the text, cut at 255 bytes so the length fits. The prefix keeps
// neighbouring fields apart: "ab","c" and "a","bc" give different bytes.
void append_u8_text(std::string& buffer, std::string_view text) {
    const std::size_t length = text.size() < 255 ? text.size() : 255;
    buffer.push_back(static_cast<char>(length));
    buffer.append(text.data(), length);
}

// Most significant byte first: 0x0102 with two bytes starts at shift 8 and appends 01, then 02.
void append_big_endian(std::string& buffer, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        buffer.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

PkeyPtr public_key_from_point(const DeviceKey& key) {
    // The key is the bare 64 bytes of X and Y; OpenSSL expects a leading format byte, hence 65.
    // The parameter array points at these locals, so they must live until EVP_PKEY_fromdata
    // returns.
    unsigned char point[65];
    point[0] = 0x04;  // uncompressed point
    std::copy(key.begin(), key.end(), point + 1);
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        EVP_PKEY_free(raw);
        return nullptr;
    }
    return PkeyPtr(raw);
}

// The quick check tests the coordinate range and that the point lies on the curve, but skips the
// costly order check. P-256 has cofactor 1, so a finite point on the curve already has the right
// order.
bool passes_quick_public_check(EVP_PKEY* key) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return ctx && EVP_PKEY_public_check_quick(ctx.get()) == 1;
}

// The DER form of (r, s); empty when it cannot be made or has an unexpected length.
std::unique_ptr<unsigned char, OpensslFree> der_signature(const DeviceSignature& signature, int& length) {
    length = 0;
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
    if (!sig) return nullptr;
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure they must be
    // freed here, and BN_free accepts null if one was not created.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return nullptr;
    }
    unsigned char* der = nullptr;
    const int size = i2d_ECDSA_SIG(sig.get(), &der);
    // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself. It is owned before the size
    // test so that a refused length does not leak it.
    std::unique_ptr<unsigned char, OpensslFree> owned(der);
    if (size <= 0 || size > kMaxDerSignatureSize) return nullptr;
    length = size;
    return owned;
}

bool verify_der(EVP_PKEY* key, const unsigned char* der, int der_length, const Sha256Digest& digest) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
        return false;
    }
    // The digest goes in as it is, since EVP_PKEY_verify does not hash its input. Errors can come
    // back as negative values, so only 1 counts as valid.
    return EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_length), digest.data(), digest.size()) == 1;
}

bool verify_proof(const DeviceKey& key, const Sha256Digest& digest, const DeviceSignature& signature) {
    if (!is_nonzero_key64(key)) return false;
    const PkeyPtr public_key = public_key_from_point(key);
    if (!public_key || !passes_quick_public_check(public_key.get())) return false;
    int der_length = 0;
    const auto der = der_signature(signature, der_length);
    if (!der) return false;
    return verify_der(public_key.get(), der.get(), der_length, digest);
}

}  // namespace

bool is_nonzero_key64(const DeviceKey& key) {
    std::uint8_t any = 0;
    for (const std::uint8_t byte : key) any |= byte;
    return any != 0;
}

bool is_all_zero_32(const std::array<std::uint8_t, 32>& bytes) {
    std::uint8_t any = 0;
    for (const std::uint8_t byte : bytes) any |= byte;
    return any == 0;
}

std::optional<std::string> device_serial(const DeviceKey& key) {
    if (!is_nonzero_key64(key)) return std::nullopt;
    std::string input(kDeviceSerialLabel);
    input.append(reinterpret_cast<const char*>(key.data()), key.size());
    const Sha256Digest digest = sha256(input.data(), input.size());
    // The serial uses just the first 16 of the digest's 32 bytes, so the same key gives the same
    // serial each time.
    return to_lower_hex(digest.data(), 16);
}

// The signer has to build the same bytes: field order, big-endian widths and length prefixes are
// all part of the format. Changing one of them makes existing signers fail.
Sha256Digest device_proof_digest(std::uint16_t protocol_version, std::uint64_t nonce,
                                 const DeviceChallengeBytes& challenge, const DeviceKey& key, std::string_view serial,
                                 std::string_view server_id, std::string_view player_name) {
    std::string input(kDeviceProofLabel);
    append_big_endian(input, protocol_version, 2);
    append_big_endian(input, nonce, 8);
    input.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
    input.append(reinterpret_cast<const char*>(key.data()), key.size());
    append_u8_text(input, serial);
    append_u8_text(input, server_id);
    append_u8_text(input, player_name);
    return sha256(input.data(), input.size());
}

bool verify_device_identity_proof(const DeviceKey& key, const Sha256Digest& digest, const DeviceSignature& signature) {
    const bool valid = verify_proof(key, digest, signature);
    // A refused key or signature leaves OpenSSL errors behind; they are not this thread's next error.
    if (!valid) ERR_clear_error();
    return valid;
}

DeviceChallenge device_challenge_from_random(const std::array<std::uint8_t, kDeviceChallengeRandomBytes>& random) {
    DeviceChallenge made;
    // Reads the first eight bytes as little-endian, so random[0] ends up lowest: 05 01 followed by
    // six zeros gives 0x0105.
    for (int i = 7; i >= 0; --i) made.nonce = (made.nonce << 8) | random[static_cast<std::size_t>(i)];
    // Zero is replaced so that a nonce made here is always nonzero.
    if (made.nonce == 0) made.nonce = 1;
    std::copy(random.begin() + 8, random.end(), made.challenge.begin());
    return made;
}

std::optional<DeviceChallenge> create_device_challenge() {
    std::array<std::uint8_t, kDeviceChallengeRandomBytes> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    const DeviceChallenge made = device_challenge_from_random(random);
    OPENSSL_cleanse(random.data(), random.size());
    return made;
}

JoinPasswordKey derive_join_password_key(std::string_view password, std::string_view server_id) {
    std::string input(kJoinPasswordKeyLabel);
    // The zero bytes separate label, server id and password; without them, id "ab" with password
    // "c" would hash like id "a" with password "bc".
    input.push_back('\0');
    input.append(server_id);
    input.push_back('\0');
    input.append(password);
    const Sha256Digest key = sha256_text(input);
    OPENSSL_cleanse(input.data(), input.size());  // it holds the password
    return key;
}

JoinPasswordProof join_password_proof(const JoinPasswordKey& key, const Sha256Digest& digest) {
    std::string message(kJoinPasswordProofLabel);
    message.push_back('\0');
    message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return hmac_sha256(key.data(), key.size(), message.data(), message.size());
}

bool join_password_proof_matches(const JoinPasswordKey& key, const Sha256Digest& digest,
                                 const JoinPasswordProof& received) {
    JoinPasswordProof expected = join_password_proof(key, digest);
    std::uint8_t difference = 0;
    // Differences are gathered over the full length instead of returning at the first mismatch, so
    // the timing does not show how many leading bytes were right.
    for (std::size_t i = 0; i < expected.size(); ++i) difference |= expected[i] ^ received[i];
    OPENSSL_cleanse(expected.data(), expected.size());
    return difference == 0;
}

}  // namespace QELMP::Server
