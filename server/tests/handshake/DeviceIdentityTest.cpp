// Device serials, the proof digest, the ECDSA check and the join-password key and proof, each
// compared with the test client's own OpenSSL-only computation.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "admission/handshake/DeviceIdentity.h"
#include "support/TestDeviceKey.h"

namespace QELMP::Server {
namespace {

using QELMP::Test::TestDeviceKey;

const std::string kServerId = "0123456789abcdef01234567";

// A complete set of digest inputs with fixed values, so that a test can change one field and know
// that nothing else moved.
struct DigestInputs {
    std::uint16_t version = 42;
    std::uint64_t nonce = 0x0102030405060708ull;
    DeviceChallengeBytes challenge{};
    DeviceKey key{};
    std::string serial = "00112233445566778899aabbccddeeff";
    std::string server_id = kServerId;
    std::string name = "Alice";

    DigestInputs() {
        // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so no byte repeats and a reordered or
        // shortened copy would alter the digest.
        for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i * 7 + 1);
        // Runs from 255 down to 192 over the 64 bytes. The digest tests use the key as plain
        // bytes, so it needn't be a point on the curve.
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i);
    }
    // Computed anew from the current fields on each call, so a change made after construction
    // counts.
    Sha256Digest digest() const { return device_proof_digest(version, nonce, challenge, key, serial, server_id, name); }
};

