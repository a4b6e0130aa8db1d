/*
 * Generates P-256 device keys with OpenSSL and computes the serial, the signatures and the hashes
 * a client presents to the server. The constructor exports the public point once and keeps it
 * beside the key handle, so the serial and the proof digest work from plain bytes. Each hash input
 * is a label followed by fields in a fixed order, and a changed order or width gives a different
 * result. For the join password, client_join_password_key runs first and its result keys the HMAC
 * in client_join_password_proof.
 */
#include "support/TestDeviceKey.h"

#include <stdexcept>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "admission/handshake/HandshakeLabels.h"

namespace QELMP::Test {
namespace {

// DER stores r and s as integers of varying length, while the wire form has 32 bytes for each. A
// 31-byte r therefore gets a leading zero, which keeps s at offset 32. The r and s pointers belong
// to sig, so it is freed only after both are copied.
Bytes64 signature_from_der(const unsigned char* der, std::size_t length) {
    const unsigned char* cursor = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length));
    if (sig == nullptr) throw std::runtime_error("signature could not be decoded");
    Bytes64 out{};
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

Bytes32 sha256_of(const std::string& input) {
    Bytes32 out{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data());
    return out;
}

// The length byte keeps neighbouring fields apart: "ab" then "c" hashes differently from "a" then
// "bc". One byte can describe at most 255 characters.
void append_text(std::string& input, std::string_view text) {
    input.push_back(static_cast<char>(static_cast<std::uint8_t>(text.size())));
    input.append(text);
}

}  // namespace

TestDeviceKey::TestDeviceKey() {
    key_ = EVP_EC_gen("P-256");
    if (key_ == nullptr) throw std::runtime_error("P-256 key generation failed");
    unsigned char point[65];
    std::size_t length = 0;
    // An uncompressed point is the marker 0x04, then x and y of 32 bytes each, 65 bytes in all.
    // Any other form would not fit the copy below.
    if (EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
        length != 65 || point[0] != 0x04) {
        // A constructor that throws gets no destructor call, so the key is freed here.
        EVP_PKEY_free(key_);
        throw std::runtime_error("P-256 public key could not be read");
    }
    std::copy(point + 1, point + 65, public_key_.begin());
}

TestDeviceKey::~TestDeviceKey() { EVP_PKEY_free(key_); }

// The source loses its handle, so the key is freed once, but it keeps its public key bytes and
// still answers serial().
TestDeviceKey::TestDeviceKey(TestDeviceKey&& other) noexcept : key_(other.key_), public_key_(other.public_key_) {
    other.key_ = nullptr;
}

// The old key goes to the source and is freed by the source's destructor. Self-assignment changes
// nothing.
TestDeviceKey& TestDeviceKey::operator=(TestDeviceKey&& other) noexcept {
    std::swap(key_, other.key_);
    std::swap(public_key_, other.public_key_);
    return *this;
}

// Both objects hold one reference to the same OpenSSL key, and each destructor drops its own, so
// they may die in any order.
TestDeviceKey TestDeviceKey::same_device() const {
    if (key_ == nullptr || EVP_PKEY_up_ref(key_) != 1) throw std::runtime_error("the device key cannot be shared");
    return TestDeviceKey(key_, public_key_);
}

std::string TestDeviceKey::serial() const { return client_serial_of(public_key_); }

Bytes64 TestDeviceKey::sign_digest(const Bytes32& digest) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
    // A P-256 signature in DER takes at most 72 bytes. The length goes in as the capacity and
    // comes out as the size written.
    unsigned char der[80];
    std::size_t length = sizeof der;
    const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_sign(ctx, der, &length, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("signing failed");
    return signature_from_der(der, length);
}

// OpenSSL hashes the data here, so passing a ready digest would hash it twice; sign_digest is the
// one for that.
Bytes64 TestDeviceKey::sign_message(const void* data, std::size_t size) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char der[80];
    std::size_t length = sizeof der;
    const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
                    EVP_DigestSign(ctx, der, &length, static_cast<const unsigned char*>(data), size) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("signing failed");
    return signature_from_der(der, length);
}

std::string client_serial_of(const Bytes64& public_key) {
    std::string input(Server::kDeviceSerialLabel);
    input.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
    const Bytes32 digest = sha256_of(input);
    static const char kHex[] = "0123456789abcdef";
    std::string serial;
    // Half of the digest, 16 bytes, gives 32 characters, high nibble first: 0xA7 becomes "a7".
    for (std::size_t i = 0; i < 16; ++i) {
        serial.push_back(kHex[digest[i] >> 4]);
        serial.push_back(kHex[digest[i] & 0x0F]);
    }
    return serial;
}

Bytes32 client_proof_digest(std::uint16_t protocol_version, std::uint64_t nonce, const Bytes32& challenge,
                            const Bytes64& public_key, std::string_view serial, std::string_view server_id,
                            std::string_view player_name) {
    std::string input(Server::kDeviceProofLabel);
    input.push_back(static_cast<char>(protocol_version >> 8));
    input.push_back(static_cast<char>(protocol_version & 0xFF));
    // Most significant byte first, whatever the machine's own order: nonce 1 becomes seven zero
    // bytes and then 01.
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((nonce >> shift) & 0xFF));
    input.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
    input.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
    append_text(input, serial);
    append_text(input, server_id);
    append_text(input, player_name);
    return sha256_of(input);
}

// The zero bytes mark where the label and the server id end. With the id in the input, one
// password gives different keys on different servers.
Bytes32 client_join_password_key(std::string_view password, std::string_view server_id) {
    std::string input(Server::kJoinPasswordKeyLabel);
    input.push_back('\0');
    input.append(server_id);
    input.push_back('\0');
    input.append(password);
    return sha256_of(input);
}

Bytes32 client_join_password_proof(const Bytes32& join_key, const Bytes32& digest) {
    std::string message(Server::kJoinPasswordProofLabel);
    message.push_back('\0');
    message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    Bytes32 out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), join_key.data(), static_cast<int>(join_key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
    return out;
}

}  // namespace QELMP::Test
