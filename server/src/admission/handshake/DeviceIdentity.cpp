/*
 * Computes the values that tie a client to its device key: the serial, the random challenge, the
 * digest the device signs and the join password proof made over that digest. The functions keep no
 * state between calls. The client has to build the same bytes, so a change to the order, width or
 * separators of a hash input makes its proofs fail.
 */
#include "admission/handshake/DeviceIdentity.h"

#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "admission/handshake/HandshakeLabels.h"
#include "core/foundation/EcdsaP256.h"

namespace QELMP::Server {
namespace {

// The length byte keeps neighbouring texts apart: "ab" then "c" is 2ab1c, while "a" then "bc" is
// 1a2bc. Text beyond 255 bytes is cut so that the length fits one byte.
void append_u8_text(std::string& buffer, std::string_view text) {
    const std::size_t length = text.size() < 255 ? text.size() : 255;
    buffer.push_back(static_cast<char>(length));
    buffer.append(text.data(), length);
}

// Works the same on any host byte order: 0x0102 in 2 bytes appends 01 at shift 8, then 02 at shift
// 0.
void append_big_endian(std::string& buffer, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        buffer.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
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
    // Keeps the first 16 of the 32 digest bytes, which makes a serial of 32 lowercase hex
    // characters.
    return to_lower_hex(digest.data(), 16);
}

// Numbers, challenge and key have fixed widths and go in bare; the three texts vary in length and
// get a length byte each.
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
    return is_nonzero_key64(key) && verify_p256_signature(key, digest, signature, P256KeyCheck::Quick);
}

DeviceChallenge device_challenge_from_random(const std::array<std::uint8_t, kDeviceChallengeRandomBytes>& random) {
    DeviceChallenge made;
    // Reads the first eight bytes with the lowest first: 01 followed by seven zeros gives a nonce
    // of 1.
    for (int i = 7; i >= 0; --i) made.nonce = (made.nonce << 8) | random[static_cast<std::size_t>(i)];
    // Keeps 0 from ever being issued as a nonce.
    if (made.nonce == 0) made.nonce = 1;
    std::copy(random.begin() + 8, random.end(), made.challenge.begin());
    return made;
}

std::optional<DeviceChallenge> create_device_challenge() {
    std::array<std::uint8_t, kDeviceChallengeRandomBytes> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        // Empties the OpenSSL error queue, so this failure is not mistaken for that of a later
        // call on the same thread.
        ERR_clear_error();
        return std::nullopt;
    }
    const DeviceChallenge made = device_challenge_from_random(random);
    OPENSSL_cleanse(random.data(), random.size());
    return made;
}

// The server id is part of the input, so the same password gives different keys on two servers.
// The zero bytes mark where label, id and password end and begin.
JoinPasswordKey derive_join_password_key(std::string_view password, std::string_view server_id) {
    std::string input(kJoinPasswordKeyLabel);
    input.push_back('\0');
    input.append(server_id);
    input.push_back('\0');
    input.append(password);
    const Sha256Digest key = sha256_text(input);
    OPENSSL_cleanse(input.data(), input.size());  // it holds the password
    return key;
}

// The digest already covers the challenge, so a captured proof does not fit the next one.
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
    // Collects the differences of all bytes instead of stopping at the first, so the time taken
    // does not show how much of a guess was right.
    for (std::size_t i = 0; i < expected.size(); ++i) difference |= expected[i] ^ received[i];
    OPENSSL_cleanse(expected.data(), expected.size());
    return difference == 0;
}

}  // namespace QELMP::Server
