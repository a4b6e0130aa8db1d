// The mount spawn trial and the lease lifetime of NativeSync on an injected clock, with sessions
// whose peers are not connected (so nothing can be delivered).
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <string>

#include "protocol/clientevents/ClientEventChannels.h"
#include "protocol/clientevents/ClientEventSequence.h"
#include "protocol/native/LookNativeTracker.h"
#include "protocol/native/MountSyncTable.h"
#include "protocol/native/NativeFeatureSenders.h"
#include "protocol/native/NativeSync.h"

namespace QELMP::Server {
namespace {

// Runs NativeSync inside the test process, with sessions built by hand and the time passed into
// each call. Leases come either from the mount spawn trial, which must also deliver the grant, or
// straight from the mount table where a test needs a lease to exist. The sweep in
// replicate_mount_sync then decides whether a lease lives on, from its age, its last observation,
// the granting resource and the owner's state. Look reports enter through the installed receiver,
// which consults the same mount table before it keeps them.
ScriptValueList request(const char* text) { return {ScriptValue::from_string(text)}; }

class NativeSyncLease : public ::testing::Test {
protected:
    void SetUp() override {
        // Two pointers into the session map are kept for the whole test, so adding the viewer must
        // not move the owner's session.
        owner = &add(4, 0.0f);
        viewer = &add(5, 100.0f);
        sync.install(receivers);
    }

    // The id doubles as the index into peers and must stay below 8. The peers are zeroed, which in
    // ENet is the disconnected state, so a send to them fails.
    PlayerSession& add(std::uint32_t id, float x) {
        PlayerSession& session = sessions.find_or_create(&peers[id]);
        session.player_id = id;
        session.joined = true;
        session.has_snapshot = true;
        session.snapshot.set(Net::PlayerMovementPacket::x, x);
        session.snapshot.set(Net::PlayerMovementPacket::movement_mode, 1);
        return session;
    }

    // An accepted first observation of the owner's lease at `now`.
    std::uint64_t lease_with_observation(std::uint64_t now) {
        // Goes to the table directly, because a grant made through NativeSync would be withdrawn
        // when it cannot be delivered.
        sync.mounts().mark_ready(4, now);
        const std::uint64_t id = *sync.mounts().grant_lease(4, "stable", now);
        MountObservation o;
        o.lease_id = id;
        o.sequence = 1;
        std::string result;
        // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
        EXPECT_TRUE(sync.mounts().evaluate_transition(4, o, now, {0.0, 0.0, 0.0}, true, true, result)) << result;
        return id;
    }

    void look(std::uint64_t now, std::int64_t sequence) {
        Net::ClientEvent event;
        event.channel = "qel_look_native";
        event.event_name = "qel:look:observe:v1";
        event.arguments = {ScriptValue::from_integer(sequence), ScriptValue::from_integer(0),
                           ScriptValue::from_integer(0),        ScriptValue::from_double(5.0),
                           ScriptValue::from_double(1.0),       ScriptValue::from_double(0.5)};
        // The snapshot gets the same time as the report, so an old snapshot cannot be what stops
        // it.
        owner->snapshot_ms = now;
        // Calls the receiver that install() filled in, without encoding or sending a packet.
        receivers.look(BuiltinClientEvent{*owner, event, 0, now});
    }

