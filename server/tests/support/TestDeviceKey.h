#pragma once
// The client side of the device identity and join-password proofs, written against OpenSSL
// alone (not the server's own hash code), so that tests compare two independent builds of the
// same computation. Only the domain-separation labels are shared with the server.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace QELMP::Test {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// A freshly generated P-256 device key pair.
class TestDeviceKey {
public:
    TestDeviceKey();  // throws std::runtime_error when OpenSSL cannot generate a key
    ~TestDeviceKey();
    TestDeviceKey(TestDeviceKey&&) noexcept;
    TestDeviceKey& operator=(TestDeviceKey&&) noexcept;

    // Affine x then y, 32 bytes each, big-endian.
    const Bytes64& public_key() const { return public_key_; }
    // 32 lowercase hexadecimal characters derived from the public key.
    std::string serial() const;

    // ECDSA over the 32-byte value as it is (the digest is the hash): r then s.
    Bytes64 sign_digest(const Bytes32& digest) const;
    // ECDSA over SHA-256 of `data` (what a signer does that hashes its input itself).
    Bytes64 sign_message(const void* data, std::size_t size) const;

    // A second handle on the same key pair: the same device on another connection.
    TestDeviceKey same_device() const;

private:
    TestDeviceKey(evp_pkey_st* key, const Bytes64& public_key) : key_(key), public_key_(public_key) {}

    evp_pkey_st* key_ = nullptr;
    Bytes64 public_key_{};
};

std::string client_serial_of(const Bytes64& public_key);
Bytes32 client_proof_digest(std::uint16_t protocol_version, std::uint64_t nonce, const Bytes32& challenge,
                            const Bytes64& public_key, std::string_view serial, std::string_view server_id,
                            std::string_view player_name);
Bytes32 client_join_password_key(std::string_view password, std::string_view server_id);
Bytes32 client_join_password_proof(const Bytes32& join_key, const Bytes32& digest);

}  // namespace QELMP::Test
