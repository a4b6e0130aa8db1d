#include "support/TestClient.h"

#include "support/EnetLoopback.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <enet/enet.h>

namespace QELMP::Test {
namespace {

// Stored lowest byte first, this is 51 4C 4D 50, which reads as the text beside it.
constexpr std::uint32_t kPacketMagic = 0x504D4C51u;  // "QLMP"

void ensure_enet_initialized() {
    // The static initialiser runs once per process, even with several clients; if it throws, the
    // next call tries again.
    static const bool initialized = [] {
        if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
        return true;
    }();
    (void)initialized;
}

// Copies the value in host byte order without a bounds check, so the buffer must already reach
// offset + sizeof value.
template <class T>
void put_le(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <class T>
T get_le(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    T value;
    // memcpy is used because offsets such as 7 and 15 are not aligned for wider integers.
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <std::size_t N>
void put_text(std::array<std::uint8_t, N>& field, std::string_view text) {
    // Clearing first pads short text with zeros; text of N bytes or more is cut to N and leaves no
    // terminator.
    field.fill(0);
    std::memcpy(field.data(), text.data(), text.size() < N ? text.size() : N);
}

// Stops at the first zero byte or after size bytes, so a field filled to the end needs no
// terminator. The caller must have checked the packet's length.
std::string text_at(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size) {
    std::size_t length = 0;
    while (length < size && bytes[offset + length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(bytes.data() + offset), length);
}

// Strips only the space character, not tabs. For "  Bob " first is 2 and the last non-space is 4,
// so three characters remain.
std::string_view trim_spaces(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

void HelloFields::set_serial(std::string_view text) { put_text(serial, text); }

void HelloFields::set_name(std::string_view text) { put_text(name, text); }

std::vector<std::uint8_t> build_packet(std::uint8_t type, std::size_t length, std::uint16_t version) {
    // The header needs seven bytes, so it is written into a buffer at least that long and cut
    // afterwards; a length of 3 yields just the first three magic bytes.
    std::vector<std::uint8_t> bytes(length < 7 ? 7 : length, 0);
    put_le(bytes, 0, kPacketMagic);
    put_le(bytes, 4, version);
    bytes[6] = type;
    bytes.resize(length);
    return bytes;
}

// Each array must fit before the next offset: 33 bytes for the serial (11 to 44), 17 for the name
// (44 to 61) and 64 for the key (61 to 125).
std::vector<std::uint8_t> build_hello(const HelloFields& fields) {
    std::vector<std::uint8_t> bytes = build_packet(kTypeHello, kHelloLength);
    put_le(bytes, 7, fields.feature_level);
    std::memcpy(bytes.data() + 11, fields.serial.data(), fields.serial.size());
    std::memcpy(bytes.data() + 44, fields.name.data(), fields.name.size());
    std::memcpy(bytes.data() + 61, fields.key.data(), fields.key.size());
    bytes[125] = fields.key_format;
    std::memcpy(bytes.data() + 126, fields.reserved.data(), fields.reserved.size());
    return bytes;
}

std::vector<std::uint8_t> build_proof(const ProofFields& fields) {
    std::vector<std::uint8_t> bytes = build_packet(kTypeDeviceProof, kProofLength);
    put_le(bytes, 7, fields.nonce);
    std::memcpy(bytes.data() + 15, fields.signature.data(), fields.signature.size());
    std::memcpy(bytes.data() + 79, fields.password_proof.data(), fields.password_proof.size());
    return bytes;
}

std::optional<RejectInfo> parse_reject(const ReceivedPacket& packet) {
    // The exact length is checked first, which makes the fixed offsets below valid.
    if (packet.bytes.size() != kRejectLength || packet.type() != kTypeReject) return std::nullopt;
    return RejectInfo{packet.bytes[7], text_at(packet.bytes, 8, kRejectLength - 8)};
}

std::optional<ChallengeInfo> parse_challenge(const ReceivedPacket& packet) {
    if (packet.bytes.size() != kChallengeLength || packet.type() != kTypeDeviceChallenge) return std::nullopt;
    ChallengeInfo info;
    info.nonce = get_le<std::uint64_t>(packet.bytes, 7);
    info.server_time_ms = get_le<std::uint64_t>(packet.bytes, 15);
    // The text field covers bytes 23 to 46; byte 47 is not read.
    info.server_id = text_at(packet.bytes, 23, 24);
    std::memcpy(info.challenge.data(), packet.bytes.data() + 48, info.challenge.size());
    info.flags = packet.bytes[80];
    return info;
}

TestClient::TestClient(std::uint16_t port, std::string name, std::string password)
    : TestClient(port, TestDeviceKey(), std::move(name), std::move(password)) {}

TestClient::TestClient(std::uint16_t port, const SourceAddress& source, std::string name)
    : TestClient(port, TestDeviceKey(), std::move(name), "", &source) {}

TestClient::TestClient(std::uint16_t port, TestDeviceKey device, std::string name, std::string password)
    : TestClient(port, std::move(device), std::move(name), std::move(password), nullptr) {}

TestClient::TestClient(std::uint16_t port, TestDeviceKey device, std::string name, std::string password,
                       const SourceAddress* source)
    : device_(std::move(device)), name_(std::move(name)), password_(std::move(password)) {
    ensure_enet_initialized();
    // Zero initialisation leaves the port at 0, so the system picks a free one on the chosen
    // source address.
    ENetAddress bind{};
    if (source != nullptr) enet_address_set_host_ip(&bind, source->ip.c_str());
    host_ = enet_host_create(source != nullptr ? &bind : nullptr, 1, kClientChannelCount, 0, 0);
    if (host_ == nullptr) throw std::runtime_error("client host creation failed");
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port;
    // This only starts the connection; it completes while service() runs, which is what connect()
    // waits for.
    peer_ = enet_host_connect(host_, &address, kClientChannelCount, 0);
    if (peer_ == nullptr) {
        // The destructor does not run when the constructor throws, so the host is released here.
        enet_host_destroy(host_);
        throw std::runtime_error("client connect failed");
    }
}

TestClient::~TestClient() {
    // Destroying the host resets the peer without a word to the server.
    enet_host_destroy(host_);
}

void TestClient::service(std::uint32_t wait_ms) {
    TestNet::drain_client_events(host_, wait_ms, *this);
    // Runs after each drain, and so during every wait as well.
    if (pump_) pump_();
}

// Tests the condition before the clock, so one that already holds succeeds even with a timeout of
// 0.
bool TestClient::wait_until(const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        service(1);
    }
    return true;
}

bool TestClient::connect(int timeout_ms) {
    // A drop also ends the wait, so a refused connection fails early instead of using up the
    // timeout.
    return wait_until([this] { return connected || disconnected; }, timeout_ms) && connected && !disconnected;
}

// Returns a pointer to the element inside packets, not a copy, or null on timeout.
const ReceivedPacket* TestClient::wait_for_type(std::uint8_t type, int timeout_ms, std::size_t from) {
    const ReceivedPacket* found = nullptr;
    wait_until(
        [&] {
            for (std::size_t i = from; i < packets.size(); ++i) {
                if (packets[i].type() == type) {
                    found = &packets[i];
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

bool TestClient::wait_for_disconnect(int timeout_ms) {
    return wait_until([this] { return disconnected; }, timeout_ms);
}

void TestClient::send(const std::vector<std::uint8_t>& bytes, std::uint8_t channel, bool reliable) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (packet == nullptr) throw std::runtime_error("packet creation failed");
    // ENet owns the packet once it is queued; on failure ownership stays here, so it must be
    // destroyed.
    if (enet_peer_send(peer_, channel, packet) != 0) enet_packet_destroy(packet);
    enet_host_flush(host_);
}

void TestClient::disconnect() {
    enet_peer_disconnect(peer_, 0);
    enet_host_flush(host_);
}

HelloFields TestClient::hello_fields() const {
    HelloFields fields;
    fields.set_serial(device_.serial());
    fields.set_name(name_);
    fields.key = device_.public_key();
    return fields;
}

Bytes32 TestClient::proof_digest(const ChallengeInfo& challenge, std::string_view signed_name) const {
    return client_proof_digest(kClientProtocolVersion, challenge.nonce, challenge.challenge, device_.public_key(),
                               device_.serial(), challenge.server_id, signed_name);
}

ProofFields TestClient::proof_fields(const ChallengeInfo& challenge) const {
    // The hello carries name_ as given but the signature covers the trimmed form: " Bob " is sent,
    // "Bob" is signed.
    return proof_fields(challenge, trim_spaces(name_), challenge.password_required() ? password_ : "");
}

ProofFields TestClient::proof_fields(const ChallengeInfo& challenge, std::string_view signed_name,
                                     std::string_view password) const {
    const Bytes32 digest = proof_digest(challenge, signed_name);
    ProofFields fields;
    fields.nonce = challenge.nonce;
    fields.signature = device_.sign_digest(digest);
    // With an empty password the proof field keeps its default. Otherwise it is computed over the
    // digest, which ties it to this challenge.
    if (!password.empty()) {
        const Bytes32 join_key = client_join_password_key(password, challenge.server_id);
        fields.password_proof = client_join_password_proof(join_key, digest);
    }
    return fields;
}

TestClient::Outcome TestClient::run_handshake(const Edits& edits, const std::function<bool()>& settled,
                                              int timeout_ms) {
    Outcome outcome;
    // Join acceptance counts as an end too, despite the lambda's name.
    const auto reject_or_disconnect = [&](std::size_t from) {
        for (std::size_t i = from; i < packets.size(); ++i) {
            if (packets[i].type() == kTypeReject || packets[i].type() == kTypeJoinAccepted) return true;
        }
        return disconnected;
    };
    if (!connected && !connect(timeout_ms)) {
        outcome.reject = first_reject();
        return outcome;
    }
    HelloFields hello = hello_fields();
    if (edits.hello) edits.hello(hello);
    const std::size_t before_hello = packets.size();
    send(build_hello(hello));
    wait_until(
        [&] {
            for (std::size_t i = before_hello; i < packets.size(); ++i) {
                if (packets[i].type() == kTypeDeviceChallenge) return true;
            }
            return reject_or_disconnect(before_hello);
        },
        timeout_ms);
    // The wait looked only at the type byte; a challenge of the wrong length does not parse, and
    // then no proof is sent.
    for (std::size_t i = before_hello; i < packets.size() && !outcome.challenge; ++i) {
        outcome.challenge = parse_challenge(packets[i]);
    }
    // A verdict may have arrived together with the challenge, in which case the proof is skipped.
    if (outcome.challenge && !reject_or_disconnect(before_hello)) {
        ProofFields proof = proof_fields(*outcome.challenge);
        if (edits.proof) edits.proof(proof, *outcome.challenge, *this);
        const std::size_t before_proof = packets.size();
        send(build_proof(proof));
        outcome.proof_sent = true;
        wait_until([&] { return reject_or_disconnect(before_proof) || (settled && settled()); }, timeout_ms);
    }
    // Searches from the very first packet, so a rejection received before this call is reported as
    // well.
    outcome.reject = first_reject();
    return outcome;
}

std::optional<RejectInfo> TestClient::first_reject() const {
    for (const ReceivedPacket& packet : packets) {
        if (auto reject = parse_reject(packet)) return reject;
    }
    return std::nullopt;
}

std::size_t TestClient::count_type(std::uint8_t type) const {
    std::size_t count = 0;
    for (const ReceivedPacket& packet : packets) count += packet.type() == type ? 1 : 0;
    return count;
}

}  // namespace QELMP::Test
