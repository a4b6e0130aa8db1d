/*
 * Parses look messages and keeps the latest accepted pose for each player. mark_ready creates the
 * record that observe needs; observe then checks range, sequence and time gap before it compares
 * the pose with the session's own state. A pose that fails that last comparison is dropped, but
 * its sequence counts as used.
 */
#include "protocol/native/LookNativeTracker.h"

#include <cmath>
#include <limits>

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kObservationGapMs = 40;
constexpr std::uint32_t kMaxMovementLag = 128;
constexpr double kMaxYaw = 110.0;
constexpr double kMaxPitch = 80.0;

std::optional<std::uint32_t> u32_argument(const ScriptValue& value) {
    const std::int64_t* integer = value.if_integer();
    if (integer == nullptr || *integer < 0 || *integer > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*integer);
}

// The isfinite tests refuse NaN and infinity in each value. Both limits are inclusive and
// symmetric: a yaw of -110 passes.
bool pose_in_range(const LookObservation& o) {
    return std::isfinite(o.yaw) && std::isfinite(o.pitch) && std::isfinite(o.blend) &&
           std::fabs(o.pitch) <= kMaxPitch && std::fabs(o.yaw) <= kMaxYaw && o.blend >= 0.0 && o.blend <= 1.0;
}

}  // namespace

std::optional<LookObservation> parse_look_observation(const ScriptValueList& arguments) {
    if (arguments.size() != 6) return std::nullopt;
    const std::int64_t* sequence = arguments[0].if_integer();
    const auto revision = u32_argument(arguments[1]);
    const auto movement = u32_argument(arguments[2]);
    const double* yaw = arguments[3].if_double();
    const double* pitch = arguments[4].if_double();
    const double* blend = arguments[5].if_double();
    if (sequence == nullptr || !revision || !movement || yaw == nullptr || pitch == nullptr || blend == nullptr) {
        return std::nullopt;
    }
    return LookObservation{*sequence, *revision, *movement, *yaw, *pitch, *blend};
}

void LookNativeTracker::mark_ready(std::uint32_t player) {
    if (player != 0) records_[player].ready = true;
}

bool LookNativeTracker::observe(std::uint32_t player, const LookObservation& observation, std::uint64_t now_ms,
                                bool eligible, std::uint32_t session_revision,
                                std::uint32_t session_movement_sequence) {
    LookRecord* record = find(player);
    if (record == nullptr || !record->ready) return false;
    if (observation.sequence <= 0 || !pose_in_range(observation)) return false;
    // Refusals up to this point leave the record untouched, so the same sequence may be sent
    // again.
    if (observation.sequence <= record->last_sequence || now_ms < record->next_allowed_ms) return false;
    // The sequence is taken from here on, even when the pose is not stored.
    record->last_sequence = observation.sequence;
    record->next_allowed_ms = now_ms + kObservationGapMs;
    // The unsigned difference survives a counter wrap: session 10 and observation 4294967290 give
    // 16, which passes. An observation ahead of the session, 101 against 100, gives 4294967295 and
    // is refused.
    if (!eligible || observation.dimension_revision != session_revision ||
        session_movement_sequence - observation.movement_sequence > kMaxMovementLag) {
        return false;
    }
    record->observation = observation;
    record->observation_ms = now_ms;
    return true;
}

LookRecord* LookNativeTracker::find(std::uint32_t player) {
    auto found = records_.find(player);
    return found == records_.end() ? nullptr : &found->second;
}

void LookNativeTracker::clear_observation(std::uint32_t player) {
    if (LookRecord* record = find(player)) {
        // Puts the sequence back to 0, the mark for no stored pose. Readiness and last_sequence
        // stay, so older sequences remain refused.
        record->observation = {};
        record->observation_ms = 0;
    }
}

}  // namespace QELMP::Server
