#pragma once
// Native feature synchronisation between clients: where players look, their climb and
// acrobatics animations, and the mounts and pets scripts grant them. Each client report is
// checked against the player's own state before it is kept, and the kept states are sent to the
// nearby players whose clients announced the feature; receivers learn of a stop through one
// clearing message. Main thread only: the reports arrive through the client event channels, the
// passes run in the main loop, the mount grants come from the scripts' client event sink.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class AcrobaticsNativeTracker;
class ClimbNativeTracker;
class ColliderGrid;
class LookNativeTracker;
class MountSyncTable;
class NativeFeatureSenders;
struct ClientEventReceivers;

struct NativeSyncServices {
    PlayerSessionMap& sessions;
    NativeFeatureSenders& senders;
    double sync_distance = 0.0;
    // The collider grid of NPCs and monsters, refreshed. Unset: nothing blocks a mount.
    std::function<const ColliderGrid&()> collision_grid = {};
    // Whether a resource of that name runs. Unset: every resource runs.
    std::function<bool(const std::string&)> resource_running = {};
};

class NativeSync {
public:
    explicit NativeSync(NativeSyncServices services);
    ~NativeSync();
    NativeSync(const NativeSync&) = delete;
    NativeSync& operator=(const NativeSync&) = delete;

    // The receivers of the look, climb, acrobatics and mount channels.
    void install(ClientEventReceivers& receivers);

    // A script's "qel:mountSpawnTrial:v2" with ["spawn"] or ["clear"] for a player.
    bool mount_spawn_trial(std::uint32_t player, const std::string& resource, const ScriptValueList& arguments,
                           std::uint64_t now_ms);

    // Every main-loop pass: mount, acrobatics, then climb, each when its own time came.
    void replicate_native_states(std::uint64_t now_ms);
    // Every main-loop pass after those: the look pass when its time came.
    void replicate_look_states(std::uint64_t now_ms);
    // After an entity's dimension changed: the mount, climb and acrobatics passes at once.
    void replicate_after_dimension_change(std::uint64_t now_ms);

    // The single passes, regardless of their times.
    void replicate_mount_sync(std::uint64_t now_ms);
    void replicate_acrobatics_state(std::uint64_t now_ms);
    void replicate_climb_state(std::uint64_t now_ms);
    void replicate_look(std::uint64_t now_ms);

    // The player's quit: the lease is revoked, then the player leaves every native table.
    void remove_player(std::uint32_t player, std::uint64_t now_ms);
    void revoke_mount_sync(std::uint32_t owner, std::uint64_t now_ms);

    // For moves between dimensions and melee hits.
    bool player_holds_mount_lease(std::uint32_t player) const;
    bool player_is_mounted(std::uint32_t player, std::uint64_t now_ms) const;
    bool player_is_climbing(std::uint32_t player, std::uint64_t now_ms) const;

    LookNativeTracker& look();
    ClimbNativeTracker& climb();
    AcrobaticsNativeTracker& acrobatics();
    MountSyncTable& mounts();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
