#pragma once
// Device identity and join-password proofs of the admission handshake. A client proves that it
// holds the private half of a P-256 key (its serial is derived from the public half) and, on a
// server with a join password, that it knows the password without sending it. Pure functions,
// callable from any thread; only create_device_challenge draws from the random source.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Sha256.h"

namespace QELMP::Server {

// P-256 public key: affine x then y, each 32 bytes big-endian. All zero: no key.
using DeviceKey = std::array<std::uint8_t, 64>;
// ECDSA signature: r then s, each a 32-byte big-endian integer.
using DeviceSignature = std::array<std::uint8_t, 64>;
using DeviceChallengeBytes = std::array<std::uint8_t, 32>;
using JoinPasswordKey = std::array<std::uint8_t, 32>;
using JoinPasswordProof = std::array<std::uint8_t, 32>;

struct DeviceChallenge {
    std::uint64_t nonce = 0;  // never 0
    DeviceChallengeBytes challenge{};
};

// Bytes drawn from the random source per challenge: the nonce, then the challenge.
inline constexpr std::size_t kDeviceChallengeRandomBytes = 40;

bool is_nonzero_key64(const DeviceKey& key);
bool is_all_zero_32(const std::array<std::uint8_t, 32>& bytes);

// 32 lowercase hexadecimal characters; nothing for an all-zero key.
std::optional<std::string> device_serial(const DeviceKey& key);

// The digest the client signs. It binds the proof to this challenge, this key, this serial, this
// server and this name. Each text is length-prefixed by one byte; the callers' texts are at most
// 32 bytes, and anything past 255 bytes would not be covered, so it is cut there.
Sha256Digest device_proof_digest(std::uint16_t protocol_version, std::uint64_t nonce,
                                 const DeviceChallengeBytes& challenge, const DeviceKey& key, std::string_view serial,
                                 std::string_view server_id, std::string_view player_name);

// True only when `signature` is a valid ECDSA P-256 signature by `key` over the digest value
// itself (the digest is not hashed again). A key off the curve, an out-of-range r or s and any
// OpenSSL failure give false.
bool verify_device_identity_proof(const DeviceKey& key, const Sha256Digest& digest, const DeviceSignature& signature);

// Draws a fresh nonce and challenge; nothing when the random source fails.
std::optional<DeviceChallenge> create_device_challenge();
// The challenge made from the random bytes: a little-endian nonce (0 becomes 1), then 32 bytes.
DeviceChallenge device_challenge_from_random(const std::array<std::uint8_t, kDeviceChallengeRandomBytes>& random);

// The join-password key of a server: the same password and server id always give the same key.
JoinPasswordKey derive_join_password_key(std::string_view password, std::string_view server_id);
// The proof that binds the join-password key to one handshake's digest.
JoinPasswordProof join_password_proof(const JoinPasswordKey& key, const Sha256Digest& digest);
// Compares the received proof with the expected one without an early exit, then wipes the copy.
bool join_password_proof_matches(const JoinPasswordKey& key, const Sha256Digest& digest,
                                 const JoinPasswordProof& received);

}  // namespace QELMP::Server
