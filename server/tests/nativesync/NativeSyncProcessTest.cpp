// Native sync in the running server: three real test clients walk side by side; one acts (looks,
// climbs, rolls, rides a mount a resource granted him) and the others, as their readiness
// allows, receive his states and one clearing when he stops.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "admission/RunningServer.h"
#include "protocol/clientevents/ClientEvent.h"
#include "relay/RelayClients.h"
#include "support/ScriptStep.h"
#include "support/ScriptedServerProcess.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using Server::ScriptValue;
using Server::ScriptValueList;

// Plays whole native sync exchanges over the network between a server process and three clients.
// The script lets a client's "run" event call the server functions for skills and mounts and
// prints each result, and the tests wait for those lines before going on. A client first announces
// which features it can show, the actor then sends an observation, and the tests collect the state
// events that reach the other two and, by their absence, the actor himself. Each test then follows
// the state to its end: a clearing once reports stop, or a revoke when the resource is stopped.
constexpr const char* kScript = R"(
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "skills" then
        print("skills " .. tostring(setPlayerSkill(player, "climbing", true)) .. " " ..
              tostring(setPlayerSkill(player, "acrobatics", true)))
    elseif step == "spawn" then
        print("spawn " .. tostring(createPlayerMount(player)))
    elseif step == "clear" then
        print("clear " .. tostring(destroyPlayerMount(player)))
    end
end)
)";

// Integer and number are distinct kinds to the server, which refuses an observation with one in
// the other's place, so the arguments below spell out which is meant.
ScriptValue i(std::int64_t v) { return ScriptValue::from_integer(v); }
ScriptValue n(double v) { return ScriptValue::from_double(v); }

struct Received {
    std::uint8_t enet_channel = 0;
    Net::ClientEvent event;
};

// The server's client events of one name the client received.
std::vector<Received> events_named(const TestClient& client, const std::string& name) {
    std::vector<Received> found;
    for (const ReceivedPacket& packet : client.packets) {
        if (packet.type() != 18) continue;
        Received received{packet.channel, {}};
        // Decoding fills in the event, so it has to come before the name is compared. A packet
        // that cannot be decoded is left out.
        if (Net::decode_client_event_packet(packet.bytes.data(), packet.bytes.size(), received.event) &&
            received.event.event_name == name) {
            found.push_back(std::move(received));
        }
    }
    return found;
}

std::int64_t int_at(const Received& r, std::size_t at) {
    const std::int64_t* value = r.event.arguments.at(at).if_integer();
    // A value of another kind gives -1, so it is not mistaken for the 0 that marks a clearing.
    return value != nullptr ? *value : -1;
}

double number_at(const Received& r, std::size_t at) {
    const double* value = r.event.arguments.at(at).if_double();
    // An integer is not converted: it gives -1.0 like any other wrong kind.
    return value != nullptr ? *value : -1.0;
}

// A server with the script loaded and three joined clients. The roles differ only in what each
// test lets them announce: Old is the one that stays behind on versions or features.
class NativeSyncProcess : public ScriptedServerProcess {
protected:
    void SetUp() override {
        // A fatal assertion inside start or join leaves only that function, so the wrapper is
        // needed to end SetUp as well.
        ASSERT_NO_FATAL_FAILURE(start(kScript));
        for (const char* name : {"Actor", "Viewer", "Old"}) {
            TestClient& client = add_client(name);
            ASSERT_NO_FATAL_FAILURE(join(client));
            // Pushed in the order the clients are added, so ids[0] belongs to actor(), ids[1] to
            // viewer() and ids[2] to old().
            ids.push_back(RunningServer::own_id(client));
        }
        standing.report_positions();
        // The server must have relayed the actor to both others before a test begins; otherwise a
        // state that fails to arrive could merely mean he is not yet known to them.
        ASSERT_TRUE(pump([&] {
            return RelayTest::count_about(viewer(), 4, ids[0]) > 0 && RelayTest::count_about(old(), 4, ids[0]) > 0;
        })) << child->output();
    }

    TestClient& actor() { return *clients[0]; }
    TestClient& viewer() { return *clients[1]; }
    TestClient& old() { return *clients[2]; }

    bool pump(const std::function<bool()>& done, int timeout_ms = 5000) { return standing.pump(done, timeout_ms); }

