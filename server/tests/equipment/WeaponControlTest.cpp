// Weapon control without a network: the torch rules of the equipment evaluation, the expiry and
// pacing of weapon request results, and a late clear readback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <enet/enet.h>

#include "core/foundation/WireId.h"
#include "protocol/clientevents/ClientEvent.h"
#include "protocol/items/EquipmentControl.h"

namespace QELMP::Server {
namespace {

using WeaponControl::PendingControlRequest;

// Checks the equipment rules and the weapon request handling by calling them directly, with
// hand-built sessions and times passed in as plain numbers. The evaluation test reads the packet
// returned for a report. The request tests fill a session's pending list or the result queue, let
// one call end or remove entries, and then run a delivery pass whose events are noted in a list.
// The tracking tests write a weapon state, mark the player or not, and run the tracking pass.
Net::EquipmentStatePacket report(std::uint8_t weapon, std::uint8_t equipped, std::uint16_t flags, std::uint32_t item) {
    Net::EquipmentStatePacket p;
    p.set(Net::EquipmentStatePacket::weapon_kind, weapon);
    p.set(Net::EquipmentStatePacket::equipped_kind, equipped);
    // A nonzero start value, so that the check for option 0 after the torch is put away proves
    // that the field was cleared.
    p.set(Net::EquipmentStatePacket::option, 2);  // option
    p.set(Net::EquipmentStatePacket::flags, flags);
    p.set(Net::EquipmentStatePacket::item_id, item);
    return p;
}

TEST(EquipmentEvaluation, TorchInHandIsKeptOnlyWhileTheWeaponIsOut) {
    const ItemCounts inventory{{"itmw_1h_torch", 1}, {"1h_sword_01", 1}};
    const std::uint32_t torch = wire_id("itmw_1h_torch");
    const std::uint32_t sword = wire_id("1h_sword_01");
    struct Case {
        const char* what;
        Net::EquipmentStatePacket request;
        std::uint8_t result, weapon, equipped;
        std::uint16_t flags;
        std::uint32_t item;
    };
    // With the torch out, kind 5 in both fields passes unchanged. Put away, the weapon kind is 0
    // and the evaluation falls back to the sword: equipped kind 5 becomes 1 and the item changes
    // with it. When the two kinds disagree, as 1 and 5 do, the report is rejected and the packet
    // comes back as it was sent.
    const Case cases[] = {
        {"torch out", report(5, 5, 6, torch), kEquipmentAccepted, 5, 5, 6, torch},
        {"torch put away", report(0, 5, 4, torch), kEquipmentCorrected, 0, 1, 4, sword},
        {"torch kind mismatch", report(1, 5, 6, torch), kEquipmentRejected, 1, 5, 6, torch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EquipmentEvaluation out = evaluate_equipment_request(inventory, "1h_sword_01", c.request);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.packet.get(Net::EquipmentStatePacket::weapon_kind), c.weapon);
        EXPECT_EQ(out.packet.get(Net::EquipmentStatePacket::equipped_kind), c.equipped);
        EXPECT_EQ(out.packet.get(Net::EquipmentStatePacket::flags), c.flags);
        EXPECT_EQ(out.packet.get(Net::EquipmentStatePacket::item_id), c.item);
        EXPECT_FALSE(out.equipped_changed);  // the torch never becomes the equipped weapon
    }
    // Without an owned table weapon to fall back on, putting the torch away clears everything.
    const EquipmentEvaluation bare = evaluate_equipment_request({{"itmw_1h_torch", 1}}, "", report(0, 5, 4, torch));
    // Clearing counts as accepted, not corrected, although the packet returned differs from the
    // request.
    EXPECT_EQ(bare.result, kEquipmentAccepted);
    EXPECT_EQ(bare.packet.get(Net::EquipmentStatePacket::item_id), 0u);
    EXPECT_EQ(bare.packet.get(Net::EquipmentStatePacket::flags), 0u);
    EXPECT_EQ(bare.packet.get(Net::EquipmentStatePacket::option), 0u);
}

class WeaponSteps : public ::testing::Test {
protected:
    // The callback notes each event as resource, event name, reason and request id, for example
    // "demo onPlayerWeaponChangeResult superseded 64". It uses raised, which is constructed after
    // control, so it may only be called once the fixture is complete.
    WeaponSteps()
        : control(EquipmentServices{
              .sessions = sessions,
              .trigger_resource_event =
                  [this](const std::string& resource, const std::string& event, const ScriptValueList& arguments) {
                      raised.push_back(resource + " " + event + " " + arguments[3].as_string() + " " +
                                       std::to_string(arguments[4].as_integer()));
                      return true;
                  },
          }) {}

