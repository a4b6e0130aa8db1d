// The transactions against real sessions (peers that are not connected, so nothing is sent on
// the wire): ammunition limits on pickup, the pickup window, a drop whose owner has no handler,
// and a stopping owner cancelling the drops offered to it.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/PickupTraceRecorder.h"
#include "core/foundation/SteadyClock.h"
#include "core/foundation/WireId.h"
#include "protocol/items/WorldItemTransactions.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {
namespace {

// Drives the item transactions directly, with recording callbacks in place of the script host and
// the client link. A request from pick or drop goes through items, which changes the session, the
// drop table, the pending drops and the ammunition, and reports through the callbacks into told,
// queued and raised. The services point back into the Fixture, so it must not be copied or moved,
// and the members they use are declared before items. A pickup takes its time as an argument,
// which lets a test step past the window without waiting.
struct Fixture {
    ENetPeer peer{};
    PlayerSessionMap sessions;
    WorldItemDropTable drops;
    PendingWorldItemDropTable pending;
    RangedReplication ranged;
    // The answer an owning resource gives to an offered drop; false stands for an owner without a
    // handler.
    bool owner_handles = true;
    std::vector<std::string> told;    // "action code count" sent to the client
    std::vector<std::string> queued;  // "resource event"
    std::vector<std::string> raised;  // server events
    WorldItemTransactions items{WorldItemServices{
        .sessions = sessions,
        .drops = drops,
        .pending = pending,
        .armor = ArmorChangeServices{sessions, [] { return std::uint64_t{50}; }},
        .ranged = &ranged,
        .send_client_event =
            [this](const std::string&, std::uint32_t, const std::string&, const ScriptValueList& a) {
                // The third argument is a text for set_equipment and a number for inventory_set,
                // hence the two ways to print it.
                told.push_back(a[0].as_string() + " " + a[1].as_string() + " " +
                               (a[2].is_string() ? a[2].as_string() : std::to_string(a[2].as_integer())));
                return true;
            },
        .trigger_resource_event = [this](const std::string&, const std::string&,
                                         const ScriptValueList&) { return owner_handles; },
        .trigger_server_event = [this](const std::string& event, const ScriptValueList&) { raised.push_back(event); },
        .running_resources = [] { return std::vector<std::string>{"velmar_rp"}; },
        .queue_notification = [this](const std::string& resource, const std::string& event,
                                     const ScriptValueList&) { queued.push_back(resource + " " + event); },
    }};
    // Refers to an entry of sessions, so that entry must stay in the map as long as the Fixture is
    // used.
    PlayerSession& session;

    // Player 4 is the id that pick and drop write into their packets, and the actor added to
    // ranged is the one whose ammunition the arrow test reads.
    Fixture() : session(sessions.find_or_create(&peer)) {
        session.player_id = 4;
        session.joined = true;
        session.has_snapshot = true;
        ranged.add_actor(4, 1);
    }

