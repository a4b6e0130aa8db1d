#pragma once
// Client events (type 18) of joined players: each packet is counted in the player's client
// event window, decoded, and either served on one of the server's own channels or handed to the
// scripts. An event on a built-in channel never reaches a script, whether or not it is usable.
// Every refusal (decode, conditions, windows, sequences) drops the event without an answer and
// without counting it as an invalid packet; only the script events refused for rate are logged,
// once per run of refusals (the client asked for more than its rate, and it is not told).
//
// The features behind the built-in channels plug in as receivers; a receiver that is not
// installed means its feature is absent, and the channel's events are checked, counted and
// dropped. The dimension acknowledgement needs only the session and is served here.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/clientevents/ClientEvent.h"
#include "protocol/clientevents/ScriptValue.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class PacketHandlerTable;
struct PacketContext;

// Built-in channels and their events.
inline constexpr std::string_view kPresenceChannel = "qel_discord";
inline constexpr std::string_view kPresenceReportEvent = "report:v1";
inline constexpr std::string_view kDimensionsChannel = "__qel_dimensions";
inline constexpr std::string_view kDimensionAckEvent = "ack";
inline constexpr std::string_view kTrinketsChannel = "qel_trinkets";
inline constexpr std::string_view kTrinketObserveEvent = "qel:trinkets:observe:v1";
inline constexpr std::string_view kCustomKeysChannel = "qel_custom_keys";
inline constexpr std::string_view kCustomKeyReadyEvent = "qel:customKeys:ready:v1";
inline constexpr std::string_view kItemStatsChannel = "qel_item_stats";
inline constexpr std::string_view kItemStatsReportEvent = "qel:itemTypeStats:report:v1";
inline constexpr std::string_view kTtsChannel = "__qelmp_tts";
inline constexpr std::string_view kTtsReadyEvent = "qel:tts:ready:v1";
inline constexpr std::string_view kLookChannel = "qel_look_native";
inline constexpr std::string_view kClimbChannel = "qel_climb_native";
inline constexpr std::string_view kAcrobaticsChannel = "qel_acrobatics_native";
inline constexpr std::string_view kMountChannel = "qel_mount_native";
inline constexpr std::string_view kInternalChannel = "__qelmp_internal";
inline constexpr std::string_view kWeaponReportEvent = "weaponReport:v1";

// Windows and their ceilings.
inline constexpr std::uint64_t kClientEventWindowMs = 1000;
inline constexpr std::uint32_t kScriptEventsPerWindow = 30;     // generic events and weapon reports
inline constexpr std::uint32_t kBuiltinReportsPerWindow = 128;  // presence and speech readiness
inline constexpr std::uint32_t kFeatureReportsPerWindow = 16;   // trinket and item stats reports

// Script events are counted by the client's pacing (a token bucket, `EventBudget`): on average
// kScriptEventsPerWindow per window, with a burst that covers the longest ENet can hold a
// client's events back behind a lost packet and still keep the client: its default peer time-out
// of 30 s, at the full rate. A client at or under the rate loses no event on any link that keeps
// it connected; one that floods gets the burst once, then the rate.
inline constexpr std::uint64_t kLongestHeldMs = 30000;
inline constexpr std::uint32_t kScriptEventBurst =
    static_cast<std::uint32_t>(kScriptEventsPerWindow * kLongestHeldMs / kClientEventWindowMs);
inline constexpr EventRate kScriptEventRate{kScriptEventsPerWindow, kClientEventWindowMs, kScriptEventBurst};
// A run of refusals is reported once it has been quiet for a window, or after this long.
inline constexpr std::uint64_t kRefusalReportMaxMs = 10000;

// Logs the player's refused script events once their run has ended (or has lasted
// kRefusalReportMaxMs), then starts a new count. Called by the per-session upkeep.
void report_refused_events(PlayerSession& session, std::uint64_t now_ms);

// A native feature event that passed its channel's checks.
struct BuiltinClientEvent {
    PlayerSession& session;
    const Net::ClientEvent& event;
    std::uint8_t enet_channel;
    std::uint64_t now_ms;
};
using BuiltinEventReceiver = std::function<void(const BuiltinClientEvent&)>;

