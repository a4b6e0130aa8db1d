#pragma once
// A bot's device identity: one P-256 key pair, kept in a PEM file so that the bot joins as the
// same player (the same serial) every time, and the proofs the handshake asks of a client.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace QELMP::Bot {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

class DeviceKey {
public:
    // A fresh key, kept in memory only.
    DeviceKey();
    // The key in `path`; a missing file gets a fresh key, written there (owner-only) first.
    // Throws std::runtime_error with the reason when the file cannot be read or written.
    static DeviceKey load_or_create(const std::string& path);
    ~DeviceKey();
    DeviceKey(DeviceKey&&) noexcept;
    DeviceKey& operator=(DeviceKey&&) noexcept;
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;

    // Affine x then y, 32 bytes each, big-endian: the hello's key field.
    const Bytes64& public_key() const { return public_key_; }
    // 32 lowercase hexadecimal characters derived from the public key.
    std::string serial() const;
    // ECDSA over the 32-byte digest as it is: r then s, 32 bytes each.
    Bytes64 sign_digest(const Bytes32& digest) const;

private:
    explicit DeviceKey(evp_pkey_st* key);
    evp_pkey_st* key_ = nullptr;
    Bytes64 public_key_{};
};

// The digest the device proof signs.
Bytes32 proof_digest(std::uint16_t protocol_version, std::uint64_t nonce, const Bytes32& challenge,
                     const Bytes64& public_key, std::string_view serial, std::string_view server_id,
                     std::string_view player_name);
// The join-password proof over that digest.
Bytes32 join_password_proof(std::string_view password, std::string_view server_id, const Bytes32& digest);

}  // namespace QELMP::Bot
