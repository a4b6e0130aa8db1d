#pragma once
// Leases of the mounts and pets that a script grants a player and the player's own client
// simulates: who announced the feature, one lease per owner, and the judgement of each mount
// observation the owner's client reports. Owned by the entry point for the run; main thread only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "protocol/clientevents/ScriptValue.h"

namespace QELMP::Server {

using NativeVec3 = std::array<double, 3>;

// The 30 values of "qel:mountSync:observe:v2", in wire order.
struct MountObservation {
    std::uint64_t lease_id = 0;
    std::uint64_t sequence = 0;
    std::uint8_t phase = 0;  // 0 free, 1 mount, 3 dismount, 4 pet
    std::uint8_t kind = 0;
    NativeVec3 position{};
    NativeVec3 a{}, b{}, c{}, d{}, e{};
    double value = 0.0;
    std::uint8_t mode = 0;
    NativeVec3 offset{};
    NativeVec3 offset_rotation{};
};

inline constexpr std::size_t kMountObservationArguments = 30;
inline constexpr std::size_t kMaxMountResourceNameBytes = 96;

// The argument kinds and every value rule; none when any fails.
std::optional<MountObservation> parse_mount_observation(const ScriptValueList& arguments);
// The 30 values as they travel (a sequence of 0 goes as 1).
ScriptValueList mount_observation_values(const MountObservation& observation);

struct MountLease {
    std::uint32_t owner = 0;
    std::string resource;
    MountObservation current;  // its lease id is the lease's own
    std::uint64_t grant_ms = 0;
    std::uint64_t last_accepted_ms = 0;
    std::uint64_t accepted_count = 0;
    std::uint64_t last_evaluation_ms = 0;  // 0 before the first
    double horizontal_credit = 400.0;
    double vertical_credit = 600.0;
    bool has_accepted = false;

    std::uint64_t id() const { return current.lease_id; }
};

class MountSyncTable {
public:
    // Readiness: taken when now reached the player's next readiness time (then 1000 ms later
    // again); a taken one drops the player's shown records so every visible lease is shown anew.
    bool mark_ready(std::uint32_t player, std::uint64_t now_ms);
    bool is_ready(std::uint32_t player) const { return ready_.count(player) != 0; }

    std::optional<std::uint64_t> grant_lease(std::uint32_t owner, const std::string& resource, std::uint64_t now_ms);
    MountLease* find(std::uint32_t owner);
    const MountLease* find(std::uint32_t owner) const;
    // Takes the lease out of the table (and the owner's rejection-log time); none without one.
    std::optional<MountLease> remove_lease(std::uint32_t owner);

    // The rules in order; `result` names the outcome ("accepted" or the first failing rule).
    bool evaluate_transition(std::uint32_t owner, const MountObservation& observation, std::uint64_t now_ms,
                             const NativeVec3& owner_position, bool owner_eligible, bool path_clear,
                             std::string& result);

    // An accepted observation in phase 1, 2 or 3 at most 1000 ms old.
    bool player_is_mounted(std::uint32_t owner, std::uint64_t now_ms) const;
    // The owner holds a lease whose last accepted observation is in a phase other than 0.
    bool blocks_native_observations(std::uint32_t owner) const;

    // One rejection line per owner per 1000 ms: true when this one may be logged.
    bool take_rejection_log(std::uint32_t owner, std::uint64_t now_ms);

    // What a receiver was shown of a lease.
    struct Shown {
        std::uint64_t accepted_count = 0;
        bool sent = false;
    };
    // Receiver -> (lease id, last shown), by lease id.
    using ShownRecord = std::vector<std::pair<std::uint64_t, Shown>>;
    std::unordered_map<std::uint32_t, ShownRecord>& shown() { return shown_; }
    const std::unordered_map<std::uint32_t, MountLease>& leases() const { return leases_; }

    // The player's readiness, rate times and shown records (the lease goes through revocation).
    void remove_player(std::uint32_t player);

private:
    std::unordered_set<std::uint32_t> ready_;
    std::unordered_map<std::uint32_t, MountLease> leases_;
    std::uint64_t next_lease_id_ = 1;
    std::unordered_map<std::uint32_t, std::uint64_t> next_ready_ms_;
    std::unordered_map<std::uint32_t, std::uint64_t> next_reject_log_ms_;
    std::unordered_map<std::uint32_t, ShownRecord> shown_;
};

}  // namespace QELMP::Server
