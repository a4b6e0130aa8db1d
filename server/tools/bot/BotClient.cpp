/*
 * Plays a game client without a game: it joins a server over ENet, proves its device key, walks,
 * swings and answers the server's requests, and reports what happens as text lines. service()
 * drives it all: it passes packets to handle_packet, which hands script events to handle_event,
 * and then sends the movement that is due. join() and leave() are loops around service(), and
 * after a join the caller has to keep calling it. joined_ and disconnected_ decide what may be
 * sent. State is shared without locks, so all calls belong on one thread.
 */
#include "BotClient.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <enet/enet.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "protocol/clientevents/ClientEvent.h"
#include "protocol/packets/Packets.h"

namespace QELMP::Bot {
namespace {

using Server::ScriptValue;
using Server::ScriptValueList;

constexpr std::size_t kChannelCount = Net::kGameChannelCount;
constexpr std::uint8_t kMovementModeWalk = 1;
// Taking a minute count modulo this keeps it within 0 to 1439.
constexpr std::uint32_t kMinutesPerDay = 1440;
constexpr std::uint8_t kSwingKind = 3;   // the interaction kind of a melee swing
constexpr std::uint8_t kSwingState = 3;  // its first state

// Codes without a case of their own, such as 0 and 5, read as refused. The names are string
// literals, so a caller may keep the pointer.
const char* hit_result_name(std::uint8_t result) {
    switch (result) {
        case 1: return "hit";
        case 2: return "out-of-reach";
        case 3: return "not-allowed";
        case 4: return "no-target";
        case 6: return "blocked";
        default: return "refused";
    }
}

// The steady clock doesn't jump when the system time is changed, so differences and deadlines stay
// right. Its starting point is arbitrary, so a value is no time of day.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void ensure_enet() {
    // The static makes the start run once per process, however many bots are created. If it
    // throws, the static stays uninitialised and the next call tries again.
    static const bool ready = [] {
        if (enet_initialize() != 0) throw std::runtime_error("the network library did not start");
        return true;
    }();
    (void)ready;
}

// Reads a fixed-width text field up to its first zero byte. A field filled to the end has no zero,
// and the bound N then stops the scan.
template <std::size_t N>
std::string text_of(std::span<const std::uint8_t, N> field) {
    std::size_t length = 0;
    while (length < N && field[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(field.data()), length);
}

// Removes spaces but no tabs or other white space. For "  Bob " the first kept index is 2 and the
// last is 4, so 3 characters are taken; a text of spaces alone gives an empty one.
std::string trim_spaces(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Anything that isn't a number becomes NaN, so one isfinite check at the caller catches wrong
// types and infinite values together.
double number_of(const ScriptValue& value) {
    if (const auto* i = value.if_integer()) return static_cast<double>(*i);
    if (const auto* d = value.if_double()) return *d;
    return NAN;
}

}  // namespace

std::string format_values(const ScriptValueList& values) {
    std::string out;
    for (const ScriptValue& value : values) {
        // Testing out for being empty works as a separator rule because every value adds at least
        // one character; even an empty string adds its two quotes.
        if (!out.empty()) out += ' ';
        if (value.is_nil()) {
            out += "nil";
        } else if (const bool* b = value.if_boolean()) {
            out += *b ? "true" : "false";
        } else if (const auto* i = value.if_integer()) {
            out += std::to_string(*i);
        } else if (const double* d = value.if_double()) {
            char buffer[64];
            // 17 significant digits are enough to read the same double back, so 0.1 appears as
            // 0.10000000000000001. A whole double such as 2.0 prints as 2, like an integer.
            std::snprintf(buffer, sizeof buffer, "%.17g", *d);
            out += buffer;
        } else {
            // The JSON form quotes the text and escapes line breaks, which keeps the output on one
            // line. The replace handler swaps invalid UTF-8 for a substitute character, where the
            // default would throw.
            out += nlohmann::json(value.as_string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    return out;
}

std::string format_event(const ReceivedEvent& event) {
    std::string line = event.channel + " " + event.name;
    if (!event.arguments.empty()) line += " " + format_values(event.arguments);
    return line;
}

// key_ reads options_ and not the parameter, which has been moved from by then. This relies on
// options_ being declared before key_ in the class.
BotClient::BotClient(Options options)
    : options_(std::move(options)),
      key_(options_.key_file.empty() ? DeviceKey() : DeviceKey::load_or_create(options_.key_file)) {
    ensure_enet();
    // No address means a host that accepts no connections; it has room for one peer, and the zeros
    // leave the bandwidth unlimited.
    host_ = enet_host_create(nullptr, 1, kChannelCount, 0, 0);
    if (host_ == nullptr) throw std::runtime_error("no client socket could be opened");
}

// This frees the socket without telling the server; call leave() first for an orderly goodbye.
BotClient::~BotClient() {
    if (host_ != nullptr) enet_host_destroy(host_);
}

void BotClient::report(const std::string& line) const {
    if (options_.report) options_.report(line);
}

// Only starts the connection and returns at once. The handshake goes on in service(), which sees
// the connect event. On failure peer_ stays null, so a later join() tries again.
bool BotClient::begin_join() {
    ENetAddress address{};
    if (enet_address_set_host(&address, options_.host.c_str()) != 0) {
        failure_ = "unknown host " + options_.host;
        return false;
    }
    address.port = options_.port;
    peer_ = enet_host_connect(host_, &address, kChannelCount, 0);
    if (peer_ == nullptr) {
        failure_ = "no connection could be started";
        return false;
    }
    return true;
}

// Continues a connection that begin_join has already started, or starts one. It pumps in slices of
// up to 5 ms until the server admits the bot, the connection ends or the time runs out. A refusal
// packet alone doesn't end the loop.
bool BotClient::join(int timeout_ms) {
    if (peer_ == nullptr && !begin_join()) return false;
    const std::uint64_t deadline = now_ms() + static_cast<std::uint64_t>(timeout_ms);
    while (!joined_ && !disconnected_ && now_ms() < deadline) service(5);
    if (joined_) return true;
    // A refusal from the server has already filled failure_, and its text says more than the
    // general description.
    if (failure_.empty()) describe_failure();
    return false;
}

void BotClient::describe_failure() {
    {
        // Names the furthest stage reached: no connection at all, then a proof left unanswered,
        // and otherwise a connection on which no challenge came.
        failure_ = !connected_   ? "no answer from " + options_.host + ":" + std::to_string(options_.port)
                   : proof_sent_ ? "the server did not admit the bot in time"
                                 : "the server sent no device challenge";
    }
}

// Waits up to wait_ms for the first event, then takes the ones already queued without waiting.
// Movement comes last, so it starts from any position the server has just set. An error from ENet
// is negative and skips the loop like an empty queue.
void BotClient::service(std::uint32_t wait_ms) {
    ENetEvent event;
    int got = enet_host_service(host_, &event, wait_ms);
    while (got > 0) {
        switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT: {
                connected_ = true;
                Net::ClientHelloPacket hello;
                hello.set(Net::ClientHelloPacket::client_feature_level, options_.feature_level);
                const std::string serial = key_.serial();
                auto serial_field = hello.span(Net::ClientHelloPacket::client_serial);
                // At most one byte less than the field is copied, so a long text is cut and the
                // last byte is left for the terminator. The same goes for the name.
                std::memcpy(serial_field.data(), serial.data(), std::min(serial.size(), serial_field.size() - 1));
                auto name_field = hello.span(Net::ClientHelloPacket::player_name);
                // The name goes out with its outer spaces, while the proof later signs it without
                // them.
                std::memcpy(name_field.data(), options_.name.data(),
                            std::min(options_.name.size(), name_field.size() - 1));
                auto key_field = hello.span(Net::ClientHelloPacket::device_public_key);
                // Copies the whole width of the field, so the public key must have at least that
                // many bytes.
                std::memcpy(key_field.data(), key_.public_key().data(), key_field.size());
                hello.set(Net::ClientHelloPacket::key_format, 1);
                send_raw(hello.data(), hello.size(), Net::kChannelReliable, true);
                break;
            }
            case ENET_EVENT_TYPE_RECEIVE:
                // The data belongs to the ENet packet, which is destroyed right after this, so the
                // handlers must copy whatever they keep.
                handle_packet(event.channelID, event.packet->data, event.packet->dataLength);
                enet_packet_destroy(event.packet);
                break;
            case ENET_EVENT_TYPE_DISCONNECT:
                // Reported only for a bot that was in the game; a connection lost before that
                // shows as join() returning false.
                if (!disconnected_ && joined_) report("disconnected");
                disconnected_ = true;
                joined_ = false;
                break;
            default: break;
        }
        got = enet_host_check_events(host_, &event);
    }
    if (!joined_ || disconnected_) return;
    const std::uint64_t now = now_ms();
    // Sends at most one snapshot per interval, however often service() is called. A bot without a
    // path sends them too.
    if (now - last_movement_ms_ >= kMovementIntervalMs) {
        const double seconds = last_movement_ms_ == 0 ? 0.0 : static_cast<double>(now - last_movement_ms_) / 1000.0;
        // The cap prevents a leap after a pause: when 2 seconds have passed, the bot still walks
        // only a quarter of a second's distance.
        step_walk(std::min(seconds, 0.25));
        send_movement(now);
    }
}

void BotClient::leave(int timeout_ms) {
    if (peer_ == nullptr || disconnected_) return;
    enet_peer_disconnect(peer_, 0);
    enet_host_flush(host_);
    // Cleared before the loop, so service() sends no more movement and reports no disconnection
    // that the caller asked for.
    joined_ = false;
    const std::uint64_t deadline = now_ms() + static_cast<std::uint64_t>(timeout_ms);
    while (!disconnected_ && now_ms() < deadline) service(5);
    // Without an answer in time the peer is dropped locally, and the server is not told again.
    if (!disconnected_) enet_peer_reset(peer_);
    // Makes a second leave() return at once. Nothing here sets the flag back, so one object serves
    // one connection.
    disconnected_ = true;
}

// ENet copies the bytes, so callers may pass records from their stack. A failure is silent: no
// caller learns that a message wasn't queued.
void BotClient::send_raw(const std::uint8_t* data, std::size_t length, std::uint8_t channel, bool reliable) {
    if (peer_ == nullptr) return;
    ENetPacket* packet = enet_packet_create(data, length, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (packet == nullptr) return;
    // ENet takes over the packet only when the send succeeds; after a failure it still belongs to
    // this code and would leak.
    if (enet_peer_send(peer_, channel, packet) != 0) enet_packet_destroy(packet);
    // Puts the packet on the wire now, without waiting for the next service() call.
    enet_host_flush(host_);
}

// Returns false when the bot isn't in the game or the event can't be encoded. True means it was
// passed on for sending, not that the server has received it.
bool BotClient::send_event(const std::string& channel, const std::string& name, const ScriptValueList& values) {
    if (!joined_) return false;
    Net::ClientEvent event;
    // The next number is only tried here and taken after the encoding succeeds, so a failed event
    // leaves no gap in the sequence.
    event.sequence = event_sequence_ + 1;
    event.channel = channel;
    event.event_name = name;
    event.arguments = values;
    std::vector<std::uint8_t> bytes;
    if (!Net::encode_event_arguments(event, bytes)) return false;
    // One counter for every event this bot sends: the script events and the speech readiness
    // reports share the server's check, and the other built-in channels do not look at it.
    ++event_sequence_;
    send_raw(bytes.data(), bytes.size(), Net::kChannelReliable, true);
    return true;
}

// Replaces whatever is left of the old path. Points are scaled by 100 to the units of the
// position, so 1.5 becomes 150. An empty list stops the bot, without an arrived line.
void BotClient::walk(std::vector<std::array<double, 3>> points) {
    path_.clear();
    for (const auto& point : points) path_.push_back({point[0] * 100.0, point[1] * 100.0, point[2] * 100.0});
}

// Zero stands for no swing yet. attack() doesn't check this itself, so the pace is up to the
// caller.
bool BotClient::ready_to_swing() const { return last_swing_ms_ == 0 || now_ms() - last_swing_ms_ >= kSwingDurationMs; }

// Null until the server has answered that attack. The pointer leads into hits_, which grows during
// service(), so don't keep it across that call.
const HitAnswer* BotClient::hit_answer(std::uint32_t sequence) const {
    for (const HitAnswer& hit : hits_)
        if (hit.attack == sequence) return &hit;
    return nullptr;
}

// Returns the number to pass to hit_answer, or 0 when the bot isn't in the game. Equipment, swing
// and attack go over the same reliable channel, so ENet delivers them in this order.
std::uint32_t BotClient::attack(std::uint32_t target) {
    if (!joined_) return 0;
    if (!fists_reported_) {
        // The hands are the weapon: no item held.
        Net::EquipmentStatePacket equipment;
        equipment.set(Net::EquipmentStatePacket::player_id, player_id_);
        equipment.set(Net::EquipmentStatePacket::sequence, 1);
        send_raw(equipment.data(), equipment.size(), Net::kChannelReliable, true);
        // The hands don't change afterwards, so one report with sequence 1 is enough for the whole
        // session.
        fists_reported_ = true;
    }
    ++attack_sequence_;
    last_swing_ms_ = now_ms();
    // The swing the attack belongs to, as the game client reports it when the animation starts.
    Net::InteractionStatePacket swing;
    swing.set(Net::InteractionStatePacket::player_id, player_id_);
    swing.set(Net::InteractionStatePacket::sequence, attack_sequence_);
    swing.set(Net::InteractionStatePacket::duration_ms, kSwingDurationMs);
    swing.set(Net::InteractionStatePacket::kind, kSwingKind);
    swing.set(Net::InteractionStatePacket::state, kSwingState);
    send_raw(swing.data(), swing.size(), Net::kChannelReliable, true);
    Net::MeleeAttackPacket packet;
    packet.set(Net::MeleeAttackPacket::attacker_id, player_id_);
    packet.set(Net::MeleeAttackPacket::target_id, target);
    packet.set(Net::MeleeAttackPacket::attack_sequence, attack_sequence_);
    // Carries the same number as the swing packet just sent, which ties the attack to that swing.
    packet.set(Net::MeleeAttackPacket::swing_sequence, attack_sequence_);
    send_raw(packet.data(), packet.size(), Net::kChannelReliable, true);
    return attack_sequence_;
}

// Spends the distance for this time along the path, over several points if it reaches that far.
// With 30 units to spend and points 10 and then 50 further on, it reaches the first and covers 20
// / 50 = 0.4 of the next section.
void BotClient::step_walk(double seconds) {
    // Stays zero unless the step ends part way along a section, so a bot without a path reports
    // that it stands still.
    vx_ = vy_ = 0;
    double budget = kWalkSpeed * seconds;
    while (!path_.empty() && budget > 0) {
        const auto& target = path_.front();
        const double dx = target[0] - x_, dy = target[1] - y_, dz = target[2] - z_;
        const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        // On top of the point there is no direction to turn to, so the old yaw is kept. The angle
        // is in degrees: straight along positive y gives 90.
        if (distance > 0.001) yaw_ = std::atan2(dy, dx) * 180.0 / M_PI;
        if (distance <= budget) {
            // Takes the point's own coordinates, so no rounding error builds up from one section
            // to the next.
            x_ = target[0];
            y_ = target[1];
            z_ = target[2];
            budget -= distance;
            // target refers to this element and must not be used after the erase.
            path_.erase(path_.begin());
            if (path_.empty()) {
                char line[128];
                std::snprintf(line, sizeof line, "arrived %.2f %.2f %.2f", x_ / 100.0, y_ / 100.0, z_ / 100.0);
                report(line);
            }
            continue;
        }
        // The distance is greater than the budget here, and the budget is above zero, so the
        // division is sound and the share stays below 1.
        const double share = budget / distance;
        x_ += dx * share;
        y_ += dy * share;
        z_ += dz * share;
        if (seconds > 0) {
            vx_ = dx * share / seconds;
            vy_ = dy * share / seconds;
        }
        budget = 0;
    }
}

// Recording the time here makes the interval count from every snapshot, including the one sent at
// the join. They go unreliably, as the next one replaces a lost one.
void BotClient::send_movement(std::uint64_t now) {
    last_movement_ms_ = now;
    Net::PlayerMovementPacket packet;
    packet.set(Net::PlayerMovementPacket::player_id, player_id_);
    // The acknowledgements to the server quote this counter as the last snapshot sent.
    packet.set(Net::PlayerMovementPacket::sequence, ++movement_sequence_);
    packet.set(Net::PlayerMovementPacket::time_ms, now);
    packet.set(Net::PlayerMovementPacket::position,
               {static_cast<float>(x_), static_cast<float>(y_), static_cast<float>(z_)});
    packet.set(Net::PlayerMovementPacket::rotation, {0.0f, static_cast<float>(yaw_), 0.0f});
    packet.set(Net::PlayerMovementPacket::velocity, {static_cast<float>(vx_), static_cast<float>(vy_), 0.0f});
    packet.set(Net::PlayerMovementPacket::speed, static_cast<float>(std::sqrt(vx_ * vx_ + vy_ * vy_)));
    packet.set(Net::PlayerMovementPacket::movement_mode, kMovementModeWalk);
    send_raw(packet.data(), packet.size(), Net::kChannelUnreliable, false);
}

// The packet type alone decides what happens; the channel is not looked at. Records of fixed size
// must have exactly their own length before they are read, and unknown types are dropped without a
// report.
void BotClient::handle_packet(std::uint8_t channel, const std::uint8_t* data, std::size_t length) {
    (void)channel;
    if (length < Net::kPacketHeaderSize) return;
    const Net::PacketHeader header = Net::PacketHeader::read(data);
    if (header.magic != Net::kPacketMagic) return;
    const std::span<const std::uint8_t> bytes(data, length);
    switch (header.type) {
        case Net::DeviceChallengePacket::kType: {
            // One proof per connection: a repeated challenge is ignored.
            if (length != Net::DeviceChallengePacket::kLength || proof_sent_) return;
            const auto challenge = Net::record_from<Net::DeviceChallengePacket>(bytes);
            const std::uint64_t nonce = challenge.get(Net::DeviceChallengePacket::nonce);
            const std::string server_id = text_of(challenge.span(Net::DeviceChallengePacket::server_id));
            Bytes32 value{};
            const auto field = challenge.span(Net::DeviceChallengePacket::challenge);
            std::copy(field.begin(), field.end(), value.begin());
            // The name is signed as the server will accept it: spaces trimmed at both ends.
            const Bytes32 digest = proof_digest(Net::kProtocolVersion, nonce, value, key_.public_key(), key_.serial(),
                                                server_id, trim_spaces(options_.name));
            Net::DeviceProofPacket proof;
            proof.set(Net::DeviceProofPacket::nonce, nonce);
            const Bytes64 signature = key_.sign_digest(digest);
            auto signature_field = proof.span(Net::DeviceProofPacket::signature);
            std::copy(signature.begin(), signature.end(), signature_field.begin());
            // The lowest flag bit asks for the password: flags of 3 do, flags of 2 don't. What
            // goes out is a proof computed from the password, the server id and this digest, not
            // the password itself.
            if ((challenge.get(Net::DeviceChallengePacket::flags) & 1) != 0) {
                const Bytes32 password = join_password_proof(options_.password, server_id, digest);
                auto password_field = proof.span(Net::DeviceProofPacket::password_proof);
                std::copy(password.begin(), password.end(), password_field.begin());
            }
            send_raw(proof.data(), proof.size(), Net::kChannelReliable, true);
            proof_sent_ = true;
            return;
        }
        case Net::JoinAcceptedPacket::kType: {
            if (length != Net::JoinAcceptedPacket::kLength) return;
            const auto accepted = Net::record_from<Net::JoinAcceptedPacket>(bytes);
            // Has to be set before the snapshot below, which carries the id.
            player_id_ = accepted.get(Net::JoinAcceptedPacket::player_id);
            joined_ = true;
            report("joined id=" + std::to_string(player_id_) + " serial=" + key_.serial());
            // The first snapshot at once: the server sends a queued spawn only after one.
            send_movement(now_ms());
            return;
        }
        case Net::RejectPacket::kType: {
            if (length != Net::RejectPacket::kLength) return;
            const auto reject = Net::record_from<Net::RejectPacket>(bytes);
            const std::string message = text_of(reject.span(Net::RejectPacket::message));
            // Kept for join() to hand on. A bot already in the game has no join() waiting, so the
            // message is reported as well.
            failure_ = "refused: " + message;
            if (joined_) report("removed: " + message);
            return;
        }
        case Net::CombatHitPacket::kType: {
            if (length != Net::CombatHitPacket::kLength || !joined_) return;
            const auto hit = Net::record_from<Net::CombatHitPacket>(bytes);
            const std::uint32_t attacker = hit.get(Net::CombatHitPacket::attacker_id);
            const std::uint32_t target = hit.get(Net::CombatHitPacket::target_id);
            // Fights between other players are of no interest here.
            if (attacker != player_id_ && target != player_id_) return;
            // Only the bot's own attacks are stored for hit_answer; a blow it receives is just
            // reported, as struck.
            if (attacker == player_id_) {
                hits_.push_back({hit.get(Net::CombatHitPacket::attack_sequence), target,
                                 hit_result_name(hit.get(Net::CombatHitPacket::result)),
                                 hit.get(Net::CombatHitPacket::damage), hit.get(Net::CombatHitPacket::health)});
            }
            char line[200];
            std::snprintf(line, sizeof line, "%s attacker=%u target=%u result=%s damage=%.1f health=%.1f",
                          attacker == player_id_ ? "hit" : "struck", attacker, target,
                          hit_result_name(hit.get(Net::CombatHitPacket::result)),
                          static_cast<double>(hit.get(Net::CombatHitPacket::damage)),
                          static_cast<double>(hit.get(Net::CombatHitPacket::health)));
            report(line);
            return;
        }
        case Net::ResourceCatalogAnnouncePacket::kType: {
            if (length != Net::ResourceCatalogAnnouncePacket::kLength) return;
            // Stays ready for the speech download, which needs the port and fails without it.
            http_port_ = Net::record_from<Net::ResourceCatalogAnnouncePacket>(bytes).get(
                Net::ResourceCatalogAnnouncePacket::http_port);
            return;
        }
        case Net::WorldEnvironmentPacket::kType: {
            if (length != Net::WorldEnvironmentPacket::kLength || !joined_) return;
            const auto world = Net::record_from<Net::WorldEnvironmentPacket>(bytes);
            Net::WorldEnvironmentAckPacket ack;
            ack.set(Net::WorldEnvironmentAckPacket::player_id, player_id_);
            ack.set(Net::WorldEnvironmentAckPacket::revision, world.get(Net::WorldEnvironmentPacket::revision));
            ack.set(Net::WorldEnvironmentAckPacket::client_stamp, now_ms());
            // The ack repeats the values received, with the minute brought into one day: 1500
            // becomes 60.
            ack.set(Net::WorldEnvironmentAckPacket::weather_id, world.get(Net::WorldEnvironmentPacket::weather_id));
            ack.set(Net::WorldEnvironmentAckPacket::minute_of_day,
                    static_cast<std::uint16_t>(world.get(Net::WorldEnvironmentPacket::minute_of_day) % kMinutesPerDay));
            send_raw(ack.data(), ack.size(), Net::kChannelReliable, true);
            return;
        }
        case Net::kClientEventPacketType: {
            Net::ClientEvent decoded;
            if (!Net::decode_client_event_packet(data, length, decoded)) return;
            ReceivedEvent event{decoded.channel, decoded.event_name, decoded.arguments};
            events_.push_back(event);
            // The reference into events_ stays valid because handle_event adds nothing to that
            // list.
            handle_event(events_.back());
            return;
        }
        default: return;
    }
}

// The first matching branch answers and returns, so an event is handled once. One that fits no
// branch, or has arguments of the wrong kind, falls through to the general report at the end.
void BotClient::handle_event(const ReceivedEvent& event) {
    const ScriptValueList& a = event.arguments;
    if (event.name == "qel:playerControl:v1" && a.size() == 6 && a[0].is_string() && a[1].is_integer()) {
        const double x = number_of(a[2]), y = number_of(a[3]), z = number_of(a[4]), yaw = number_of(a[5]);
        // A position that can't be used is neither applied nor acknowledged.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(yaw)) return;
        Net::PositionControlAckPacket ack;
        ack.set(Net::PositionControlAckPacket::command_id, static_cast<std::uint32_t>(a[1].as_integer()));
        // The last snapshot sent from the old position; those that follow have higher numbers and
        // start from the new one.
        ack.set(Net::PositionControlAckPacket::sequence, movement_sequence_);
        ack.set(Net::PositionControlAckPacket::x, static_cast<float>(x));
        ack.set(Net::PositionControlAckPacket::y, static_cast<float>(y));
        ack.set(Net::PositionControlAckPacket::z, static_cast<float>(z));
        ack.set(Net::PositionControlAckPacket::yaw, static_cast<float>(yaw));
        send_raw(ack.data(), ack.size(), Net::kChannelReliable, true);
        x_ = x;
        y_ = y;
        z_ = z;
        yaw_ = yaw;
        // The remaining points belonged to the walk from the old place, and keeping them would
        // lead the bot straight off again.
        path_.clear();
        ++acknowledged_;
        char line[160];
        std::snprintf(line, sizeof line, "%s %.2f %.2f %.2f %.0f", a[0].as_string() == "spawn" ? "spawned" : "moved",
                      x / 100.0, y / 100.0, z / 100.0, yaw);
        report(line);
        return;
    }
    // The native features the server offers at the join: a game client answers each with its
    // ready report (the newest version it speaks), and the server then sends it their states.
    static const std::pair<const char*, const char*> kNativeReady[] = {
        {"qel:look:offer:v1", "qel:look:ready:v1"},
        {"qel:climb:offer:v2", "qel:climb:ready:v2"},
        {"qel:acrobatics:offer:v1", "qel:acrobatics:ready:v1"},
        {"qel:mountSync:offer:v2", "qel:mountSync:ready:v2"},
    };
    // The answer goes back on the channel the offer came from. An offer in another version matches
    // no entry and ends up in the general report.
    for (const auto& [offer, ready] : kNativeReady) {
        if (event.name == offer) {
            send_event(event.channel, ready, {});
            return;
        }
    }
    if (event.channel == "__qel_dimensions" && event.name == "barrier" && a.size() == 2 && a[0].is_integer()) {
        // Returns the barrier's own number together with that of the last snapshot sent before the
        // answer.
        send_event("__qel_dimensions", "ack",
                   {a[0], ScriptValue::from_integer(static_cast<std::int64_t>(movement_sequence_))});
        return;
    }
    if (event.name == "qel:customKeys:definition:v1" && a.size() == 1 && a[0].is_string()) {
        // With exceptions turned off, broken JSON gives a discarded value, which is no object and
        // so ends at the next check.
        const nlohmann::json document = nlohmann::json::parse(a[0].as_string(), nullptr, false);
        if (!document.is_object() || !document.contains("owner") || !document.contains("id")) return;
        // The item name is put together from owner and id: shop and open give ck:shop:open. A
        // missing epoch or revision counts as 0.
        const nlohmann::json ready = {{"epoch", document.value("epoch", 0)},
                                      {"item", "ck:" + document.value("owner", std::string()) + ":" +
                                                   document.value("id", std::string())},
                                      {"ok", true},
                                      {"revision", document.value("revision", 0)}};
        send_event("qel_custom_keys", "qel:customKeys:ready:v1", {ScriptValue::from_string(ready.dump())});
        return;
    }
    if (event.channel == "__qelmp_tts" && event.name == "qel:tts:state:v1" && a.size() == 2 && a[0].is_string()) {
        const nlohmann::json message = nlohmann::json::parse(a[0].as_string(), nullptr, false);
        // Other operations need no answer from the bot and are passed over without a report.
        if (!message.is_object() || message.value("op", std::string()) != "prepare") return;
        const std::uint64_t id = message.value("id", std::uint64_t{0});
        if (id == 0) return;
        // The audio comes from the resource HTTP server with the playback's token; the bot plays
        // nothing, so it is ready once it holds the bytes.
        const std::string sha256 = message.value("sha256", std::string());
        const std::string token = message.value("token", std::string());
        // Empty means success; both the ready flag and the report below are derived from it.
        std::string problem;
        if (http_port_ == 0) {
            problem = "no resource HTTP server was announced";
        } else {
            httplib::Client http(options_.host, http_port_);
            // The download blocks the calling thread, so no packets are handled and no movement is
            // sent until it ends. These timeouts, in seconds, bound the connection and each wait
            // for data.
            http.set_connection_timeout(5);
            http.set_read_timeout(10);
            // The checks below go from the outside in: no reply at all, a status other than 200,
            // then a body whose length differs from the announced one. Without an announced
            // length, 0 is expected.
            const auto reply = http.Get("/v1/tts/" + sha256 + ".ogg", {{"Authorization", "Bearer " + token}});
            if (!reply) {
                problem = "the download failed";
            } else if (reply->status != 200) {
                problem = "the download got HTTP " + std::to_string(reply->status);
            } else if (reply->body.size() != message.value("bytes", std::uint64_t{0})) {
                problem = "the download has " + std::to_string(reply->body.size()) + " bytes";
            }
        }
        // A failure is answered too, with false, so the server hears about this id in either case.
        send_event("__qelmp_tts", "qel:tts:ready:v1",
                   {ScriptValue::from_integer(static_cast<std::int64_t>(id)), ScriptValue::from_bool(problem.empty())});
        report("speech " + std::to_string(id) + (problem.empty() ? " ready" : " not ready: " + problem));
        return;
    }
    // Only the text in the first argument is reported. Chat output that doesn't start with a text
    // goes to the general line below.
    if (event.channel == "chat" && event.name == "qel:chatOutput" && !a.empty() && a[0].is_string()) {
        report("chat " + a[0].as_string());
        return;
    }
    report("event " + format_event(event));
}

}  // namespace QELMP::Bot
