#pragma once
// The state behind NativeSync, shared by its files: the trackers, the sent records of each
// feature and the pass times.
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "protocol/native/AnimationNativeTrackers.h"
#include "protocol/native/LookNativeTracker.h"
#include "protocol/native/MountSyncTable.h"
#include "protocol/native/NativeFeatureSenders.h"
#include "protocol/native/NativeSync.h"
#include "protocol/native/SentRecordWalk.h"

namespace QELMP::Server {

struct BuiltinClientEvent;

inline constexpr std::uint64_t kLookPassIntervalMs = 50;
inline constexpr std::uint64_t kAnimationPassIntervalMs = 25;
inline constexpr std::uint64_t kMountPassIntervalMs = 50;

NativeVec3 snapshot_position(const PlayerSession& session);
std::uint8_t movement_mode(const PlayerSession& session);
bool has_skill(const PlayerSession& session, const char* name);
bool within_distance(const NativeVec3& a, const NativeVec3& b, double distance);
// Joined, a snapshot, alive, not frozen and no position command waiting.
bool owner_state_usable(const PlayerSession& session);

struct LookSent {
    std::int64_t sequence = 0;
    std::uint64_t send_ms = 0;
    std::uint32_t owner_revision = 0;
    std::uint32_t receiver_revision = 0;
    bool sent = false;  // a state reached the receiver, so a clearing is owed
};

struct AnimationSent {
    std::int64_t sequence = 0;
    bool sent = false;
};

// Receiving player id -> what was sent to him, by acting player.
template <class Sent>
using SentRecords = std::unordered_map<std::uint32_t, SentList<Sent>>;

struct NativeSync::Impl {
    explicit Impl(NativeSyncServices s) : services(std::move(s)) {}

    // Shared by the look, climb, acrobatics and mount checks.
    bool eligible(const PlayerSession& session, std::uint64_t now_ms) const;

    // Client events.
    void on_look(const BuiltinClientEvent& event);
    void on_climb(const BuiltinClientEvent& event);
    void on_acrobatics(const BuiltinClientEvent& event);
    void on_mount(const BuiltinClientEvent& event);
    void mount_observation(PlayerSession& session, const ScriptValueList& arguments, std::uint64_t now_ms);
    bool mount_path_clear(const PlayerSession& owner, const MountLease& lease, const MountObservation& observation);

    // Passes.
    void look_pass(std::uint64_t now_ms);
    void climb_pass(std::uint64_t now_ms);
    void acrobatics_pass(std::uint64_t now_ms);
    void mount_pass(std::uint64_t now_ms);
    using OwnerSessions = std::unordered_map<std::uint32_t, const PlayerSession*>;
    void revocation_sweep(std::uint64_t now_ms, const OwnerSessions& owners);
    bool publish_mount_sync_state(std::uint32_t receiver, const MountLease& lease, bool active);
    void revoke(std::uint32_t owner, std::uint64_t now_ms);

    NativeSyncServices services;
    LookNativeTracker look;
    ClimbNativeTracker climb;
    AcrobaticsNativeTracker acrobatics;
    MountSyncTable mounts;

    SentRecords<LookSent> look_sent;
    SentRecords<AnimationSent> climb_sent;
    SentRecords<AnimationSent> acrobatics_sent;
    std::uint64_t look_messages = 0;

    std::uint64_t next_look_ms = 0;
    std::uint64_t next_climb_ms = 0;
    std::uint64_t next_acrobatics_ms = 0;
    std::uint64_t next_mount_ms = 0;

    // Reused between passes.
    SentList<LookSent> look_scratch;
    SentList<AnimationSent> animation_scratch;
    MountSyncTable::ShownRecord shown_scratch;
};

}  // namespace QELMP::Server