// A report whose single text argument the feature parses (JSON; see protocol/clientevents/ClientJson.h).
using TextReportReceiver = std::function<void(PlayerSession& session, const std::string& text, std::uint64_t now_ms)>;

// The hand-over of every event on any other channel: ResourceManager::dispatch_client_event with
// the sender's player id, the channel as the resource name, the event name and the arguments.
using ClientEventDispatch = std::function<bool(std::uint32_t player_id, const std::string& resource_name,
                                               const std::string& event_name, ScriptValueList arguments)>;

struct ClientEventReceivers {
    ClientEventDispatch dispatch_client_event;
    // "qel_discord" "report:v1": record_presence_report (player id, status text, revision >= 0, now).
    std::function<void(std::uint32_t player_id, const std::string& status, std::int64_t revision, std::uint64_t now_ms)>
        presence_report;
    // "qel_trinkets" "qel:trinkets:observe:v1": a report within the window's ceiling.
    TextReportReceiver trinket_report;
    // "qel_custom_keys" "qel:customKeys:ready:v1": the definition acknowledgement text.
    TextReportReceiver custom_key_ack;
    // "qel_item_stats" "qel:itemTypeStats:report:v1": a report within the window's ceiling.
    TextReportReceiver item_stats_report;
    // "__qelmp_tts" "qel:tts:ready:v1": TtsService::report_client_ready (player id, playback
    // number >= 1, ready). Install it only while the text-to-speech service exists.
    std::function<void(std::uint32_t player_id, std::int64_t playback, bool ready)> tts_client_ready;
    // Native features: "qel:look:ready:v1" (no arguments, channel 1) or "qel:look:observe:v1"
    // (channel 0); climb ready v1 and v2 (no arguments) or observe v1 and v2; acrobatics ready v1
    // (no arguments) or observe v1; mount ready v2 (no arguments), end v2 (one integer) or
    // observe v2. The receiver tells the events apart by name.
    BuiltinEventReceiver look;
    BuiltinEventReceiver climb;
    BuiltinEventReceiver acrobatics;
    BuiltinEventReceiver mount;
    // "__qelmp_internal" "weaponReport:v1": the weapon readback (six arguments, a sequence newer
    // than the session's last weapon report, already counted in the window).
    BuiltinEventReceiver weapon_report;
    // A script event or weapon report refused for rate (counted in the session's budget, logged by
    // the per-session upkeep once the run has ended).
    std::function<void(PlayerSession& session)> script_event_refused;
};

class ClientEventChannels {
public:
    explicit ClientEventChannels(ClientEventReceivers receivers = {});

    ClientEventReceivers& receivers() { return receivers_; }

    // Makes handle() the receive path's handler of type 18; this object must outlive the path.
    void install(PacketHandlerTable& path);

    // One type 18 packet of a joined session as the receive path hands it on.
    void handle(const PacketContext& context);
    // The same from its parts: the ENet channel it arrived on, now, and the packet bytes.
    void handle(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                std::span<const std::uint8_t> bytes);

private:
    void route(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms, Net::ClientEvent& event);
    void presence(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                  const Net::ClientEvent& event);
    void dimension_ack(PlayerSession& session, std::uint8_t enet_channel, const Net::ClientEvent& event);
    void trinkets(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                  const Net::ClientEvent& event);
    void custom_keys(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                     const Net::ClientEvent& event);
    void item_stats(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                    const Net::ClientEvent& event);
    void tts(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms, const Net::ClientEvent& event);
    void look(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms, const Net::ClientEvent& event);
    void native(const BuiltinEventReceiver& receiver, PlayerSession& session, std::uint8_t enet_channel,
                std::uint64_t now_ms, const Net::ClientEvent& event);
    void weapon_report(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                       const Net::ClientEvent& event);
    void generic(PlayerSession& session, std::uint64_t now_ms, Net::ClientEvent& event);
    // Takes one script event from the session's budget; false (and the refusal noted) when none is left.
    bool take_script_event(PlayerSession& session, std::uint64_t now_ms);

    ClientEventReceivers receivers_;
};

}  // namespace QELMP::Server
