/*
 * Takes the type 18 packets of joined players, decodes them, picks a route by channel name, and
 * either acts on the event or drops it without an answer. The routes share state on the session: a
 * window that counts events per second, a token budget for script events, and the last accepted
 * sequence numbers. handle() restarts the shared window before a route counts in it. Within a
 * route the order of the checks decides whether a refused event still costs the player something.
 * Logging refused script events is a separate step, run from outside this path.
 */
#include "protocol/clientevents/ClientEventChannels.h"

#include <array>
#include <limits>
#include <utility>

#include "core/foundation/Log.h"
#include "protocol/packets/PacketHandler.h"

namespace QELMP::Server {

namespace {

// A new built-in channel needs a value here, a row in kBuiltinChannels and a case in route().
// Without the row its events would fall through to Generic and reach the scripts.
enum class Route {
    Presence,
    DimensionAck,
    Trinkets,
    CustomKeys,
    ItemStats,
    Tts,
    Look,
    Climb,
    Acrobatics,
    Mount,
    Internal,
    Generic,
};

struct ChannelRoute {
    std::string_view channel;
    Route route;
};

// Tried in this order; any other channel belongs to a resource.
constexpr std::array<ChannelRoute, 11> kBuiltinChannels{{
    {kPresenceChannel, Route::Presence},
    {kDimensionsChannel, Route::DimensionAck},
    {kTrinketsChannel, Route::Trinkets},
    {kCustomKeysChannel, Route::CustomKeys},
    {kItemStatsChannel, Route::ItemStats},
    {kTtsChannel, Route::Tts},
    {kLookChannel, Route::Look},
    {kClimbChannel, Route::Climb},
    {kAcrobaticsChannel, Route::Acrobatics},
    {kMountChannel, Route::Mount},
    {kInternalChannel, Route::Internal},
}};

// The whole name must match exactly, so a channel that only starts with a built-in name goes to
// the scripts.
Route route_of(std::string_view channel) {
    for (const ChannelRoute& entry : kBuiltinChannels) {
        if (entry.channel == channel) return entry.route;
    }
    return Route::Generic;
}

// What a native feature event's arguments must look like.
enum class Shape { Any, NoArguments, OneInteger };

// Shape::Any means the arguments pass unchecked, and the receiver has to validate them itself.
struct NativeEvent {
    std::string_view name;
    Shape shape;
};

constexpr NativeEvent kClimbEvents[] = {
    {"qel:climb:ready:v1", Shape::NoArguments},
    {"qel:climb:ready:v2", Shape::NoArguments},
    {"qel:climb:observe:v1", Shape::Any},
    {"qel:climb:observe:v2", Shape::Any},
};
constexpr NativeEvent kAcrobaticsEvents[] = {
    {"qel:acrobatics:ready:v1", Shape::NoArguments},
    {"qel:acrobatics:observe:v1", Shape::Any},
};
constexpr NativeEvent kMountEvents[] = {
    {"qel:mountSync:ready:v2", Shape::NoArguments},
    {"qel:mountSync:end:v2", Shape::OneInteger},
    {"qel:mountSync:observe:v2", Shape::Any},
};
// These two have no table, because they also differ in the ENet channel they must arrive on;
// look() tests both at once.
constexpr std::string_view kLookReadyEvent = "qel:look:ready:v1";
constexpr std::string_view kLookObserveEvent = "qel:look:observe:v1";

bool shape_ok(Shape shape, const ScriptValueList& arguments) {
    switch (shape) {
        case Shape::Any: return true;
        case Shape::NoArguments: return arguments.empty();
        // The size test comes first so that arguments[0] exists when it is read.
        case Shape::OneInteger: return arguments.size() == 1 && arguments[0].is_integer();
    }
    return false;
}

// N is deduced from the array, which lets tables of different lengths share this. The result
// points into a constant table and stays valid; null means the name is unknown.
template <std::size_t N>
const NativeEvent* find_native_event(const NativeEvent (&events)[N], std::string_view name) {
    for (const NativeEvent& event : events) {
        if (event.name == name) return &event;
    }
    return nullptr;
}

// Counts one event in the window and returns the count before it.
std::uint32_t count_one(RateWindow& window) {
    // Callers refuse when the count before this event has reached the ceiling. With a ceiling of
    // 16, the 16th event sees 15 and passes, the 17th sees 16 and is dropped.
    const std::uint32_t before = window.count;
    // Stops at the maximum, since a wrap to 0 would open a full window again.
    if (window.count < std::numeric_limits<std::uint32_t>::max()) ++window.count;
    return before;
}

// Wants every flag bit clear, which is stricter than generic(), where only bit 0 refuses an event.
bool from_client(const Net::ClientEvent& event) { return event.flags == 0; }
bool reserved_clear(const Net::ClientEvent& event) { return event.reserved == 0; }
bool reliable(std::uint8_t enet_channel) { return enet_channel == Net::kChannelReliable; }

// Null stands for a wrong number of arguments as well as for one that is not a string. The pointer
// leads into the event and is valid only as long as it.
const std::string* single_text(const Net::ClientEvent& event) {
    return event.arguments.size() == 1 ? event.arguments[0].if_string() : nullptr;
}

}  // namespace

// Any receiver may be empty, and calling an empty std::function throws, so each one is tested
// before its call.
ClientEventChannels::ClientEventChannels(ClientEventReceivers receivers) : receivers_(std::move(receivers)) {}

void ClientEventChannels::install(PacketHandlerTable& path) {
    // The handler keeps `this`, so the object must also stay at its address: a moved or copied one
    // would not be the one called.
    path.set_handler(Net::kClientEventPacketType, [this](const PacketContext& context) { handle(context); });
}

void ClientEventChannels::handle(const PacketContext& context) {
    handle(context.session, context.channel, context.now_ms, context.bytes);
}

void ClientEventChannels::handle(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                                 std::span<const std::uint8_t> bytes) {
    // Only joined players' events come here; anything else is not a player's event.
    if (!session.joined) return;
    // Every packet restarts a due window, decodable or not.
    session.client_event_window.restart_if_due(now_ms, kClientEventWindowMs);
    // The event lives only for this call. Receivers get references into it and must copy whatever
    // they want to keep.
    Net::ClientEvent event;
    if (!Net::decode_client_event_packet(bytes.data(), bytes.size(), event)) return;
    route(session, enet_channel, now_ms, event);
}

void ClientEventChannels::route(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                                Net::ClientEvent& event) {
    switch (route_of(event.channel)) {
        case Route::Presence: return presence(session, enet_channel, now_ms, event);
        case Route::DimensionAck: return dimension_ack(session, enet_channel, event);
        case Route::Trinkets: return trinkets(session, enet_channel, now_ms, event);
        case Route::CustomKeys: return custom_keys(session, enet_channel, now_ms, event);
        case Route::ItemStats: return item_stats(session, enet_channel, now_ms, event);
        case Route::Tts: return tts(session, enet_channel, now_ms, event);
        case Route::Look: return look(session, enet_channel, now_ms, event);
        case Route::Climb:
            // Climb, acrobatics and mount follow one pattern: look the name up in the channel's
            // own table, check the argument shape, and leave the remaining checks to native(). An
            // unknown name or a wrong shape ends here.
            if (const NativeEvent* known = find_native_event(kClimbEvents, event.event_name);
                known != nullptr && shape_ok(known->shape, event.arguments)) {
                native(receivers_.climb, session, enet_channel, now_ms, event);
            }
            return;
        case Route::Acrobatics:
            if (const NativeEvent* known = find_native_event(kAcrobaticsEvents, event.event_name);
                known != nullptr && shape_ok(known->shape, event.arguments)) {
                native(receivers_.acrobatics, session, enet_channel, now_ms, event);
            }
            return;
        case Route::Mount:
            if (const NativeEvent* known = find_native_event(kMountEvents, event.event_name);
                known != nullptr && shape_ok(known->shape, event.arguments)) {
                native(receivers_.mount, session, enet_channel, now_ms, event);
            }
            return;
        case Route::Internal: return weapon_report(session, enet_channel, now_ms, event);
        // The only route that gets to change the event: generic() moves the arguments out of it.
        case Route::Generic: return generic(session, now_ms, event);
    }
}

void ClientEventChannels::presence(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                                   const Net::ClientEvent& event) {
    if (event.event_name != kPresenceReportEvent || session.quitting || !from_client(event) || !reserved_clear(event) ||
        !reliable(enet_channel) || event.arguments.size() != 2) {
        return;
    }
    // Every such event counts, usable or not.
    session.script_event_budget.spend(now_ms, kScriptEventRate);
    // The script budget is charged above but does not refuse a report; this ceiling does. The
    // window is shared with script events, weapon reports and speech readiness: after 30 script
    // events, 98 reports fill it to 128 and the next is dropped.
    if (count_one(session.client_event_window) >= kBuiltinReportsPerWindow) return;
    const std::string* status = event.arguments[0].if_string();
    const std::int64_t* revision = event.arguments[1].if_integer();
    if (status == nullptr || revision == nullptr || *revision < 0) return;
    if (receivers_.presence_report) receivers_.presence_report(session.player_id, *status, *revision, now_ms);
}

void ClientEventChannels::dimension_ack(PlayerSession& session, std::uint8_t enet_channel,
                                        const Net::ClientEvent& event) {
    if (event.event_name != kDimensionAckEvent || !from_client(event) || !reliable(enet_channel) ||
        event.arguments.size() != 2) {
        return;
    }
    const std::int64_t* revision = event.arguments[0].if_integer();
    const std::int64_t* movement_sequence = event.arguments[1].if_integer();
    if (revision == nullptr || movement_sequence == nullptr) return;
    // Only the answer to the transition now pending is taken. If the session has moved on to
    // revision 5, a late acknowledgement of 4 is dropped. The comparison is made in 64 bits, so
    // 4294967299 cannot pass for 3 as it would after narrowing to u32.
    if (!session.dimension_transition_pending || session.dimension_revision == 0 ||
        *revision != static_cast<std::int64_t>(session.dimension_revision)) {
        return;
    }
    // Movement sequences are u32: a negative one is as unusable as one of 2^32 or more.
    if (*movement_sequence < 0 || *movement_sequence > std::numeric_limits<std::uint32_t>::max()) return;
    session.dimension_ack_sequence = static_cast<std::uint32_t>(*movement_sequence);
    // With this cleared, a repeated acknowledgement of the same revision fails the test above and
    // cannot replace the stored sequence.
    session.dimension_transition_pending = false;
    log_to_stdout("[dimensions] ready player=%u dimension=%u revision=%u\n", session.player_id, session.dimension,
                  session.dimension_revision);
}

void ClientEventChannels::trinkets(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                                   const Net::ClientEvent& event) {
    if (event.event_name != kTrinketObserveEvent) return;
    // handle() restarts only the shared window, so this feature's own window has to be restarted
    // here, before anything is counted in it.
    session.trinkets.report_window.restart_if_due(now_ms, kClientEventWindowMs);
    if (session.quitting || !session.trinkets.enabled || !from_client(event) || !reserved_clear(event) ||
        !reliable(enet_channel) || event.arguments.size() != 1) {
        return;
    }
    // Counted before the argument's kind is known: a report whose argument is not text still uses
    // one of the 16.
    if (count_one(session.trinkets.report_window) >= kFeatureReportsPerWindow) return;
    const std::string* text = single_text(event);
    if (text != nullptr && receivers_.trinket_report) receivers_.trinket_report(session, *text, now_ms);
}

void ClientEventChannels::custom_keys(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                                      const Net::ClientEvent& event) {
    if (event.event_name != kCustomKeyReadyEvent || session.quitting || !from_client(event) || !reserved_clear(event) ||
        !reliable(enet_channel)) {
        return;
    }
    // No separate test of the argument count is needed, as single_text gives null unless there is
    // exactly one string.
    const std::string* text = single_text(event);
    if (text != nullptr && receivers_.custom_key_ack) receivers_.custom_key_ack(session, *text, now_ms);
}

void ClientEventChannels::item_stats(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                                     const Net::ClientEvent& event) {
    if (event.event_name != kItemStatsReportEvent) return;
    // Must be a reference: counting in a copy would leave the session's window at 0, and the
    // ceiling would never be reached.
    RateWindow& window = session.item_stats_reports.window;
    window.restart_if_due(now_ms, kClientEventWindowMs);
    if (!from_client(event) || !reliable(enet_channel) || event.arguments.size() != 1) return;
    if (count_one(window) >= kFeatureReportsPerWindow) return;
    const std::string* text = single_text(event);
    if (text != nullptr && receivers_.item_stats_report) receivers_.item_stats_report(session, *text, now_ms);
}

void ClientEventChannels::tts(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                              const Net::ClientEvent& event) {
    // Without the speech service nothing on this channel is taken, and nothing is counted.
    if (!receivers_.tts_client_ready) return;
    if (event.event_name != kTtsReadyEvent || !from_client(event) || !reliable(enet_channel) ||
        event.arguments.size() != 2) {
        return;
    }
    // This sequence number is shared with generic(). Once a script event numbered 12 has been
    // accepted, a readiness event numbered 12 or lower is dropped, and the other way round.
    if (event.sequence <= session.client_event_sequence) return;
    // Only reads the count. Unlike a presence report, the event is charged, and its sequence
    // number used up, only after its arguments have proved good.
    if (session.client_event_window.count >= kBuiltinReportsPerWindow) return;
    const std::int64_t* playback = event.arguments[0].if_integer();
    const bool* ready = event.arguments[1].if_boolean();
    if (playback == nullptr || *playback < 1 || ready == nullptr) return;
    count_one(session.client_event_window);
    session.script_event_budget.spend(now_ms, kScriptEventRate);
    session.client_event_sequence = event.sequence;
    receivers_.tts_client_ready(session.player_id, *playback, *ready);
}

void ClientEventChannels::look(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                               const Net::ClientEvent& event) {
    if (!from_client(event) || !reserved_clear(event)) return;
    // Readiness must come on the reliable channel and without arguments, observations on the
    // unreliable one; either event on the other's channel is dropped. An observation's arguments
    // are not looked at here, so the receiver has to check them.
    const bool ready = event.event_name == kLookReadyEvent && event.arguments.empty() && reliable(enet_channel);
    const bool observe = event.event_name == kLookObserveEvent && enet_channel == Net::kChannelUnreliable;
    if ((ready || observe) && receivers_.look)
        receivers_.look(BuiltinClientEvent{session, event, enet_channel, now_ms});
}

// Relies on route() having matched the event's name and shape, and adds only the flag and channel
// checks. The receiver is the member itself, so one replaced through receivers() is used from the
// next event on.
void ClientEventChannels::native(const BuiltinEventReceiver& receiver, PlayerSession& session,
                                 std::uint8_t enet_channel, std::uint64_t now_ms, const Net::ClientEvent& event) {
    if (!from_client(event) || !reliable(enet_channel)) return;
    if (receiver) receiver(BuiltinClientEvent{session, event, enet_channel, now_ms});
}

void ClientEventChannels::weapon_report(PlayerSession& session, std::uint8_t enet_channel, std::uint64_t now_ms,
                                        const Net::ClientEvent& event) {
    // Nothing else on the internal channel is taken, nor passed to the scripts.
    if (event.event_name != kWeaponReportEvent) return;
    // Weapon reports have their own sequence, so they and script events do not hold each other
    // back. It is only compared here, not advanced: unless the receiver stores the new number, the
    // same report would be accepted again.
    if (!from_client(event) || event.arguments.size() != 6 || event.sequence <= session.weapon_report_sequence) return;
    // Comes after the checks above, so a malformed or repeated report costs no budget.
    if (!take_script_event(session, now_ms)) return;
    count_one(session.client_event_window);
    if (receivers_.weapon_report) {
        receivers_.weapon_report(BuiltinClientEvent{session, event, enet_channel, now_ms});
    }
}

// The rate is 30 events per 1000 ms, with a burst of 30 * 30000 / 1000 = 900. The receiver hears
// of each refusal at once, while the log line waits for report_refused_events.
bool ClientEventChannels::take_script_event(PlayerSession& session, std::uint64_t now_ms) {
    if (session.script_event_budget.take(now_ms, kScriptEventRate)) return true;
    if (receivers_.script_event_refused) receivers_.script_event_refused(session);
    return false;
}

void ClientEventChannels::generic(PlayerSession& session, std::uint64_t now_ms, Net::ClientEvent& event) {
    // Equal counts as old, so a duplicate is dropped before it can cost budget.
    if (event.sequence <= session.client_event_sequence) return;
    if ((event.flags & Net::kClientEventFlagFromServer) != 0) return;
    // A refusal returns before the sequence moves, so the refused event does not use up its
    // number.
    if (!take_script_event(session, now_ms)) return;
    count_one(session.client_event_window);
    // Stored before the hand-over, and also when no dispatcher is installed, so an event is not
    // taken twice whatever the scripts do with it.
    session.client_event_sequence = event.sequence;
    if (!receivers_.dispatch_client_event) return;
    // The arguments are moved away, so the event must not be used after this. The dispatcher's
    // result is ignored: an event nobody takes still counts.
    receivers_.dispatch_client_event(session.player_id, event.channel, event.event_name, std::move(event.arguments));
}

void report_refused_events(PlayerSession& session, std::uint64_t now_ms) {
    EventBudget& budget = session.script_event_budget;
    if (budget.refused == 0) return;
    // Say refusals begin at 5000 ms. If the last one falls at 7000, the run is quiet from 8000 and
    // is logged with ms=2000. If they keep coming, the line is written at 15000 without waiting
    // for quiet.
    const bool quiet = now_ms >= budget.last_refused_ms + kClientEventWindowMs;
    if (!quiet && now_ms < budget.first_refused_ms + kRefusalReportMaxMs) return;
    log_to_stdout("[client-events] rate limit refused player=%u events=%u ms=%llu\n", session.player_id, budget.refused,
                  static_cast<unsigned long long>(budget.last_refused_ms - budget.first_refused_ms));
    // Metrics: the refused script events of one run (budget.refused) are counted here.
    budget.refused = 0;
}

}  // namespace QELMP::Server