    // The id is also the index into peers, so it must stay below 4. The revision 1 set here
    // matches the default of request(); a request with another revision does not survive the
    // expiry pass.
    PlayerSession& player(std::uint32_t id) {
        PlayerSession& session = sessions.find_or_create(&peers[id]);
        session.player_id = id;
        session.joined = true;
        session.state_images.life_state.set(Net::PlayerLifeStatePacket::revision, 1);
        return session;
    }

    static PendingControlRequest request(std::int64_t id, std::string code, std::uint64_t created,
                                         std::uint32_t revision = 1) {
        return PendingControlRequest{id, std::move(code), "demo", created, revision};
    }

    ENetPeer peers[4]{};
    PlayerSessionMap sessions;
    EquipmentControl control;
    std::vector<std::string> raised;
};

TEST_F(WeaponSteps, UnconfirmedRequestsExpireWithTheirReason) {
    PlayerSession& alive = player(1);
    alive.weapon_control.pending = {request(1, "1h_sword_01", 1000), request(2, "bow_long_01", 2001),
                                    request(3, "", 1500, 7)};
    PlayerSession& downed = player(2);
    downed.state_images.life_state.set(Net::PlayerLifeStatePacket::state, kLifeDowned);
    downed.weapon_control.pending = {request(4, "1h_axe_01", 9000)};

    // At time 10000 request 1 is 9000 ms old and times out, while request 2 at 7999 ms stays.
    // Request 3 is 8500 ms old, but its revision 7 does not match, and that reason wins over its
    // age. Request 4 is only 1000 ms old and ends because its player is downed.
    control.expire_weapon_control_requests(10000);
    control.deliver_weapon_change_results();
    EXPECT_EQ(raised, (std::vector<std::string>{
                          "demo onPlayerWeaponChangeResult client-confirmation-timeout 1",
                          "demo onPlayerWeaponChangeResult character-changed-or-not-alive 3",
                          "demo onPlayerWeaponChangeResult character-changed-or-not-alive 4",
                      }));
    ASSERT_EQ(alive.weapon_control.pending.size(), 1u);  // 7999 ms old
    EXPECT_EQ(alive.weapon_control.pending[0].request_id, 2);
    EXPECT_TRUE(downed.weapon_control.pending.empty());
}

TEST_F(WeaponSteps, AtMost64ResultsAreRaisedPerPassOldestFirst) {
    for (std::int64_t id = 1; id <= 100; ++id) {
        queue_player_control_event(control.results(), 1, request(id, "", 0), false, "superseded");
    }
    // Of the 100 queued results this pass raises ids 1 to 64; the other 36 wait in the queue for
    // the next pass and are not lost.
    control.deliver_weapon_change_results();
    ASSERT_EQ(raised.size(), 64u);
    EXPECT_EQ(raised.back(), "demo onPlayerWeaponChangeResult superseded 64");
    control.deliver_weapon_change_results();
    ASSERT_EQ(raised.size(), 100u);
    EXPECT_EQ(raised.back(), "demo onPlayerWeaponChangeResult superseded 100");

    // A full queue takes nothing more.
    for (std::size_t i = 0; i < kWeaponResultQueueLimit + 5; ++i) {
        queue_player_control_event(control.results(), 1, request(1, "", 0), false, "superseded");
    }
    EXPECT_EQ(control.results().size(), kWeaponResultQueueLimit);
}

TEST_F(WeaponSteps, AStoppedResourceLeavesNoRequestsOrResults) {
    PlayerSession& session = player(1);
    PendingControlRequest other = request(2, "bow_long_01", 0);
    other.owner_resource = "other";
    session.weapon_control.pending = {request(1, "1h_sword_01", 0), other, request(3, "", 0)};
    queue_player_control_event(control.results(), 1, request(4, "", 0), false, "superseded");
    queue_player_control_event(control.results(), 1, other, false, "superseded");
    // Runs before the delivery, as the queue also holds a result for demo. Requests 1 and 3 leave
    // the pending list and result 4 leaves the queue; what belongs to the resource "other" stays
    // in both places.
    control.remove_resource_requests("demo");
    ASSERT_EQ(session.weapon_control.pending.size(), 1u);
    EXPECT_EQ(session.weapon_control.pending[0].request_id, 2);
    control.deliver_weapon_change_results();
    EXPECT_EQ(raised, (std::vector<std::string>{"other onPlayerWeaponChangeResult superseded 2"}));
}

TEST_F(WeaponSteps, ClearReadbackCommitsOnlyWithinTheRequestLifetime) {
    struct Case {
        std::uint64_t now;
        const char* result;
        bool cleared;
    };
    // The request was made at 1000. At 8999 it is 7999 ms old and the clear takes effect; at 9000
    // it is exactly 8000 ms old and already too late, so the lifetime excludes its end.
    const Case cases[] = {{8999, "confirmed 1", true}, {9000, "invalid-or-stale-readback 1", false}};
    std::uint32_t sequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        PlayerSession& session = player(1);
        session.weapon_key = "1h_sword_01";
        session.state_images.equipment = report(1, 1, 6, wire_id("1h_sword_01"));
        session.weapon_control.pending = {request(1, "", 1000)};
        Net::ClientEvent event;
        event.sequence = ++sequence;
        event.arguments = {ScriptValue::from_integer(1), ScriptValue::from_bool(true), ScriptValue::from_string(""),
                           ScriptValue::from_bool(true), ScriptValue::from_string(""), ScriptValue::from_string("")};
        control.handle_weapon_report(session, event, c.now);
        control.deliver_weapon_change_results();
        ASSERT_FALSE(raised.empty());
        EXPECT_EQ(raised.back(), std::string("demo onPlayerWeaponChangeResult ") + c.result);
        EXPECT_EQ(session.weapon_key.empty(), c.cleared);
        EXPECT_EQ((session.state_images.equipment.get(Net::EquipmentStatePacket::item_id) == 0), c.cleared);
        // The late readback ends the request too; it does not stay pending until an expiry pass.
        EXPECT_TRUE(session.weapon_control.pending.empty());
    }
}

// The tracking looks only at marked players: a written input with its mark raises the change on
// the next pass; the test build stops at a write that forgot it, before the backstop would hide it.
struct TrackedPlayer {
    ENetPeer peer{};
    PlayerSessionMap sessions;
    std::vector<std::string> events;
    EquipmentControl control{EquipmentServices{
        .sessions = sessions,
        .trigger_server_event =
            [this](const std::string& name, const ScriptValueList& arguments) {
                events.push_back(name + " " + std::to_string(*arguments[0].if_integer()) + " " +
                                 *arguments[1].if_string() + " " + *arguments[2].if_string());
            },
    }};
    PlayerSession& session = sessions.find_or_create(&peer);

