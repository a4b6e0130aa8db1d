#pragma once
// Where players look: the latest checked look pose of each player whose client announced the
// feature. Main thread only.
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "protocol/clientevents/ScriptValue.h"

namespace QELMP::Server {

struct LookObservation {
    std::int64_t sequence = 0;  // 0: none stored
    std::uint32_t dimension_revision = 0;
    std::uint32_t movement_sequence = 0;
    double yaw = 0.0;
    double pitch = 0.0;
    double blend = 0.0;
};

struct LookRecord {
    bool ready = false;
    std::int64_t last_sequence = 0;
    std::uint64_t next_allowed_ms = 0;
    LookObservation observation;
    std::uint64_t observation_ms = 0;
};

// Exactly six arguments: three integers (sequence, dimension revision, movement sequence, the last
// two within u32), then three numbers (yaw, pitch, blend).
std::optional<LookObservation> parse_look_observation(const ScriptValueList& arguments);

class LookNativeTracker {
public:
    void mark_ready(std::uint32_t player);
    // Checks and takes one observation; see the rules in the definition.
    bool observe(std::uint32_t player, const LookObservation& observation, std::uint64_t now_ms, bool eligible,
                 std::uint32_t session_revision, std::uint32_t session_movement_sequence);

    LookRecord* find(std::uint32_t player);
    void clear_observation(std::uint32_t player);
    void remove_player(std::uint32_t player) { records_.erase(player); }

private:
    std::unordered_map<std::uint32_t, LookRecord> records_;
};

}  // namespace QELMP::Server
