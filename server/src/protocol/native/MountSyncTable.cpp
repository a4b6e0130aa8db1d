/*
 * Holds the mount leases and decides which reported observations may change them. A player first
 * becomes ready, then may be granted one lease, whose first accepted observation must be in phase
 * 0 near the owner; later ones are held to phase rules and a movement allowance that refills with
 * time. Parsing is separate from judging: the parser checks kinds and ranges, evaluate_transition
 * checks the observation against the lease. No clock is read here, so each time comes from the
 * caller as now_ms.
 */
#include "protocol/native/MountSyncTable.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QELMP::Server {

namespace {

// The largest signed 64-bit value, because lease ids travel as signed integers. grant_lease stops
// once the next id reaches it.
constexpr std::uint64_t kLastLeaseId = (std::uint64_t{1} << 63) - 1;
constexpr std::uint64_t kReadinessIntervalMs = 1000;
constexpr std::uint64_t kRejectionLogIntervalMs = 1000;
constexpr std::uint64_t kMinEvaluationGapMs = 40;
constexpr std::uint64_t kMountedFreshnessMs = 1000;
constexpr std::uint64_t kFirstObservationWindowMs = 15000;
constexpr double kMaxMountDistance = 550.0;
constexpr double kMaxPetDistance = 400.0;
constexpr double kMaxPetSpeedVector = 400.0;
constexpr double kMaxPetValue = 8.0;
constexpr double kHorizontalCreditMax = 400.0;
constexpr double kVerticalCreditMax = 600.0;
constexpr double kHorizontalRefillPerSecond = 1200.0;
constexpr double kVerticalRefillPerSecond = 2000.0;

constexpr std::uint8_t kPhaseFree = 0;
constexpr std::uint8_t kPhaseMount = 1;
constexpr std::uint8_t kPhaseDismount = 3;
constexpr std::uint8_t kPhasePet = 4;

// Argument readers: kinds must match exactly (a number is not an integer, nor the reverse).
struct Reader {
    const ScriptValueList& arguments;
    std::size_t at = 0;
    // A failed read clears this and reading goes on, so the parser can run through all fields and
    // test once at the end. The list's size must be checked beforehand, as the readers index it
    // directly.
    bool ok = true;

