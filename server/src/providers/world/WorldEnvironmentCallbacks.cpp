/*
 * Answers script queries about the world's time and weather, judges how well a player's client
 * agrees with them, and passes script changes on to the clock and the object table. Both queries
 * read the current state back from a packet the clock builds for the present moment. The three
 * clock and weather setters share one path: the clock accepts or refuses, and only an accepted
 * change goes through announce. Object states bypass that path and are counted against a quota per
 * resource.
 */
#include "providers/world/WorldEnvironmentCallbacks.h"

#include <algorithm>

#include "core/foundation/Weather.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/worldobjects/WorldObjectStates.h"
#include "world/environment/WorldEnvironmentClock.h"

namespace QELMP::Server {

std::optional<ScriptWorldEnvironment> WorldEnvironmentCallbacks::get_world_environment() const {
    const WorldEnvironmentSnapshot now = read_world_environment(clock_.build_packet(hooks_.now()));
    ScriptWorldEnvironment environment;
    environment.day = now.day;
    environment.hour = now.hour();
    environment.minute = now.minute();
    environment.minute_duration_ms = now.ms_per_minute;
    environment.revision = now.revision;
    environment.transition_ms = now.transition_ms;
    environment.weather = std::string(weather_name(now.weather));
    return environment;
}

namespace {

// Takes effect for sync intervals up to 1666 ms, where three intervals come to 4998 ms or less.
constexpr std::uint64_t kMinStaleLimitMs = 5000;
// The three lowest bits, which must all be set: flags 3 are incomplete, 7 and 15 are complete.
constexpr std::uint8_t kCompleteAckFlags = 7;
// Minutes of difference, around the day, from which a client's clock counts as wrong.
constexpr std::uint32_t kTimeMismatchMinutes = 3;

// A linear scan; a session that has the id but has not joined is passed over, so the caller treats
// it like an unknown player.
const PlayerSession* joined_session(const PlayerSessionMap& sessions, std::uint32_t player) {
    for (const PlayerSession& session : sessions) {
        if (session.joined && session.player_id == player) return &session;
    }
    return nullptr;
}

// The client's minute of day carried forward by the game minutes since its acknowledgement,
// unless the clock stands still.
std::uint32_t expected_minute(const EnvironmentAck& ack, const WorldEnvironmentSnapshot& now, std::uint64_t age) {
    // The test for zero also guards the division below.
    const bool running = (now.flags & kEnvironmentClockPaused) == 0 && now.ms_per_minute != 0;
    if (!running) return ack.minute_of_day;
    // Whole minutes only. With 2000 ms per minute, a client at minute 1438 acknowledged 10000 ms
    // ago is expected at (1438 + 5) % 1440 = 3.
    return static_cast<std::uint32_t>((ack.minute_of_day + age / now.ms_per_minute) % kMinutesPerDay);
}

std::uint32_t minutes_apart(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t d = a > b ? a - b : b - a;
    // Takes the shorter way around midnight: minutes 1439 and 1 differ by 1438 directly, but by 2
    // across the day's end. Both arguments must be below kMinutesPerDay, or the subtraction could
    // wrap.
    return std::min(d, kMinutesPerDay - d);
}

}  // namespace

std::uint64_t WorldEnvironmentCallbacks::stale_limit_ms() const {
    // The 64-bit factor keeps a large 32-bit interval from overflowing. An interval of 1000 ms
    // gives 5000, one of 10000 ms gives 30000.
    return std::max<std::uint64_t>(3ull * sync_interval_ms_, kMinStaleLimitMs);
}

std::optional<ScriptWorldEnvironmentSync> WorldEnvironmentCallbacks::get_player_weather_sync(
    std::uint32_t player) const {
    const PlayerSession* session = joined_session(sessions_, player);
    if (session == nullptr) return std::nullopt;
    ScriptWorldEnvironmentSync sync;
    const EnvironmentAck& ack = session->environment_ack;
    if (!ack.valid) {
        sync.status = "pending";
        return sync;
    }
    const std::uint64_t now_ms = hooks_.now();
    sync.weather = std::string(weather_name(ack.weather));
    sync.revision = ack.revision;
    // Clamped at 0, since the unsigned subtraction would wrap if the acknowledgement were stamped
    // later than now.
    sync.age_ms = now_ms > ack.received_ms ? now_ms - ack.received_ms : 0;
    sync.flags = ack.small_value;
    sync.minute_of_day = ack.minute_of_day;
    const WorldEnvironmentSnapshot now = read_world_environment(clock_.build_packet(now_ms));
    // The first matching test names the status, so the order matters: the revision is compared
    // before the time, and age counts only when everything else agrees. An old acknowledgement of
    // an earlier revision is therefore "outdated", not "stale".
    if ((ack.small_value & kCompleteAckFlags) != kCompleteAckFlags) {
        sync.status = "incomplete";
    } else if (ack.revision < now.revision) {
        sync.status = "outdated";
    } else if (ack.revision > now.revision || ack.weather != now.weather) {
        sync.status = "mismatch";
    } else if (minutes_apart(now.minute_of_day, expected_minute(ack, now, sync.age_ms)) >= kTimeMismatchMinutes) {
        sync.status = "time-mismatch";
    } else if (sync.age_ms > stale_limit_ms()) {
        sync.status = "stale";
    } else {
        sync.status = "ok";
    }
    return sync;
}

bool WorldEnvironmentCallbacks::set_world_object_state(const std::string& resource, std::uint64_t object,
                                                       Net::WorldObjectType type, bool first_flag, bool second_flag,
                                                       std::uint64_t time_ms) {
    const auto kind = static_cast<std::uint8_t>(type);
    if (object == 0 || kind < 1 || kind > 4) return false;
    // Only an id not yet in the table uses up quota. Updating a known object is free, whichever
    // resource or player put it there.
    if (objects_.states.count(object) == 0) {
        std::uint32_t& created = objects_.script_created[resource];
        if (created >= kMaxScriptWorldObjectsPerResource) return false;
        ++created;
    }
    // The two flags are packed into bits 0 and 1, so both set gives 3.
    set_and_broadcast_world_object_state(objects_, sessions_, 0, time_ms != 0 ? time_ms : hooks_.now(), object, kind,
                                         static_cast<std::uint8_t>((first_flag ? 1u : 0u) | (second_flag ? 2u : 0u)));
    objects_.changed_ids.insert(object);
    return true;
}

void WorldEnvironmentCallbacks::announce(const char* event, ScriptValueList arguments) {
    // Clients are sent the new state before the event is raised. Either hook may be empty and is
    // then skipped.
    if (hooks_.broadcast) hooks_.broadcast();
    if (hooks_.raise_event) hooks_.raise_event(event, arguments);
}

bool WorldEnvironmentCallbacks::set_time(const std::string& resource, std::uint32_t day, std::uint16_t hour,
                                         std::uint16_t minute) {
    if (!clock_.set_time(day, hour, minute, hooks_.now())) return false;
    // The event carries hour, minute, day and resource, which is not the parameter order of this
    // method.
    announce("onTimeChange", {ScriptValue::from_integer(hour), ScriptValue::from_integer(minute),
                              ScriptValue::from_integer(day), ScriptValue::from_string(resource)});
    return true;
}

bool WorldEnvironmentCallbacks::set_minute_duration(const std::string& resource, std::uint32_t ms_per_minute) {
    if (!clock_.set_minute_duration(ms_per_minute, hooks_.now())) return false;
    announce("onMinuteDurationChange", {ScriptValue::from_integer(ms_per_minute), ScriptValue::from_string(resource)});
    return true;
}

bool WorldEnvironmentCallbacks::set_weather(const std::string& resource, const std::string& weather,
                                            std::uint32_t transition_ms) {
    // Must be read before the change, because afterwards the clock reports the new weather.
    const std::string previous = clock_.current_weather_name();
    if (!clock_.set_weather(weather, transition_ms)) return false;
    announce("onWeatherChange",
             {ScriptValue::from_string(previous), ScriptValue::from_string(clock_.current_weather_name()),
              ScriptValue::from_integer(transition_ms), ScriptValue::from_string(resource)});
    return true;
}

}  // namespace QELMP::Server