TEST(DeviceSerial, ZeroKeyHasNoSerialAnyOtherKeyHasOne) {
    DeviceKey key{};
    EXPECT_FALSE(is_nonzero_key64(key));
    EXPECT_EQ(device_serial(key), std::nullopt);

    // Sets only the last byte, so a check that stopped before the end of the key would still call
    // it zero.
    key[63] = 1;
    EXPECT_TRUE(is_nonzero_key64(key));
    const auto serial = device_serial(key);
    ASSERT_TRUE(serial.has_value());
    EXPECT_EQ(serial->size(), 32u);
    EXPECT_EQ(serial->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(*serial, QELMP::Test::client_serial_of(key));

    const TestDeviceKey device;
    EXPECT_EQ(device_serial(device.public_key()), device.serial());
    EXPECT_NE(device_serial(device.public_key()), serial);
}

TEST(DeviceProofDigest, MatchesTheClientsComputation) {
    const DigestInputs in;
    EXPECT_EQ(in.digest(), QELMP::Test::client_proof_digest(in.version, in.nonce, in.challenge, in.key, in.serial,
                                                            in.server_id, in.name));
}

TEST(DeviceProofDigest, EveryInputChangesTheDigest) {
    const Sha256Digest base = DigestInputs{}.digest();
    const std::vector<std::pair<const char*, std::function<void(DigestInputs&)>>> changes = {
        {"version", [](DigestInputs& in) { in.version = 43; }},
        {"nonce low byte", [](DigestInputs& in) { in.nonce ^= 1; }},
        {"nonce high byte", [](DigestInputs& in) { in.nonce ^= 1ull << 63; }},
        {"challenge", [](DigestInputs& in) { in.challenge[31] ^= 0x80; }},
        {"key x", [](DigestInputs& in) { in.key[0] ^= 1; }},
        {"key y", [](DigestInputs& in) { in.key[63] ^= 1; }},
        {"serial", [](DigestInputs& in) { in.serial[31] = 'e'; }},
        {"server id", [](DigestInputs& in) { in.server_id[23] = '8'; }},
        {"name case", [](DigestInputs& in) { in.name = "alice"; }},
        // Length prefixes keep the split between texts part of the digest.
        {"text boundary",
         [](DigestInputs& in) {
             // Moves the A from the name to the server id. Simply joined, both forms read
             // 0123456789abcdef01234567Alice, so only the recorded lengths tell them apart.
             in.server_id += "A";
             in.name = "lice";
         }},
    };
    // Starts with the unchanged digest, so an insert fails when a change has no effect and also
    // when two changes lead to the same digest.
    std::set<Sha256Digest> seen{base};
    for (const auto& [what, change] : changes) {
        // Fresh inputs for each change, so that changes don't add up.
        DigestInputs in;
        change(in);
        EXPECT_TRUE(seen.insert(in.digest()).second) << what;
    }
}

// GoogleTest builds a new fixture for each test, so the tests share no device key object. The
// digest comes from fixed inputs and is the same in each.
class DeviceProofVerification : public ::testing::Test {
protected:
    TestDeviceKey device;
    Sha256Digest digest = DigestInputs{}.digest();
};

TEST_F(DeviceProofVerification, SignatureOverTheDigestValueVerifies) {
    // The signature covers the digest value itself, without hashing it again. The first refused
    // case below signs a hash of the digest instead.
    EXPECT_TRUE(verify_device_identity_proof(device.public_key(), digest, device.sign_digest(digest)));
}

TEST_F(DeviceProofVerification, WrongSignaturesKeysAndPointsAreRefused) {
    const DeviceSignature good = device.sign_digest(digest);
    Sha256Digest other_digest = digest;
    other_digest[0] ^= 1;
    DeviceKey off_curve{};
    // A key is X in the first 32 bytes and Y in the last 32, both big-endian, so bytes 31 and 63
    // are the lowest bytes of the coordinates.
    off_curve[31] = 1;  // (1, 1) is not a point of P-256
    off_curve[63] = 1;
    DeviceSignature r_zero = good;
    // A signature is r in the first 32 bytes followed by s. ECDSA requires both to be at least 1
    // and below the group order.
    std::fill(r_zero.begin(), r_zero.begin() + 32, 0);
    DeviceSignature s_too_large = good;
    std::fill(s_too_large.begin() + 32, s_too_large.end(), 0xFF);  // above the group order
    DeviceSignature flipped = good;
    // Byte 40 lies in the second half, so r stays as signed and only s is wrong.
    flipped[40] ^= 0x04;

    struct Case {
        const char* what;
        DeviceKey key;
        Sha256Digest digest;
        DeviceSignature signature;
    };
    // Each case spoils one input and keeps the others valid, so a refusal points at the input
    // named in its label.
    const Case cases[] = {
        {"signature over SHA-256 of the digest", device.public_key(), digest,
         device.sign_message(digest.data(), digest.size())},
        {"other digest", device.public_key(), other_digest, good},
        {"other key", TestDeviceKey().public_key(), digest, good},
        {"all-zero key", DeviceKey{}, digest, good},
        {"point off the curve", off_curve, digest, good},
        {"r is zero", device.public_key(), digest, r_zero},
        {"s out of range", device.public_key(), digest, s_too_large},
        {"one bit of s", device.public_key(), digest, flipped},
        {"all-zero signature", device.public_key(), digest, DeviceSignature{}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(verify_device_identity_proof(c.key, c.digest, c.signature)) << c.what;
    }
    // A refusal leaves nothing behind that would spoil the next check.
    EXPECT_TRUE(verify_device_identity_proof(device.public_key(), digest, good));
}

TEST(DeviceChallenge, NonceIsLittleEndianAndNeverZero) {
    std::array<std::uint8_t, kDeviceChallengeRandomBytes> random{};
    // The first eight bytes stay zero to make a zero nonce, and the rest hold their own position.
    // The challenge begins right after the nonce, so its bytes 0 and 31 must read 8 and 39.
    for (std::size_t i = 8; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i);
    const DeviceChallenge zero = device_challenge_from_random(random);
    EXPECT_EQ(zero.nonce, 1u);
    EXPECT_EQ(zero.challenge[0], 8);
    EXPECT_EQ(zero.challenge[31], 39);

    // The first byte is the lowest of the nonce and the eighth the highest, giving 0x88 at the top
    // and 0x11 at the bottom.
    random[0] = 0x11;
    random[7] = 0x88;
    EXPECT_EQ(device_challenge_from_random(random).nonce, 0x8800000000000011ull);

    // Creation returns an optional, so both results are checked before they are used.
    const auto first = create_device_challenge();
    const auto second = create_device_challenge();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(first->nonce, 0u);
    EXPECT_NE(first->challenge, second->challenge);
}

TEST(JoinPassword, KeyIsStableAndBoundToTheServer) {
    const JoinPasswordKey key = derive_join_password_key("hunter2", kServerId);
    EXPECT_EQ(key, derive_join_password_key("hunter2", kServerId));
    EXPECT_EQ(key, QELMP::Test::client_join_password_key("hunter2", kServerId));
    EXPECT_NE(key, derive_join_password_key("hunter3", kServerId));
    // The id differs only in its last character, so the same password gives another key on another
    // server.
    EXPECT_NE(key, derive_join_password_key("hunter2", "0123456789abcdef01234568"));
    // The separator keeps the server id and the password apart.
    EXPECT_NE(derive_join_password_key("b", "a"), derive_join_password_key("", std::string_view("a\0b", 3)));
}

TEST(JoinPassword, ProofMatchesOnlyForThisServersKeyAndThisDigest) {
    const Sha256Digest digest = DigestInputs{}.digest();
    const JoinPasswordKey key = derive_join_password_key("hunter2", kServerId);
    const JoinPasswordProof proof = join_password_proof(key, digest);
    // The client's own computation must give the same bytes, or a correct password would be
    // refused.
    EXPECT_EQ(proof, QELMP::Test::client_join_password_proof(key, digest));
    EXPECT_TRUE(join_password_proof_matches(key, digest, proof));

    // The right password, but another server's id (another server's challenge).
    const JoinPasswordKey elsewhere = QELMP::Test::client_join_password_key("hunter2", "ffffffffffffffffffffffff");
    // This proof is well formed and covers the same digest; only the key behind it belongs to
    // another server id.
    EXPECT_FALSE(join_password_proof_matches(key, digest, QELMP::Test::client_join_password_proof(elsewhere, digest)));
    Sha256Digest other_digest = digest;
    other_digest[5] ^= 1;
    // A proof holds for one digest only. The digest covers the nonce and the challenge, so a proof
    // made for one challenge doesn't fit the next.
    EXPECT_FALSE(join_password_proof_matches(key, digest, join_password_proof(key, other_digest)));
    JoinPasswordProof flipped = proof;
    flipped[31] ^= 0x80;
    EXPECT_FALSE(join_password_proof_matches(key, digest, flipped));
    EXPECT_FALSE(join_password_proof_matches(key, digest, JoinPasswordProof{}));
}

TEST(JoinPassword, AllZeroProof) {
    std::array<std::uint8_t, 32> bytes{};
    EXPECT_TRUE(is_all_zero_32(bytes));
    // Only the last byte is set, so the check has to reach the end of the array.
    bytes[31] = 1;
    EXPECT_FALSE(is_all_zero_32(bytes));
}

}  // namespace
}  // namespace QELMP::Server
