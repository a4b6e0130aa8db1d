/*
 * Works out the world's date and time on demand from three stored values, a minute total, the
 * steady time at which that total held and the real length of a game minute, and packs the result
 * with the weather for clients. Reads derive the time through elapsed_at and write nothing, while
 * a setter that touches the time moves total and anchor together. Every successful setter also
 * steps the revision, so two packets with different contents for another reason than running time
 * differ in it.
 */
#include "world/environment/WorldEnvironmentClock.h"

#include <algorithm>
#include <limits>

#include "core/config/ServerConfig.h"
#include "core/foundation/Weather.h"

namespace QELMP::Server {

namespace {

// Widens day and hour before multiplying: from day 2982617 on, the product with 1440 no longer
// fits 32 bits. Day 2 at 03:04 gives 2 * 1440 + 184 = 3064.
std::uint64_t total_minutes(std::uint32_t day, std::uint32_t hour, std::uint32_t minute) {
    return static_cast<std::uint64_t>(day) * kMinutesPerDay + static_cast<std::uint64_t>(hour) * 60u + minute;
}

}  // namespace

WorldEnvironmentSnapshot read_world_environment(const Net::WorldEnvironmentPacket& packet) {
    WorldEnvironmentSnapshot s;
    s.revision = packet.get(Net::WorldEnvironmentPacket::revision);
    s.server_time_ms = packet.get(Net::WorldEnvironmentPacket::server_time_ms);
    s.day = packet.get(Net::WorldEnvironmentPacket::day);
    s.minute_of_day = packet.get(Net::WorldEnvironmentPacket::minute_of_day);
    s.ms_per_minute = packet.get(Net::WorldEnvironmentPacket::ms_per_game_minute);
    s.transition_ms = packet.get(Net::WorldEnvironmentPacket::weather_transition_ms);
    s.weather = packet.get(Net::WorldEnvironmentPacket::weather_id);
    s.flags = packet.get(Net::WorldEnvironmentPacket::flags);
    s.progress = packet.get(Net::WorldEnvironmentPacket::minute_progress);
    return s;
}

void WorldEnvironmentClock::init(const WorldConfig& world, std::uint64_t now_ms) {
    minutes_ = total_minutes(world.day, world.hour, world.minute);
    anchor_ms_ = now_ms;
    ms_per_minute_ = world.minuteDurationMs;
    // A configured name that is not recognised falls back to id 0 here, whereas set_weather
    // refuses it.
    weather_ = canonical_weather_name(world.weather).value_or(0);
    transition_ms_ = world.weatherTransitionMs;
    instant_ = true;
    revision_ = 1;
}

std::uint64_t WorldEnvironmentClock::elapsed_at(std::uint64_t now_ms) const {
    // Zero while paused is also what protects the callers' divisions: a non-zero result implies a
    // non-zero minute length. The second test keeps the unsigned subtraction from wrapping.
    if (ms_per_minute_ == 0 || now_ms <= anchor_ms_) return 0;
    return now_ms - anchor_ms_;
}

std::uint64_t WorldEnvironmentClock::minutes_at(std::uint64_t now_ms) const {
    const std::uint64_t elapsed = elapsed_at(now_ms);
    // With a total of 600, 2000 ms per minute and 5000 ms elapsed this gives 602; the odd 1000 ms
    // show only as progress in build_packet.
    return elapsed == 0 ? minutes_ : minutes_ + elapsed / ms_per_minute_;
}

Net::WorldEnvironmentPacket WorldEnvironmentClock::build_packet(std::uint64_t now_ms) const {
    const std::uint64_t elapsed = elapsed_at(now_ms);
    const std::uint64_t minutes = minutes_at(now_ms);
    // Saturates instead of wrapping in the 32-bit field; the minute of the day below still comes
    // from the full total.
    const std::uint64_t day =
        std::min<std::uint64_t>(minutes / kMinutesPerDay, std::numeric_limits<std::uint32_t>::max());
    // In the same example 1000 of 2000 ms remain, so the progress is 500. The result stays below
    // 1000 and fits the 16-bit field.
    const std::uint64_t progress = elapsed == 0 ? 0 : (elapsed % ms_per_minute_) * 1000u / ms_per_minute_;
    const std::uint8_t flags = static_cast<std::uint8_t>((ms_per_minute_ == 0 ? kEnvironmentClockPaused : 0) |
                                                         (instant_ ? kEnvironmentWeatherInstant : 0));

    Net::WorldEnvironmentPacket packet;
    packet.set(Net::WorldEnvironmentPacket::revision, revision_);
    packet.set(Net::WorldEnvironmentPacket::server_time_ms, now_ms);
    packet.set(Net::WorldEnvironmentPacket::day, static_cast<std::uint32_t>(day));
    packet.set(Net::WorldEnvironmentPacket::minute_of_day, static_cast<std::uint16_t>(minutes % kMinutesPerDay));
    packet.set(Net::WorldEnvironmentPacket::ms_per_game_minute, ms_per_minute_);
    packet.set(Net::WorldEnvironmentPacket::weather_transition_ms, transition_ms_);
    packet.set(Net::WorldEnvironmentPacket::weather_id, weather_);
    packet.set(Net::WorldEnvironmentPacket::flags, flags);
    packet.set(Net::WorldEnvironmentPacket::minute_progress, static_cast<std::uint16_t>(progress));
    return packet;
}

bool WorldEnvironmentClock::set_time(std::uint32_t day, std::uint16_t hour, std::uint16_t minute,
                                     std::uint64_t now_ms) {
    if (minute >= 60 || hour >= 24 || day > kMaxWorldDay) return false;
    minutes_ = total_minutes(day, hour, minute);
    anchor_ms_ = now_ms;
    revision_ = next_environment_revision(revision_);
    return true;
}

bool WorldEnvironmentClock::set_minute_duration(std::uint32_t ms_per_minute, std::uint64_t now_ms) {
    if (ms_per_minute > kMaxMinuteDurationMs) return false;
    // Must run before the anchor and the rate are replaced, since it counts the time so far at the
    // old rate. Leaving a pause adds nothing, and the new anchor keeps the paused span from being
    // counted.
    minutes_ = minutes_at(now_ms);
    anchor_ms_ = now_ms;
    ms_per_minute_ = ms_per_minute;
    revision_ = next_environment_revision(revision_);
    return true;
}

bool WorldEnvironmentClock::set_weather(std::string_view name, std::uint32_t transition_ms) {
    if (transition_ms > kMaxWeatherTransitionMs) return false;
    const auto id = canonical_weather_name(name);
    if (!id) return false;
    weather_ = *id;
    transition_ms_ = transition_ms;
    instant_ = transition_ms == 0;
    revision_ = next_environment_revision(revision_);
    return true;
}

std::string WorldEnvironmentClock::current_weather_name() const { return std::string(weather_name(weather_)); }

std::uint32_t next_environment_revision(std::uint32_t revision) {
    return revision == std::numeric_limits<std::uint32_t>::max() ? 1 : revision + 1;
}

}  // namespace QELMP::Server