    // Puts the drop at x 10, well within the 280 units of reach, and returns its id. The image is
    // read without a test, so the code and count must be ones the table accepts.
    std::uint64_t spawn(const char* code, std::uint32_t count) {
        const auto image = drops.spawn({wire_id(code), count, 0, 10.0f, 0.0f, 0.0f, 0.0f, 0}, 1);
        return image->get(Net::WorldItemDropPacket::drop_id);
    }
    // Names revision 1, that of a drop not yet claimed or withdrawn. The sequence has to rise from
    // call to call within one Fixture, or the pickup counts as stale.
    void pick(std::uint32_t sequence, std::uint64_t drop, std::uint64_t now = 100) {
        Net::WorldItemPickupPacket packet;
        packet.set(Net::WorldItemPickupPacket::player_id, 4);
        packet.set(Net::WorldItemPickupPacket::sequence, sequence);
        packet.set(Net::WorldItemPickupPacket::drop_id, drop);
        packet.set(Net::WorldItemPickupPacket::drop_revision, 1);
        items.handle_pickup(session, packet, now);
    }
    // The client's own count is passed apart from the amount to drop, since a request with a wrong
    // idea of the stock is refused.
    void drop(std::uint32_t sequence, const char* code, std::uint32_t count, std::uint32_t client_count) {
        Net::WorldItemDropRequestPacket packet;
        packet.set(Net::WorldItemDropRequestPacket::player_id, 4);
        packet.set(Net::WorldItemDropRequestPacket::sequence, sequence);
        packet.set(Net::WorldItemDropRequestPacket::item_id, wire_id(code));
        packet.set(Net::WorldItemDropRequestPacket::count, count);
        packet.set(Net::WorldItemDropRequestPacket::held_count, client_count);
        items.handle_drop_request(session, packet, 100);
    }
};

TEST(WorldItemTransactions, ArrowPickupsStayWithin65535AndSetTheAmmunition) {
    // With 5 arrows on the ground, 65533 + 5 = 65538 is over the limit and the pickup is refused
    // as a whole, not cut down to 2. The other case, 65530 + 5 = 65535, just fits.
    const struct {
        std::int32_t held;
        bool picked;
    } cases[] = {{65533, false}, {65530, true}};
    for (const auto& c : cases) {
        Fixture f;
        f.session.inventory["arrow"] = c.held;
        const std::uint64_t id = f.spawn("itam_arrow", 5);
        f.pick(1, id);
        EXPECT_EQ(f.session.inventory["arrow"], c.picked ? 65535 : c.held);
        // The ammunition is set by the granted pickup. The refused case leaves it at 0, although
        // the inventory holds 65533, because the test put the arrows straight into the session.
        EXPECT_EQ(f.ranged.ammo(4, kRangedAmmoArrows), c.picked ? 65535u : 0u);
        EXPECT_EQ(drop_is_live(*f.drops.find(id)), !c.picked);
        ASSERT_EQ(f.told.size(), 1u);
        // The refused case also sends the count once, here the unchanged 65533.
        EXPECT_EQ(f.told[0], "inventory_set arrow " + std::to_string(c.picked ? 65535 : c.held));
        EXPECT_EQ(f.raised.size(), c.picked ? 1u : 0u);
    }
}

TEST(WorldItemTransactions, TheThirteenthPickupOfAWindowIsIgnored) {
    Fixture f;
    for (std::uint32_t i = 1; i <= 12; ++i) f.pick(i, 999);  // accepted, but no such drop
    const std::uint64_t id = f.spawn("itfo_apple", 1);
    // The drop is live and near and the sequence is new, so the window that opened at 100 is what
    // refuses it at 200.
    f.pick(13, id, 200);
    EXPECT_TRUE(drop_is_live(*f.drops.find(id)));
    // 1100 is 1000 after the first pickup, which is enough to start a new window.
    f.pick(14, id, 1100);  // a new window
    EXPECT_FALSE(drop_is_live(*f.drops.find(id)));
    EXPECT_EQ(f.session.inventory["itfo_apple"], 1);
}

// The process-wide trace recorder gets the pickup's samples: the whole request (stage 13) always,
// its claim, broadcast and script event (14 to 16) only when the claim is granted.
TEST(WorldItemTransactions, PickupsLeaveTheirTraceSamples) {
    // The time in the name keeps separate runs from writing to the same file.
    const auto path =
        std::filesystem::temp_directory_path() / ("qelmp-pickup-trace-" + std::to_string(steady_now_us()) + ".log");
    PickupTraceRecorder& recorder = PickupTraceRecorder::global();
    ASSERT_TRUE(recorder.start(path.string()));
    // The recorder may not be running yet when start returns. This waits for at most 2000 short
    // sleeps, and the next assertion fails if it has not come up by then.
    for (int i = 0; i < 2000 && !recorder.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(recorder.running());
    Fixture f;
    const std::uint64_t id = f.spawn("itfo_apple", 1);
    f.pick(1, 999);  // no such drop
    f.pick(2, id);
    // The file is read after the recorder has stopped, so that no sample is added while it is
    // parsed.
    recorder.stop();

    // Each sample as "stage,object,revision,item,player,flags": its two times left out.
    std::vector<std::string> samples;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream columns(line);
        for (std::string field; std::getline(columns, field, ',');) fields.push_back(field);
        // Lines that are not samples are passed over: the header begins with pickup-trace-v1, and
        // a sample has 8 columns, of which columns 1 and 2 hold the times.
        if (fields.size() != 8 || line.rfind("pickup-trace-v1", 0) == 0) continue;
        samples.push_back(fields[0] + "," + fields[3] + "," + fields[4] + "," + fields[5] + "," + fields[6] + "," +
                          fields[7]);
    }
    std::filesystem::remove(path);
    const std::string drop = std::to_string(id);
    // The sample for the whole request comes last because the request ends after its parts: the
    // granted pickup gives validate, broadcast, lua and then server_pickup, while the missing drop
    // 999 gives a single row.
    EXPECT_EQ(samples, (std::vector<std::string>{
                           "server_pickup,999,1,0,4,0",
                           "server_validate," + drop + ",1,0,4,0",
                           "server_broadcast," + drop + ",1,0,4,0",
                           "server_lua," + drop + ",1,0,4,0",
                           "server_pickup," + drop + ",1,0,4,0",
                       }));
}

// Both ways of ending an offer without a commit must leave the same state: nothing pending, and
// the sword back in the inventory and equipped.
TEST(WorldItemTransactions, AnUnhandledDropIsCancelledAtOnceAndAStoppingOwnerCancelsItsDrops) {
    Fixture f;
    f.session.inventory["1h_sword_01"] = 1;
    f.session.weapon_key = "1h_sword_01";
    f.owner_handles = false;
    f.drop(1, "itmw_1h_sword_01", 1, 1);
    EXPECT_TRUE(f.pending.empty());
    EXPECT_EQ(f.session.inventory["1h_sword_01"], 1);
    EXPECT_EQ(f.session.weapon_key, "1h_sword_01");
    // The first pair shows the item and the weapon being taken when the drop is offered, the
    // second pair their return. Even an immediate cancel therefore goes through the full offer,
    // and the client sees both halves.
    EXPECT_EQ(f.told, (std::vector<std::string>{"inventory_set 1h_sword_01 0", "set_equipment weapon ",
                                                "inventory_set 1h_sword_01 1", "set_equipment weapon 1h_sword_01"}));

    f.owner_handles = true;
    f.told.clear();
    f.drop(2, "itmw_1h_sword_01", 1, 1);
    ASSERT_EQ(f.pending.size(), 1u);
    EXPECT_EQ(f.pending.begin()->second.owner, "velmar_rp");
    // The stop of another resource must leave the drop open, since transactions are matched by the
    // owner stored with them.
    f.items.cancel_resource_transactions("another");
    EXPECT_EQ(f.pending.size(), 1u);
    f.items.cancel_resource_transactions("velmar_rp");
    EXPECT_TRUE(f.pending.empty());
    EXPECT_EQ(f.session.inventory["1h_sword_01"], 1);
    EXPECT_EQ(f.session.weapon_key, "1h_sword_01");
    // One notification comes from the unhandled drop and one from the stop, as queued was not
    // cleared in between.
    EXPECT_EQ(f.queued,
              (std::vector<std::string>{"velmar_rp onWorldItemDropCancelled", "velmar_rp onWorldItemDropCancelled"}));
    // Neither drop was committed, so neither may show up as live.
    EXPECT_TRUE(f.drops.snapshot().empty());
}

}  // namespace
}  // namespace QELMP::Server