    std::int64_t integer(std::int64_t low, std::int64_t high) {
        const std::int64_t* value = arguments[at++].if_integer();
        if (value == nullptr || *value < low || *value > high) {
            ok = false;
            return 0;
        }
        return *value;
    }
    double number(double bound) {
        const double* value = arguments[at++].if_double();
        // The finite test is needed beside the bound: a NaN compares false with everything and
        // would pass the bound alone.
        if (value == nullptr || !std::isfinite(*value) || std::fabs(*value) > bound) {
            ok = false;
            return 0.0;
        }
        return *value;
    }
    // Braces guarantee left-to-right evaluation, which keeps x, y and z in wire order while each
    // call advances the position.
    NativeVec3 vector(double bound) { return {number(bound), number(bound), number(bound)}; }
};

constexpr std::int64_t kMaxInteger = std::numeric_limits<std::int64_t>::max();

double length(const NativeVec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

double distance(const NativeVec3& a, const NativeVec3& b) { return length({a[0] - b[0], a[1] - b[1], a[2] - b[2]}); }

bool finite(const NativeVec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

ScriptValue number_value(double value) { return ScriptValue::from_double(value); }

void push_vector(ScriptValueList& out, const NativeVec3& v) {
    for (double c : v) out.push_back(number_value(c));
}

}  // namespace

// The count adds up as 4 integers, 6 vectors (18), value, mode and 2 vectors (6), which makes 30.
// Reordering the reads changes which argument lands in which field.
std::optional<MountObservation> parse_mount_observation(const ScriptValueList& arguments) {
    if (arguments.size() != kMountObservationArguments) return std::nullopt;
    Reader in{arguments};
    MountObservation out;
    out.lease_id = static_cast<std::uint64_t>(in.integer(1, kMaxInteger));
    out.sequence = static_cast<std::uint64_t>(in.integer(1, kMaxInteger));
    out.phase = static_cast<std::uint8_t>(in.integer(0, 4));
    out.kind = static_cast<std::uint8_t>(in.integer(0, 5));
    out.position = in.vector(100000000.0);
    out.a = in.vector(360.0);
    out.b = in.vector(600.0);
    out.c = in.vector(360.0);
    out.d = in.vector(600.0);
    out.e = in.vector(360.0);
    const double* value = arguments[in.at++].if_double();
    if (value == nullptr || !std::isfinite(*value) || *value < 0.0 || *value > 4294967295.0) in.ok = false;
    out.value = value != nullptr ? *value : 0.0;
    out.mode = static_cast<std::uint8_t>(in.integer(0, 3));
    out.offset = in.vector(150.0);
    out.offset_rotation = in.vector(360.0);
    // Mode 3 passes the range check above but is valid only in phase 4.
    if (!in.ok || (out.mode > 2 && out.phase != kPhasePet)) return std::nullopt;
    return out;
}

ScriptValueList mount_observation_values(const MountObservation& o) {
    ScriptValueList out;
    // The two extra places are for the owner and active flag that mount_state appends.
    out.reserve(kMountObservationArguments + 2);
    out.push_back(ScriptValue::from_integer(static_cast<std::int64_t>(o.lease_id)));
    out.push_back(ScriptValue::from_integer(static_cast<std::int64_t>(o.sequence == 0 ? 1 : o.sequence)));
    out.push_back(ScriptValue::from_integer(o.phase));
    out.push_back(ScriptValue::from_integer(o.kind));
    push_vector(out, o.position);
    for (const NativeVec3* v : {&o.a, &o.b, &o.c, &o.d, &o.e}) push_vector(out, *v);
    out.push_back(number_value(o.value));
    out.push_back(ScriptValue::from_integer(o.mode));
    push_vector(out, o.offset);
    push_vector(out, o.offset_rotation);
    return out;
}

bool MountSyncTable::mark_ready(std::uint32_t player, std::uint64_t now_ms) {
    // A new player's time starts at 0, so the first call is always taken.
    std::uint64_t& next = next_ready_ms_[player];
    if (now_ms < next) return false;
    ready_.insert(player);
    shown_.erase(player);
    next = now_ms + kReadinessIntervalMs;
    return true;
}

std::optional<std::uint64_t> MountSyncTable::grant_lease(std::uint32_t owner, const std::string& resource,
                                                         std::uint64_t now_ms) {
    if (owner == 0 || resource.empty() || resource.size() > kMaxMountResourceNameBytes || !is_ready(owner) ||
        leases_.count(owner) != 0 || next_lease_id_ >= kLastLeaseId) {
        return std::nullopt;
    }
    MountLease lease;
    lease.owner = owner;
    lease.resource = resource;
    lease.current.lease_id = next_lease_id_++;
    lease.grant_ms = now_ms;
    // Read before the lease is moved into the table.
    const std::uint64_t id = lease.id();
    leases_.emplace(owner, std::move(lease));
    return id;
}

MountLease* MountSyncTable::find(std::uint32_t owner) {
    auto found = leases_.find(owner);
    return found == leases_.end() ? nullptr : &found->second;
}

const MountLease* MountSyncTable::find(std::uint32_t owner) const {
    auto found = leases_.find(owner);
    return found == leases_.end() ? nullptr : &found->second;
}

std::optional<MountLease> MountSyncTable::remove_lease(std::uint32_t owner) {
    auto found = leases_.find(owner);
    if (found == leases_.end()) return std::nullopt;
    MountLease lease = std::move(found->second);
    leases_.erase(found);
    next_reject_log_ms_.erase(owner);
    return lease;
}

// Refusals leave the accepted state and both credits as they were. Those after last_evaluation_ms
// is set still use up the rate slot, so the next attempt must wait again.
bool MountSyncTable::evaluate_transition(std::uint32_t owner, const MountObservation& observation, std::uint64_t now_ms,
                                         const NativeVec3& owner_position, bool owner_eligible, bool path_clear,
                                         std::string& result) {
    MountLease* lease = find(owner);
    auto fail = [&](const char* reason) {
        result = reason;
        return false;
    };
    if (lease == nullptr || !owner_eligible) return fail("owner-ineligible");
    if (!path_clear) return fail("collision-blocked");
    // The time test also protects the later unsigned subtraction from wrapping.
    if (observation.lease_id != lease->id() || observation.sequence <= lease->current.sequence ||
        now_ms < lease->last_accepted_ms) {
        return fail("identity-sequence-or-rate");
    }
    // With an evaluation at 1000, one at 1039 is refused and one at 1040 goes on. This refusal
    // does not move the time, so early reports cannot postpone the next slot.
    if (lease->last_evaluation_ms != 0 && now_ms - lease->last_evaluation_ms < kMinEvaluationGapMs) {
        return fail("identity-sequence-or-rate");
    }
    lease->last_evaluation_ms = now_ms;
    if (!finite(owner_position)) return fail("invalid-human-position");
    const double reach = distance(observation.position, owner_position);
    const std::uint8_t previous = lease->current.phase;
    // A pet must be close to the owner, of kind 0 and slow enough, and phase 4 can be entered only
    // from phase 0 or kept.
    if (observation.phase == kPhasePet &&
        (reach > kMaxPetDistance || observation.kind != 0 || observation.value > kMaxPetValue ||
         length(observation.b) > kMaxPetSpeedVector || (previous != kPhaseFree && previous != kPhasePet))) {
        return fail("invalid-pet-transition");
    }
    if (lease->has_accepted) {
        if (previous == kPhaseDismount && observation.phase == kPhaseMount)
            return fail("dismount-to-mount-without-free");
        if (previous == kPhaseFree && reach > kMaxMountDistance && observation.phase != kPhaseFree) {
            return fail("mount-too-far");
        }
        // Credit refills with the time since the last acceptance, up to its cap. With 100
        // horizontal left, 100 ms add 120 for 220: a move of 200 leaves 20, one of 221 is refused.
        // Both axes must pass before either is charged.
        const double dt = static_cast<double>(now_ms - lease->last_accepted_ms) / 1000.0;
        const double horizontal =
            std::min(lease->horizontal_credit + kHorizontalRefillPerSecond * dt, kHorizontalCreditMax);
        const double vertical = std::min(lease->vertical_credit + kVerticalRefillPerSecond * dt, kVerticalCreditMax);
        const NativeVec3& from = lease->current.position;
        const double d = std::hypot(observation.position[0] - from[0], observation.position[1] - from[1]);
        const double dz = std::fabs(observation.position[2] - from[2]);
        if (d > horizontal || dz > vertical) return fail("movement-credit");
        lease->horizontal_credit = horizontal - d;
        lease->vertical_credit = vertical - dz;
    } else if (reach > kMaxMountDistance || observation.phase != kPhaseFree ||
               now_ms - lease->grant_ms > kFirstObservationWindowMs) {
        // The first accepted observation needs phase 0, at most 550 from the owner, within 15000
        // ms of the grant.
        return fail("spawn-not-ready-or-too-far");
    }
    const std::uint64_t id = lease->id();
    lease->current = observation;
    lease->current.lease_id = id;
    lease->has_accepted = true;
    lease->last_accepted_ms = now_ms;
    ++lease->accepted_count;
    result = "accepted";
    return true;
}

bool MountSyncTable::player_is_mounted(std::uint32_t owner, std::uint64_t now_ms) const {
    const MountLease* lease = find(owner);
    if (lease == nullptr || !lease->has_accepted) return false;
    const std::uint8_t phase = lease->current.phase;
    // The order test comes first so that the age cannot wrap.
    return phase >= kPhaseMount && phase <= kPhaseDismount && lease->last_accepted_ms <= now_ms &&
           now_ms - lease->last_accepted_ms <= kMountedFreshnessMs;
}

// Unlike player_is_mounted, this counts phase 4 and has no age limit, so a silent lease blocks
// until it is revoked or accepts phase 0.
bool MountSyncTable::blocks_native_observations(std::uint32_t owner) const {
    const MountLease* lease = find(owner);
    return lease != nullptr && lease->has_accepted && lease->current.phase != kPhaseFree;
}

bool MountSyncTable::take_rejection_log(std::uint32_t owner, std::uint64_t now_ms) {
    std::uint64_t& next = next_reject_log_ms_[owner];
    if (now_ms < next) return false;
    next = now_ms + kRejectionLogIntervalMs;
    return true;
}

void MountSyncTable::remove_player(std::uint32_t player) {
    ready_.erase(player);
    next_ready_ms_.erase(player);
    next_reject_log_ms_.erase(player);
    shown_.erase(player);
}

}  // namespace QELMP::Server
