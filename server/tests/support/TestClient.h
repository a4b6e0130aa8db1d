#pragma once
// A game client for black-box tests: one ENet connection to a server on 127.0.0.1, a fresh P-256
// device key, the whole admission handshake, and a record of every packet received with its
// channel. It can also build any packet, well-formed or not. The proofs are computed with the
// client's own OpenSSL code (TestDeviceKey.h), not the server's.
//
// The client never runs a server. When the server lives in the same process, `set_pump` gives
// the client a step (servicing that server) to run while it waits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/TestDeviceKey.h"

typedef struct _ENetHost ENetHost;
typedef struct _ENetPeer ENetPeer;

namespace QELMP::Test {

inline constexpr std::uint16_t kClientProtocolVersion = 42;
inline constexpr std::uint32_t kClientFeatureLevel = 9;  // supports item-stat profiles
inline constexpr std::size_t kClientChannelCount = 3;

inline constexpr std::uint8_t kTypeHello = 1;
inline constexpr std::uint8_t kTypeJoinAccepted = 2;
inline constexpr std::uint8_t kTypeReject = 37;
inline constexpr std::uint8_t kTypeDeviceChallenge = 58;
inline constexpr std::uint8_t kTypeDeviceProof = 59;
inline constexpr std::size_t kHelloLength = 129;
inline constexpr std::size_t kRejectLength = 169;
inline constexpr std::size_t kChallengeLength = 84;
inline constexpr std::size_t kProofLength = 111;

struct ReceivedPacket {
    std::uint8_t channel = 0;
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> bytes;

    // The header's type byte, or 0 for a packet shorter than the header.
    std::uint8_t type() const { return bytes.size() >= 7 ? bytes[6] : 0; }
};

struct RejectInfo {
    std::uint8_t reason = 0;
    std::string message;
};

struct ChallengeInfo {
    std::uint64_t nonce = 0;
    std::uint64_t server_time_ms = 0;
    std::string server_id;
    Bytes32 challenge{};
    std::uint8_t flags = 0;
    bool password_required() const { return (flags & 1) != 0; }
};

// Every field of a hello as it goes on the wire.
struct HelloFields {
    std::uint32_t feature_level = kClientFeatureLevel;
    std::array<std::uint8_t, 33> serial{};
    std::array<std::uint8_t, 17> name{};
    Bytes64 key{};
    std::uint8_t key_format = 1;
    std::array<std::uint8_t, 3> reserved{};

    // Writes the text and zeros the rest; a text longer than the field is cut to it.
    void set_serial(std::string_view text);
    void set_name(std::string_view text);
};

struct ProofFields {
    std::uint64_t nonce = 0;
    Bytes64 signature{};
    Bytes32 password_proof{};
};

// Packet images.
std::vector<std::uint8_t> build_packet(std::uint8_t type, std::size_t length,
                                       std::uint16_t version = kClientProtocolVersion);
std::vector<std::uint8_t> build_hello(const HelloFields& fields);
std::vector<std::uint8_t> build_proof(const ProofFields& fields);
std::optional<RejectInfo> parse_reject(const ReceivedPacket& packet);
std::optional<ChallengeInfo> parse_challenge(const ReceivedPacket& packet);

// The loopback address a client sends from (any 127.0.0.x on Linux), for tests of per-address rules.
struct SourceAddress {
    std::string ip = "127.0.0.1";
};

class TestClient {
public:
    // Changes to the handshake's packets before they are sent (for refusal tests).
    struct Edits {
        std::function<void(HelloFields&)> hello;
        std::function<void(ProofFields&, const ChallengeInfo&, const TestClient&)> proof;
    };

    struct Outcome {
        std::optional<ChallengeInfo> challenge;  // set once a challenge arrived
        std::optional<RejectInfo> reject;        // the first reject received, if any
        bool proof_sent = false;
    };

    // `name` goes into the hello; `password` (empty: none) into the join-password proof.
    explicit TestClient(std::uint16_t port, std::string name = "Tester", std::string password = "");
    // The same with a device key made beforehand (to ban its serial before it connects).
    TestClient(std::uint16_t port, TestDeviceKey device, std::string name = "Tester", std::string password = "");
    // A client sending from `source`.
    TestClient(std::uint16_t port, const SourceAddress& source, std::string name = "Tester");
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    void set_pump(std::function<void()> pump) { pump_ = std::move(pump); }

    // Services the client (waiting up to `wait_ms` for the first event) and runs the pump once.
    void service(std::uint32_t wait_ms = 0);
    // Services until `done` holds or `timeout_ms` passes; true when it held.
    bool wait_until(const std::function<bool()>& done, int timeout_ms = 3000);
    bool connect(int timeout_ms = 3000);
    // The first packet of `type` received since packet index `from`, waiting for it if needed.
    // The pointer is valid until the client is serviced again.
    const ReceivedPacket* wait_for_type(std::uint8_t type, int timeout_ms = 3000, std::size_t from = 0);
    bool wait_for_disconnect(int timeout_ms = 3000);

    void send(const std::vector<std::uint8_t>& bytes, std::uint8_t channel = 1, bool reliable = true);
    void disconnect();

    // A valid hello of this client's key, serial and name.
    HelloFields hello_fields() const;
    // The digest the server expects for `challenge`, signing `signed_name`.
    Bytes32 proof_digest(const ChallengeInfo& challenge, std::string_view signed_name) const;
    // A valid proof for `challenge`: the digest over the name as the server accepts it (spaces
    // trimmed), signed with the device key, and the password proof when the server asks for one.
    ProofFields proof_fields(const ChallengeInfo& challenge) const;
    ProofFields proof_fields(const ChallengeInfo& challenge, std::string_view signed_name,
                             std::string_view password) const;

    // Connects when needed, sends the hello, answers the challenge with a proof, then waits until
    // a reject, a join acceptance or the disconnect arrives, `settled` holds, or the time is up.
    Outcome run_handshake(const Edits& edits = {}, const std::function<bool()>& settled = {}, int timeout_ms = 3000);

    std::optional<RejectInfo> first_reject() const;
    std::size_t count_type(std::uint8_t type) const;

    const TestDeviceKey& device() const { return device_; }
    const std::string& name() const { return name_; }
    ENetPeer* peer() const { return peer_; }

    std::vector<ReceivedPacket> packets;
    bool connected = false;
    bool disconnected = false;
    std::uint32_t disconnect_data = 0;

private:
    TestClient(std::uint16_t port, TestDeviceKey device, std::string name, std::string password,
               const SourceAddress* source);

    TestDeviceKey device_;
    std::string name_;
    std::string password_;
    std::function<void()> pump_;
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
};

}  // namespace QELMP::Test