    // Waits by pumping with a condition that stays false, so it runs until the time is up while
    // the clients go on being served.
    void wait_ms(int ms) {
        pump([] { return false; }, ms);
    }

    // The map starts each client at 0, so his first event carries sequence 1. run() draws on the
    // same counter, which keeps his events in one rising series.
    void send(TestClient& client, const std::string& channel, const std::string& name, ScriptValueList arguments,
              std::uint8_t enet_channel = 1) {
        send_client_event(client, ++sequences[&client], channel, name, std::move(arguments), enet_channel);
    }

    void run(TestClient& client, const std::string& step) { send_run_step(client, ++sequences[&client], "demo", step); }

    // Searches all the output returned, not just what is new, so a step has to wait for a line
    // that no earlier step printed.
    bool output_has(const std::string& text) {
        return pump([&] { return child->output().find(text) != std::string::npos; });
    }

    std::vector<std::uint32_t> ids;
    RelayTest::StandingClients standing{clients};
    // Refers into standing and must therefore be declared after it.
    std::vector<RelayTest::Walker>& walkers = standing.walkers;
    std::map<TestClient*, std::uint32_t> sequences;
};

TEST_F(NativeSyncProcess, ClimbAndAcrobaticsReachReadyViewersThenOneClearing) {
    run(actor(), "skills");
    // Row 22, the roll sent below, is kept only for a player with the acrobatics skill, so the
    // skills must be in place before the report.
    ASSERT_TRUE(output_has("skills true true\n")) << child->output();
    for (TestClient* client : {&actor(), &viewer(), &old()})
        send(*client, "qel_climb_native", "qel:climb:ready:v1", {});
    // Version 2 readiness counts only after version 1, which is why all three sent version 1
    // first. Old stops there and should get the older form.
    for (TestClient* client : {&actor(), &viewer()}) {
        send(*client, "qel_climb_native", "qel:climb:ready:v2", {});
        send(*client, "qel_acrobatics_native", "qel:acrobatics:ready:v1", {});
    }
    // Gives the server time to take in the readiness, since an observation from a client it does
    // not hold ready is refused.
    wait_ms(100);
    // Kind 2 and side 1 come first. Row 60 is a crafting row, where an attachment is allowed; on a
    // traversal row it would have the whole report refused.
    const std::string prop = "2 1 1.5 -2 3 0 90 -180 1 1 1";
    send(actor(), "qel_climb_native", "qel:climb:observe:v2",
         {i(1), i(60), n(0.5), n(1.0), ScriptValue::from_string(prop)});
    send(actor(), "qel_acrobatics_native", "qel:acrobatics:observe:v1",
         {i(1), i(22), i(0), n(0.25), n(0.0), n(0.0), n(1.0), ScriptValue::from_bool(true)});
    ASSERT_TRUE(pump([&] {
        return !events_named(viewer(), "qel:climb:state:v2").empty() &&
               !events_named(old(), "qel:climb:state:v1").empty() &&
               !events_named(viewer(), "qel:acrobatics:state:v1").empty();
    })) << child->output();

    const Received v2 = events_named(viewer(), "qel:climb:state:v2").front();
    ASSERT_EQ(v2.event.arguments.size(), 7u);
    EXPECT_EQ(int_at(v2, 1), 60);
    EXPECT_EQ(*v2.event.arguments[4].if_string(), "2 1 1.5 -2 3 0 90 -180 1 1 1");
    // The attachment takes a place of its own before the owner's id, which is therefore at 5 here
    // and at 4 in the version 1 event below.
    EXPECT_EQ(int_at(v2, 5), ids[0]);
    EXPECT_LE(int_at(v2, 6), 500) << "the age";
    EXPECT_EQ(v2.enet_channel, 1);
    const Received v1 = events_named(old(), "qel:climb:state:v1").front();
    ASSERT_EQ(v1.event.arguments.size(), 6u) << "no attachments for a version 1 receiver";
    EXPECT_EQ(int_at(v1, 0), 1);
    EXPECT_EQ(int_at(v1, 4), ids[0]);
    const Received roll = events_named(viewer(), "qel:acrobatics:state:v1").front();
    ASSERT_EQ(roll.event.arguments.size(), 10u);
    EXPECT_EQ(int_at(roll, 1), 22);
    EXPECT_EQ(int_at(roll, 8), ids[0]);
    EXPECT_TRUE(events_named(actor(), "qel:climb:state:v1").empty()) << "nobody is sent his own state";
    EXPECT_TRUE(events_named(old(), "qel:acrobatics:state:v1").empty()) << "never announced acrobatics";

    // No further report: after 500 ms each receiver gets one clearing, then nothing more.
    auto clearings = [&](TestClient& client, const char* name) {
        std::size_t count = 0;
        // Animation 0 marks a clearing, in climb and acrobatics events alike.
        for (const Received& r : events_named(client, name)) count += int_at(r, 1) == 0 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(pump([&] {
        // The climb clearing arrives as a version 1 event even at the viewer, who received the
        // state itself as version 2.
        return clearings(viewer(), "qel:climb:state:v1") > 0 && clearings(old(), "qel:climb:state:v1") > 0 &&
               clearings(viewer(), "qel:acrobatics:state:v1") > 0;
    })) << child->output();
    // Leaves time for a second clearing to turn up, which the exact counts below would then catch.
    wait_ms(300);
    EXPECT_EQ(clearings(viewer(), "qel:climb:state:v1"), 1u);
    EXPECT_EQ(clearings(old(), "qel:climb:state:v1"), 1u);
    EXPECT_EQ(clearings(viewer(), "qel:acrobatics:state:v1"), 1u);
    EXPECT_EQ(events_named(viewer(), "qel:climb:state:v2").size(), 1u) << "one state per observation";
    const auto old_states = events_named(old(), "qel:climb:state:v1");
    EXPECT_EQ(int_at(old_states.back(), 0), 2) << "the clearing follows the last sequence sent";
}

TEST_F(NativeSyncProcess, LookStateReachesReadyViewerAndEndsWithOneReliableClearing) {
    // Old stays silent here, so that the last check can show he gets no look events.
    for (TestClient* client : {&actor(), &viewer()}) send(*client, "qel_look_native", "qel:look:ready:v1", {});
    wait_ms(100);
    // The third value must be close to the actor's last movement packet: a report more than 128
    // behind is not stored. The walker's current sequence meets that.
    send(actor(), "qel_look_native", "qel:look:observe:v1",
         {i(1), i(0), i(walkers[0].sequence), n(30.0), n(-10.0), n(0.75)}, 0);
    ASSERT_TRUE(pump([&] { return !events_named(viewer(), "qel:look:state:v1").empty(); })) << child->output();
    const Received state = events_named(viewer(), "qel:look:state:v1").front();
    ASSERT_EQ(state.event.arguments.size(), 9u);
    EXPECT_EQ(state.enet_channel, 0);
    EXPECT_EQ(number_at(state, 3), 30.0);
    EXPECT_EQ(number_at(state, 5), 0.75);
    EXPECT_EQ(int_at(state, 6), ids[0]);

    ASSERT_TRUE(pump([&] {
        // The wait above ended with at least one state received, so the list is not empty and
        // back() is valid.
        const auto states = events_named(viewer(), "qel:look:state:v1");
        return number_at(states.back(), 5) == 0.0 && int_at(states.back(), 1) == 0;
    })) << child->output();
    wait_ms(300);
    std::size_t clearings = 0;
    std::int64_t counter = 0;
    for (const Received& r : events_named(viewer(), "qel:look:state:v1")) {
        // Compared strictly from 0 upwards, so a repeated or late message fails as well as a
        // missing counter.
        EXPECT_GT(int_at(r, 0), counter) << "the look message counter rises";
        counter = int_at(r, 0);
        EXPECT_EQ(int_at(r, 8), 0) << "the viewer's own dimension revision";
        // The state was sent with a blend of 0.75, so a blend of exactly 0 can only be the
        // clearing. It travels on channel 1, the state on channel 0.
        if (number_at(r, 5) == 0.0) {
            ++clearings;
            EXPECT_EQ(r.enet_channel, 1);
        }
    }
    EXPECT_EQ(clearings, 1u);
    EXPECT_TRUE(events_named(old(), "qel:look:state:v1").empty()) << "never announced look";
}

TEST_F(NativeSyncProcess, ScriptGrantsLeaseWhoseAcceptedObservationsViewersReceive) {
    const std::string owner = std::to_string(ids[0]);
    run(actor(), "spawn");
    ASSERT_TRUE(output_has("spawn false\n")) << "no readiness yet\n" << child->output();
    for (TestClient* client : {&actor(), &viewer()}) send(*client, "qel_mount_native", "qel:mountSync:ready:v2", {});
    wait_ms(50);
    run(actor(), "spawn");
    // Both the grant and its delivery have to work for this answer, as a grant that cannot be
    // delivered is withdrawn.
    ASSERT_TRUE(output_has("spawn true\n")) << child->output();
    ASSERT_TRUE(pump([&] { return !events_named(actor(), "qel:mountSync:grant:v2").empty(); }));
    const Received grant = events_named(actor(), "qel:mountSync:grant:v2").front();
    const std::int64_t lease = int_at(grant, 0);
    EXPECT_EQ(*grant.event.arguments.at(1).if_string(), "demo");

    // Builds the 30 values of an observation: 7 leading ones, 15 at index 7 to 21, one each at 22
    // and 23, and 6 more. Index 3 and index 23 must be integers, the position from index 4 on must
    // be numbers.
    auto observation = [&](std::int64_t sequence, std::int64_t phase, double x) {
        ScriptValueList values{i(lease), i(sequence), i(phase), i(0), n(x), n(0.0), n(0.0)};
        for (int k = 0; k < 15; ++k) values.push_back(n(1.0));
        values.push_back(n(2.0));
        values.push_back(i(0));
        for (int k = 0; k < 6; ++k) values.push_back(n(0.0));
        return values;
    };
    // A lease has to begin with phase 0, so this first report in phase 1 is refused and the reason
    // is logged.
    send(actor(), "qel_mount_native", "qel:mountSync:observe:v2", observation(1, 1, 50.0));
    ASSERT_TRUE(
        output_has("[mount-sync] rejected owner=" + owner + " phase=1 sequence=1 reason=spawn-not-ready-or-too-far\n"))
        << child->output();
    // Longer than the 40 ms that must lie between evaluations, so the next report cannot fail on
    // the rate.
    wait_ms(60);
    send(actor(), "qel_mount_native", "qel:mountSync:observe:v2", observation(2, 0, 50.0));
    ASSERT_TRUE(output_has("[mount-sync] owner=" + owner + " id=" + std::to_string(lease) + " phase=0 sequence=2\n"))
        << child->output();
    ASSERT_TRUE(pump([&] { return !events_named(viewer(), "qel:mountSync:state:v2").empty(); }));
    const Received state = events_named(viewer(), "qel:mountSync:state:v2").front();
    // The 30 observed values, followed by the owner's id and a flag that tells whether the lease
    // is active.
    ASSERT_EQ(state.event.arguments.size(), 32u);
    EXPECT_EQ(int_at(state, 0), lease);
    EXPECT_EQ(int_at(state, 1), 2);
    EXPECT_EQ(number_at(state, 4), 50.0);
    EXPECT_EQ(int_at(state, 30), ids[0]);
    EXPECT_TRUE(*state.event.arguments[31].if_boolean());
    EXPECT_TRUE(events_named(actor(), "qel:mountSync:state:v2").empty()) << "the owner is not shown his own";

    // The granting resource stops: the lease ends, the viewer is told it is inactive.
    child->console("stop demo");
    // The revoke line gives the phase last accepted, which is still 0.
    ASSERT_TRUE(output_has("[mount-sync] revoke owner=" + owner + " id=" + std::to_string(lease) + " phase=0"))
        << child->output();
    ASSERT_TRUE(pump([&] {
        // Exactly two: one state for the accepted observation and one that ends it. The rejected
        // report produced none.
        return events_named(viewer(), "qel:mountSync:state:v2").size() == 2 &&
               !events_named(actor(), "qel:mountSync:revoke:v2").empty();
    })) << child->output();
    EXPECT_FALSE(*events_named(viewer(), "qel:mountSync:state:v2").back().event.arguments[31].if_boolean());
    EXPECT_EQ(int_at(events_named(actor(), "qel:mountSync:revoke:v2").front(), 0), lease);
}

}  // namespace
}  // namespace QELMP::Test
