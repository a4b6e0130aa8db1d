/*
 * Verifies a raw P-256 signature over a finished digest through OpenSSL's EVP calls. The point
 * becomes an EVP key, the key must pass the chosen check, r and s are re-encoded as DER, which
 * EVP_PKEY_verify expects, and only then is the signature tested. A failure at any step comes back
 * as false, so callers cannot tell a bad key from a bad signature.
 */
#include "core/foundation/EcdsaP256.h"

#include <algorithm>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "core/foundation/OpensslPtr.h"

namespace QELMP::Server {

namespace {

// A DER-encoded ECDSA P-256 signature is at most 72 bytes (two 33-byte integers and headers).
constexpr int kMaxDerSignatureSize = 72;

PkeyPtr public_key_from_point(const P256Point& key) {
    unsigned char point[65];
    point[0] = 0x04;  // uncompressed point
    std::copy(key.begin(), key.end(), point + 1);
    char group[] = "prime256v1";
    // The parameters only point at group and point, so both arrays must stay alive until
    // EVP_PKEY_fromdata returns.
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

bool passes_public_check(EVP_PKEY* key, P256KeyCheck check) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return false;
    return (check == P256KeyCheck::Quick ? EVP_PKEY_public_check_quick(ctx.get()) : EVP_PKEY_public_check(ctx.get())) ==
           1;
}

// The DER form of (r, s); empty when it cannot be made or has an unexpected length.
OpensslBytesPtr der_signature(const P256Signature& signature, int& length) {
    length = 0;
    EcdsaSigPtr sig(ECDSA_SIG_new());
    if (!sig) return nullptr;
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds; until then they belong to this
    // function and are freed here. BN_free accepts the null of a failed conversion.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return nullptr;
    }
    unsigned char* der = nullptr;
    // Given a null pointer, i2d allocates the buffer itself. The length varies: DER drops leading
    // zero bytes and adds one when the top bit is set, so the largest form is 2 + 2 * (2 + 33) =
    // 72 bytes.
    const int size = i2d_ECDSA_SIG(sig.get(), &der);
    // Owned before the size is tested, so a refused encoding is freed too.
    OpensslBytesPtr owned(der);
    if (size <= 0 || size > kMaxDerSignatureSize) return nullptr;
    length = size;
    return owned;
}

bool verify_der(EVP_PKEY* key, const unsigned char* der, int der_length, const Sha256Digest& digest) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
        return false;
    }
    // The input is already hashed, so this call does not hash it again. Only 1 means valid; 0 is a
    // mismatch and a negative value an error.
    return EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_length), digest.data(), digest.size()) == 1;
}

bool verify(const P256Point& key, const Sha256Digest& digest, const P256Signature& signature, P256KeyCheck check) {
    const PkeyPtr public_key = public_key_from_point(key);
    if (!public_key || !passes_public_check(public_key.get(), check)) return false;
    int der_length = 0;
    const auto der = der_signature(signature, der_length);
    if (!der) return false;
    return verify_der(public_key.get(), der.get(), der_length, digest);
}

}  // namespace

bool verify_p256_signature(const P256Point& key, const Sha256Digest& digest, const P256Signature& signature,
                           P256KeyCheck check) {
    const bool valid = verify(key, digest, signature, check);
    // A refused key or signature leaves OpenSSL errors behind; they are not this thread's next error.
    if (!valid) ERR_clear_error();
    return valid;
}

}  // namespace QELMP::Server
