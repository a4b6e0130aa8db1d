/*
 * Holds a P-256 key pair through OpenSSL and builds the byte strings that the handshake hashes and
 * signs. A key is generated or read from PEM, and its raw public point is cached at construction;
 * the serial is derived from that point. A proof starts with proof_digest, whose result goes both
 * to sign_digest and, when a password is used, to join_password_proof. Field order, length bytes
 * and zero separators are part of the hashed input, so changing one changes the result.
 */
#include "BotKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "admission/handshake/HandshakeLabels.h"

namespace QELMP::Bot {
namespace {

// OpenSSL returns an uncompressed point as 0x04, then x, then y: 1 + 32 + 32 = 65 bytes. The
// marker byte is dropped, which leaves the 64 bytes the callers use.
Bytes64 read_public_key(evp_pkey_st* key) {
    unsigned char point[65];
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
        length != 65 || point[0] != 0x04) {
        throw std::runtime_error("the device key is not a P-256 key");
    }
    Bytes64 out{};
    std::copy(point + 1, point + 65, out.begin());
    return out;
}

Bytes32 sha256_of(const std::string& input) {
    Bytes32 out{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data());
    return out;
}

// One length byte goes before the text, so neighbouring fields cannot run together: "ab" then "c"
// hashes differently from "a" then "bc". The byte can express lengths up to 255.
void append_text(std::string& input, std::string_view text) {
    input.push_back(static_cast<char>(static_cast<std::uint8_t>(text.size())));
    input.append(text);
}

}  // namespace

DeviceKey::DeviceKey() : DeviceKey(EVP_EC_gen("P-256")) {}

// Takes ownership of the key. The destructor does not run for an object whose constructor threw,
// so the catch block must free the key itself.
DeviceKey::DeviceKey(evp_pkey_st* key) : key_(key) {
    if (key_ == nullptr) throw std::runtime_error("P-256 key generation failed");
    try {
        public_key_ = read_public_key(key_);
    } catch (...) {
        EVP_PKEY_free(key_);
        key_ = nullptr;
        throw;
    }
}

DeviceKey DeviceKey::load_or_create(const std::string& path) {
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        evp_pkey_st* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
        std::fclose(in);
        if (key == nullptr) throw std::runtime_error("the key file " + path + " holds no readable private key");
        return DeviceKey(key);
    }
    DeviceKey fresh;
    // Owner-only: the file is the bot's identity.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    FILE* out = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (out == nullptr) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("the key file " + path + " cannot be written");
    }
    const bool written = PEM_write_PrivateKey(out, fresh.key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Buffered bytes may reach the disk only at fclose, so its result counts as well. It comes
    // first in the condition so that the file is closed even after a failed write.
    if (std::fclose(out) != 0 || !written) throw std::runtime_error("the key file " + path + " cannot be written");
    return fresh;
}

DeviceKey::~DeviceKey() { EVP_PKEY_free(key_); }

// The source gives up its pointer, so the key is freed once; EVP_PKEY_free accepts the null left
// behind.
DeviceKey::DeviceKey(DeviceKey&& other) noexcept : key_(other.key_), public_key_(other.public_key_) {
    other.key_ = nullptr;
}

// Swapping hands the old key to the other object, whose destructor then frees it.
DeviceKey& DeviceKey::operator=(DeviceKey&& other) noexcept {
    std::swap(key_, other.key_);
    std::swap(public_key_, other.public_key_);
    return *this;
}

std::string DeviceKey::serial() const {
    std::string input(Server::kDeviceSerialLabel);
    input.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    const Bytes32 digest = sha256_of(input);
    static const char kHex[] = "0123456789abcdef";
    std::string serial;
    // The first 16 digest bytes give two digits each, high half first: 0xA7 becomes "a7".
    for (std::size_t i = 0; i < 16; ++i) {
        serial.push_back(kHex[digest[i] >> 4]);
        serial.push_back(kHex[digest[i] & 0x0F]);
    }
    return serial;
}

Bytes64 DeviceKey::sign_digest(const Bytes32& digest) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
    // A DER signature for P-256 takes at most 72 bytes: two integers of up to 33 bytes with 2
    // header bytes each, plus 2 for the sequence.
    unsigned char der[80];
    std::size_t length = sizeof der;
    const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_sign(ctx, der, &length, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("signing failed");
    const unsigned char* cursor = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length));
    if (sig == nullptr) throw std::runtime_error("signature could not be decoded");
    Bytes64 out{};
    // DER drops leading zeros, so r and s may be shorter than 32 bytes; the padded form puts them
    // back and keeps s at offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

Bytes32 proof_digest(std::uint16_t protocol_version, std::uint64_t nonce, const Bytes32& challenge,
                     const Bytes64& public_key, std::string_view serial, std::string_view server_id,
                     std::string_view player_name) {
    std::string input(Server::kDeviceProofLabel);
    input.push_back(static_cast<char>(protocol_version >> 8));
    input.push_back(static_cast<char>(protocol_version & 0xFF));
    // The nonce goes in as eight bytes, highest first, whatever the byte order of the machine.
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((nonce >> shift) & 0xFF));
    input.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
    input.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
    append_text(input, serial);
    append_text(input, server_id);
    append_text(input, player_name);
    return sha256_of(input);
}

// The password is first hashed with the server id into a key, and that key authenticates the
// digest. The proof therefore changes with the server and with each new digest, and the password
// itself is not part of the output.
Bytes32 join_password_proof(std::string_view password, std::string_view server_id, const Bytes32& digest) {
    std::string key_input(Server::kJoinPasswordKeyLabel);
    key_input.push_back('\0');
    key_input.append(server_id);
    key_input.push_back('\0');
    key_input.append(password);
    const Bytes32 join_key = sha256_of(key_input);
    std::string message(Server::kJoinPasswordProofLabel);
    message.push_back('\0');
    message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    Bytes32 out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), join_key.data(), static_cast<int>(join_key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
    return out;
}

}  // namespace QELMP::Bot
