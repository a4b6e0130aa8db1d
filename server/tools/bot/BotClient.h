#pragma once
// One headless game client: joins a server with a name and a device key, then behaves as the
// game client does where the server expects it (movement at a steady cadence, the spawn and
// position acknowledgements, the world clock and dimension acknowledgements, custom key
// definitions, speech readiness) while its owner sends chat, client events and attacks.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BotKey.h"
#include "protocol/clientevents/ScriptValue.h"

typedef struct _ENetHost ENetHost;
typedef struct _ENetPeer ENetPeer;

namespace QELMP::Bot {

// The hello's feature level: item-stat profiles, placed doors and custom keys.
inline constexpr std::uint32_t kBotFeatureLevel = 12;
// A movement snapshot goes out this often (the server relays a snapshot older than 1 s as
// standing and streams a player out after 10 s without one).
inline constexpr std::uint64_t kMovementIntervalMs = 50;
// Walking speed in engine units (centimetres) per second, within the movement guard's allowance.
inline constexpr double kWalkSpeed = 300.0;
// One fist swing lasts this long; the next starts after it.
inline constexpr std::uint32_t kSwingDurationMs = 600;

// The server's answer to one of this bot's swings.
struct HitAnswer {
    std::uint32_t attack = 0;  // the attack's sequence number
    std::uint32_t target = 0;
    std::string result;  // "hit", "out-of-reach", "not-allowed", "no-target", "blocked", "refused"
    float damage = 0;
    float health = 0;  // the target's health after the hit
};

struct ReceivedEvent {
    std::string channel;
    std::string name;
    Server::ScriptValueList arguments;
};

// The values as one line of text: strings quoted, numbers and booleans as written, nil as nil.
std::string format_values(const Server::ScriptValueList& values);
// One event as "channel name values...".
std::string format_event(const ReceivedEvent& event);

class BotClient {
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::uint16_t port = 0;
        std::string name = "Bot";
        std::string key_file;  // empty: a fresh key for this run only
        std::string password;
        std::uint32_t feature_level = kBotFeatureLevel;
        // Each line the bot reports ("spawned ...", "event ...", "chat ..."); none when unset.
        std::function<void(const std::string&)> report;
    };

    explicit BotClient(Options options);  // throws std::runtime_error (key file, ENet)
    ~BotClient();
    BotClient(const BotClient&) = delete;
    BotClient& operator=(const BotClient&) = delete;

    // Connects and runs the admission handshake. False when it did not join: `failure()` then
    // holds the server's refusal ("refused: <reason text>") or what went wrong.
    bool join(int timeout_ms);
    // Only starts the connection; `service` carries the handshake on (for callers that service
    // many bots at once). False when no connection could be started.
    bool begin_join();
    // Sets `failure()` to what a join that has not ended in time is waiting for.
    void describe_failure();
    // Whether the join has ended: admitted, refused or disconnected.
    bool join_settled() const { return joined_ || disconnected_ || !failure_.empty(); }
    // Services the connection once, waiting up to `wait_ms` for traffic, and does what is due.
    void service(std::uint32_t wait_ms);
    // Says goodbye and waits up to `timeout_ms` for the server to close the connection.
    void leave(int timeout_ms);

    // Sends a client event with the next sequence number. False when not joined or when the
    // event does not encode (names too long, too many values, ...).
    bool send_event(const std::string& channel, const std::string& name, const Server::ScriptValueList& values);
    // A chat line (or a "/command") through the shipped chat resource.
    bool say(const std::string& line) {
        return send_event("chat", "chat:say", {Server::ScriptValue::from_string(line)});
    }
    // Walks to each point in turn (script units, metres); replaces any walk under way.
    void walk(std::vector<std::array<double, 3>> points);
    bool walking() const { return !path_.empty(); }
    // One melee swing with the fists at a player or NPC id: the swing's interaction state, then
    // the attack. Returns the attack's sequence number (0 when not joined); the server answers
    // it in `hits()`.
    std::uint32_t attack(std::uint32_t target);
    // Whether the last swing's animation has ended, as a game client waits for it before the next.
    bool ready_to_swing() const;
    // The server's answer to the attack `sequence`, once it came.
    const HitAnswer* hit_answer(std::uint32_t sequence) const;

    bool joined() const { return joined_; }
    bool disconnected() const { return disconnected_; }
    const std::string& failure() const { return failure_; }
    std::uint32_t player_id() const { return player_id_; }
    std::string serial() const { return key_.serial(); }
    const std::string& name() const { return options_.name; }
    // Position in script units and yaw in degrees.
    std::array<double, 4> position() const { return {x_ / 100.0, y_ / 100.0, z_ / 100.0, yaw_}; }
    // Position commands acknowledged so far.
    std::uint32_t acknowledged_commands() const { return acknowledged_; }

    // Every client event received, in order.
    const std::vector<ReceivedEvent>& events() const { return events_; }

private:
    void handle_packet(std::uint8_t channel, const std::uint8_t* data, std::size_t length);
    void handle_event(const ReceivedEvent& event);
    void send_raw(const std::uint8_t* data, std::size_t length, std::uint8_t channel, bool reliable);
    void send_movement(std::uint64_t now);
    void step_walk(double seconds);
    void report(const std::string& line) const;

    Options options_;
    DeviceKey key_;
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    bool connected_ = false;
    bool disconnected_ = false;
    bool joined_ = false;
    bool proof_sent_ = false;
    std::string failure_;
    std::uint32_t player_id_ = 0;
    std::uint32_t movement_sequence_ = 0;
    std::uint32_t event_sequence_ = 0;
    std::uint32_t attack_sequence_ = 0;
    bool fists_reported_ = false;
    std::uint16_t http_port_ = 0;  // the resource HTTP server's, from the catalog announcement
    std::uint64_t last_swing_ms_ = 0;
    std::uint32_t acknowledged_ = 0;
    std::uint64_t last_movement_ms_ = 0;
    double x_ = 0, y_ = 0, z_ = 0, yaw_ = 0;
    double vx_ = 0, vy_ = 0;
    std::vector<std::array<double, 3>> path_;  // engine units
    std::vector<ReceivedEvent> events_;
    std::vector<HitAnswer> hits_;
};

}  // namespace QELMP::Bot
