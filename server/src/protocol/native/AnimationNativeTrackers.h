#pragma once
// The latest checked climb (climbing, vaulting, ladders, crafting poses) and acrobatics (jumps,
// dives, rolls) animation of each player whose client announced the feature. Main thread only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/clientevents/ScriptValue.h"

namespace QELMP::Server {

// A prop held during a crafting pose (climb version 2).
struct ClimbAttachment {
    std::uint16_t kind = 0;  // 1..7
    std::uint16_t side = 0;  // 0 or 1
    std::array<float, 3> offset{};
    std::array<float, 3> rotation{};  // degrees
    std::array<float, 3> scale{};
};

inline constexpr std::size_t kMaxClimbAttachments = 8;
inline constexpr std::size_t kMaxAttachmentTextBytes = 256;

struct ClimbObservation {
    std::int64_t sequence = 0;
    std::uint16_t animation = 0;
    float time = 0.0f;
    float rate = 1.0f;
    std::vector<ClimbAttachment> attachments;
};

struct AcrobaticsObservation {
    std::int64_t sequence = 0;
    std::uint16_t primary = 0;
    std::uint16_t secondary = 0;
    float primary_time = 0.0f;
    float secondary_time = 0.0f;
    float blend = 0.0f;
    float rate = 1.0f;
    bool flag = false;
};

// Kind and side as integers, then nine numbers, white space between, read in the "C" locale and
// nothing but white space after; 1..256 bytes without NUL. Ranges are checked by observe.
std::optional<ClimbAttachment> parse_climb_attachment(const std::string& text);
// The same form, the numbers with 9 significant digits.
std::string format_climb_attachment(const ClimbAttachment& attachment);
bool climb_attachment_valid(const ClimbAttachment& attachment);

// "qel:climb:observe:v1": exactly integer sequence, integer animation, number time, number rate.
std::optional<ClimbObservation> parse_climb_observation_v1(const ScriptValueList& arguments);
// "qel:climb:observe:v2": the four of version 1, then 0..8 attachment strings.
std::optional<ClimbObservation> parse_climb_observation_v2(const ScriptValueList& arguments);
// "qel:acrobatics:observe:v1": exactly 3 integers, 4 numbers and a boolean.
std::optional<AcrobaticsObservation> parse_acrobatics_observation(const ScriptValueList& arguments);

template <class Observation>
struct AnimationRecord {
    bool ready = false;     // climb: ready for version 1
    bool ready_v2 = false;  // climb only
    std::uint64_t next_ready_ms = 0;
    std::int64_t last_sequence = 0;
    std::uint64_t next_allowed_ms = 0;
    Observation observation;
    std::uint64_t observation_ms = 0;
};

// Readiness, sequence and rate rules both features share.
template <class Observation>
class AnimationTracker {
public:
    using Record = AnimationRecord<Observation>;

    Record* find(std::uint32_t player) {
        auto found = records_.find(player);
        return found == records_.end() ? nullptr : &found->second;
    }
    const Record* find(std::uint32_t player) const {
        auto found = records_.find(player);
        return found == records_.end() ? nullptr : &found->second;
    }
    void clear_observation(Record& record) {
        record.observation = Observation{};
        record.observation_ms = 0;
    }
    void remove_player(std::uint32_t player) { records_.erase(player); }

protected:
    // A second readiness within 1000 ms is ignored.
    Record* take_readiness(std::uint32_t player, std::uint64_t now_ms);
    // Sequence above the last one and now at or after the next allowed time; takes it.
    static bool take_sequence(Record& record, std::int64_t sequence, std::uint64_t now_ms);
    static void store(Record& record, const Observation& observation, std::uint64_t now_ms) {
        record.observation = observation;
        record.observation_ms = now_ms;
    }

    std::unordered_map<std::uint32_t, Record> records_;
};

class ClimbNativeTracker : public AnimationTracker<ClimbObservation> {
public:
    void mark_ready_v1(std::uint32_t player, std::uint64_t now_ms) { take_readiness(player, now_ms); }
    void mark_ready_v2(std::uint32_t player);
    bool is_ready_v2(std::uint32_t player) const;
    bool observe(std::uint32_t player, const ClimbObservation& observation, std::uint64_t now_ms, bool eligible,
                 bool has_climbing_skill);
    // The player's stored climb when it shows an animation taken at most 500 ms ago.
    const ClimbObservation* find_active_state(std::uint32_t player, std::uint64_t now_ms) const;
};

class AcrobaticsNativeTracker : public AnimationTracker<AcrobaticsObservation> {
public:
    void mark_ready(std::uint32_t player, std::uint64_t now_ms) { take_readiness(player, now_ms); }
    // `eligible` includes the acrobatics skill.
    bool observe(std::uint32_t player, const AcrobaticsObservation& observation, std::uint64_t now_ms, bool eligible);
};

// An observation this old or older (or taken in the future) is no longer shown.
inline constexpr std::uint64_t kAnimationFreshnessMs = 500;
inline bool animation_fresh(std::uint64_t observation_ms, std::uint64_t now_ms) {
    return observation_ms <= now_ms && now_ms - observation_ms <= kAnimationFreshnessMs;
}

}  // namespace QELMP::Server