    ENetPeer peers[8]{};
    PlayerSessionMap sessions;
    ClientEventSequence sequence;
    NativeFeatureSenders senders{sessions, sequence};
    bool stable_running = true;
    // Declared after sessions, senders and stable_running, which it uses, so it is built after
    // them and destroyed before them. The callback tells whether a resource runs: "stable" follows
    // the flag, and any other name counts as running.
    NativeSync sync{NativeSyncServices{sessions, senders, 15000.0, {}, [this](const std::string& name) {
                                           return name != "stable" || stable_running;
                                       }}};
    ClientEventReceivers receivers;
    PlayerSession* owner = nullptr;
    PlayerSession* viewer = nullptr;
};

TEST_F(NativeSyncLease, SpawnTrialRefusals) {
    // With readiness given, its absence cannot be the reason for a refusal below.
    sync.mounts().mark_ready(4, 0);
    struct Case {
        const char* name;
        std::uint32_t player;
        ScriptValueList arguments;
        // May be empty; it is then skipped and the owner stays as SetUp left him.
        std::function<void(PlayerSession&)> state;
    };
    const Case cases[] = {
        {"player 0", 0, request("spawn"), {}},
        {"capital letter", 4, request("Spawn"), {}},
        {"an extra argument", 4, {ScriptValue::from_string("clear"), ScriptValue::from_integer(1)}, {}},
        {"frozen", 4, request("spawn"), [](PlayerSession& s) { s.frozen = true; }},
        {"dead", 4, request("spawn"),
         [](PlayerSession& s) { s.state_images.life_state.set(Net::PlayerLifeStatePacket::state, 2); }},
        {"not yet moving", 4, request("spawn"), [](PlayerSession& s) { s.has_snapshot = false; }},
        {"position command waiting", 4, request("spawn"), [](PlayerSession& s) { s.position_commands.emplace_back(); }},
        // The grant cannot reach a disconnected client, so it is withdrawn.
        {"grant undeliverable", 4, request("spawn"), {}},
    };
    for (const Case& c : cases) {
        if (c.state) c.state(*owner);
        EXPECT_FALSE(sync.mount_spawn_trial(c.player, "stable", c.arguments, 100)) << c.name;
        // A refusal must leave no lease behind, which matters most in the last case, where a grant
        // is made and then taken back.
        EXPECT_FALSE(sync.player_holds_mount_lease(4)) << c.name;
        // Undoes whatever the case changed, so the next one starts from an owner who could spawn.
        owner->frozen = false;
        owner->state_images.life_state.set(Net::PlayerLifeStatePacket::state, 0);
        owner->has_snapshot = true;
        owner->position_commands.clear();
    }
    EXPECT_TRUE(sync.mount_spawn_trial(4, "stable", request("clear"), 100)) << "clear without a lease";
}

TEST_F(NativeSyncLease, ClearBelongsToTheGrantingResource) {
    lease_with_observation(1000);
    // The resource "other" did not grant this lease, so its clear is refused and the lease stays.
    EXPECT_FALSE(sync.mount_spawn_trial(4, "other", request("clear"), 1100));
    EXPECT_TRUE(sync.player_holds_mount_lease(4));
    EXPECT_TRUE(sync.mount_spawn_trial(4, "stable", request("clear"), 1100));
    EXPECT_FALSE(sync.player_holds_mount_lease(4));
}

TEST_F(NativeSyncLease, SweepRevokesSilentUnobservedAndOrphanedLeases) {
    lease_with_observation(1000);
    // The observation was accepted at 1000, so 21000 is the last moment within the 20000 ms of
    // silence allowed.
    sync.replicate_mount_sync(21000);
    EXPECT_TRUE(sync.player_holds_mount_lease(4)) << "20000 ms after the last observation";
    sync.replicate_mount_sync(21001);
    EXPECT_FALSE(sync.player_holds_mount_lease(4));

    // The earlier readiness still holds. With no observation yet, the shorter limit of 15000 ms
    // from the grant applies, which ends at 45000.
    sync.mounts().grant_lease(4, "stable", 30000);
    sync.replicate_mount_sync(45000);
    EXPECT_TRUE(sync.player_holds_mount_lease(4)) << "15000 ms without an observation";
    sync.replicate_mount_sync(45001);
    EXPECT_FALSE(sync.player_holds_mount_lease(4));

    sync.mounts().grant_lease(4, "stable", 50000);
    stable_running = false;
    // The sweep runs 1 ms after the grant, so neither time limit can be what ends the lease. The
    // same holds for the frozen owner below.
    sync.replicate_mount_sync(50001);
    EXPECT_FALSE(sync.player_holds_mount_lease(4)) << "the granting resource stopped";

    stable_running = true;
    sync.mounts().grant_lease(4, "stable", 60000);
    owner->frozen = true;
    sync.replicate_mount_sync(60001);
    EXPECT_FALSE(sync.player_holds_mount_lease(4)) << "a frozen owner";
}

TEST_F(NativeSyncLease, MountedPhaseStopsLookObservations) {
    sync.look().mark_ready(4);
    const std::uint64_t id = lease_with_observation(1000);
    look(1000, 1);
    EXPECT_EQ(sync.look().find(4)->observation.sequence, 1) << "phase 0 leaves look alone";
    MountObservation mounted;
    mounted.lease_id = id;
    mounted.sequence = 2;
    mounted.phase = 1;
    std::string result;
    // 100 ms after the first observation and without any movement, so neither the rate nor the
    // movement credit stands in the way.
    ASSERT_TRUE(sync.mounts().evaluate_transition(4, mounted, 1100, {0.0, 0.0, 0.0}, true, true, result)) << result;
    EXPECT_TRUE(sync.player_is_mounted(4, 1100));
    // Comes 200 ms after the stored look report with a new sequence, which leaves the mount as the
    // reason it is not kept.
    look(1200, 2);
    EXPECT_EQ(sync.look().find(4)->observation.sequence, 1) << "not stored while mounted";
    // Leaving must clear the lease, the look record and the mount readiness together, or a later
    // player with this id would inherit them.
    sync.remove_player(4, 1300);
    EXPECT_FALSE(sync.player_holds_mount_lease(4));
    EXPECT_EQ(sync.look().find(4), nullptr);
    EXPECT_FALSE(sync.mounts().is_ready(4));
}

}  // namespace
}  // namespace QELMP::Server