    TrackedPlayer() {
        session.player_id = 7;
        session.joined = true;
        session.state_images.equipment = report(0, 0, 0, 0);
        session.state_images.equipment.set(Net::EquipmentStatePacket::server_time_ms, 1);
        session.state_images.has_equipment = true;
        control.track_weapon_modes(1000);  // records "none"
    }
    // Writes the fields without marking the player; a test has to call mark_weapon_mode() itself,
    // and the death test leaves it out on purpose.
    void draw_sword() {
        session.state_images.equipment.set(Net::EquipmentStatePacket::weapon_kind, 1);
        session.state_images.equipment.set(Net::EquipmentStatePacket::flags, 6);
    }
};

TEST(WeaponModeTracking, AMarkedWriteIsSeenAndAVisitUnmarks) {
    TrackedPlayer t;
    for (int i = 0; i < 3; ++i) t.control.track_weapon_modes(1000);
    EXPECT_TRUE(t.events.empty());
    EXPECT_EQ(t.sessions.pose_marks().marked_count(PoseRefreshKind::weapon_mode), 0u);
    t.draw_sword();
    t.session.mark_weapon_mode();
    t.control.track_weapon_modes(1000);
    EXPECT_EQ(t.events, std::vector<std::string>{"onPlayerWeaponModeChange 7 none melee"});
    EXPECT_EQ(t.sessions.pose_marks().marked_count(PoseRefreshKind::weapon_mode), 0u);
}

TEST(WeaponModeTrackingDeathTest, AnUnmarkedWriteStopsTheTestBuild) {
    // This style starts the test program again for the child process instead of only forking,
    // which keeps it reliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The player is built inside the statement, so its whole life is in the child process. The
    // pass in its constructor has to run through; the one after draw_sword() has to end the
    // process with the given text on stderr.
    EXPECT_DEATH(
        {
            TrackedPlayer t;
            t.draw_sword();
            t.control.track_weapon_modes(1000);
        },
        "WEAPON_MODE_UNMARKED player=7");
}

}  // namespace
}  // namespace QELMP::Server
