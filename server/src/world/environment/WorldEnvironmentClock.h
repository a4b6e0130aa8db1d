#pragma once
// The one game clock and weather of the world. The clock counts whole game minutes from day 0,
// 00:00 and runs by itself against the steady clock (no tick advances it); every operation that
// needs the time takes the caller's steady-clock now in milliseconds. Main thread only.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/packets/records/EnvironmentRecords.h"

namespace QELMP::Server {

struct WorldConfig;

inline constexpr std::uint32_t kMaxWorldDay = 1000000;
inline constexpr std::uint32_t kMaxMinuteDurationMs = 3600000;  // 0 pauses the clock
inline constexpr std::uint32_t kMaxWeatherTransitionMs = 300000;
inline constexpr std::uint32_t kMinutesPerDay = 1440;

// Flag bits of the environment packet.
inline constexpr std::uint8_t kEnvironmentClockPaused = 1;
inline constexpr std::uint8_t kEnvironmentWeatherInstant = 2;

// The fields of a world environment packet, read back from its bytes.
struct WorldEnvironmentSnapshot {
    std::uint32_t revision = 0;
    std::uint64_t server_time_ms = 0;
    std::uint32_t day = 0;
    std::uint16_t minute_of_day = 0;
    std::uint32_t ms_per_minute = 0;
    std::uint32_t transition_ms = 0;
    std::uint8_t weather = 0;
    std::uint8_t flags = 0;
    std::uint16_t progress = 0;  // thousandths of the running game minute

    std::uint16_t hour() const { return static_cast<std::uint16_t>(minute_of_day / 60); }
    std::uint16_t minute() const { return static_cast<std::uint16_t>(minute_of_day % 60); }
};

WorldEnvironmentSnapshot read_world_environment(const Net::WorldEnvironmentPacket& packet);

class WorldEnvironmentClock {
public:
    // Sets the clock from the world section; `now_ms` anchors the configured time. The configured
    // weather is applied at once (instant) while its transition time is still sent.
    void init(const WorldConfig& world, std::uint64_t now_ms);

    // Whole game minutes at `now_ms`; a time before the anchor counts as the anchor.
    std::uint64_t minutes_at(std::uint64_t now_ms) const;
    // The state as seen at `now_ms`, with `now_ms` as the packet's server time. No side effect.
    Net::WorldEnvironmentPacket build_packet(std::uint64_t now_ms) const;

    // Each setter changes nothing and returns false for input out of range; on success the
    // revision steps.
    bool set_time(std::uint32_t day, std::uint16_t hour, std::uint16_t minute, std::uint64_t now_ms);
    // Folds the whole minutes run so far into the total (the running minute's part is dropped)
    // and re-anchors at `now_ms`.
    bool set_minute_duration(std::uint32_t ms_per_minute, std::uint64_t now_ms);
    // Takes a name or alias; a transition of 0 switches at once. The time is not touched.
    bool set_weather(std::string_view name, std::uint32_t transition_ms);

    std::string current_weather_name() const;
    std::uint32_t revision() const { return revision_; }

private:
    std::uint64_t minutes_ = 0;
    std::uint64_t anchor_ms_ = 0;
    std::uint32_t ms_per_minute_ = 0;
    std::uint8_t weather_ = 0;
    std::uint32_t transition_ms_ = 0;
    bool instant_ = true;
    std::uint32_t revision_ = 1;

    std::uint64_t elapsed_at(std::uint64_t now_ms) const;
};

// The revision after a change: one up, with 4294967295 stepping to 1 so it is never 0.
std::uint32_t next_environment_revision(std::uint32_t revision);

}  // namespace QELMP::Server
