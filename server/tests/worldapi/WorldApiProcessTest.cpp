// The world functions in the running server with real clients: a 3D text reaches every client and
// one that joins later, a resource's stop removes its texts, ids stay unused after a restart,
// each clock setter sends the environment at once and reaches another resource's handlers, a
// world object state reaches joined and later admitted clients, and each resource adds at most
// its share of world objects.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admission/AdmissionTestSupport.h"
#include "admission/ClientGroup.h"
#include "admission/ServerChild.h"
#include "protocol/clientevents/ClientEvent.h"
#include "protocol/worldobjects/WorldObjectStates.h"
#include "servercore/ServerTestFiles.h"
#include "support/TestClient.h"
#include "worldapi/ResourceServer.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using TestSupport::ServerFolder;

constexpr std::uint8_t kTypeClientEvent = 18;
constexpr std::uint8_t kTypeWorldObjectState = 35;
constexpr std::uint8_t kTypeWorldEnvironment = 38;

// Console commands run these; every line printed tells the test a result.
constexpr const char* kWorldScript = R"(
addCommandHandler("text", function(_, _, what)
    if what == "create" then
        print("created " .. tostring(create3DText("Shop", 1, 2, 3)) .. " " .. tostring(create3DText("Inn", 4, 5, 6)))
    end
end)
addCommandHandler("clock", function(_, _, what)
    if what == "time" then print("setTime " .. tostring(setTime(6, 30, 2)))
    elseif what == "rate" then print("setMinuteDuration " .. tostring(setMinuteDuration(250)))
    elseif what == "weather" then print("setWeather " .. tostring(setWeather("rain1")))
    elseif what == "object" then print("object " .. tostring(setWorldObjectState("77", "Campfire", true, false)))
    end
end)
addCommandHandler("setobjects", function(_, _, from, count)
    local accepted = 0
    for id = tonumber(from), tonumber(from) + tonumber(count) - 1 do
        if setWorldObjectState(tostring(id), "torch", true, false) then accepted = accepted + 1 end
    end
    print("objects from " .. from .. " accepted " .. accepted)
end)
)";

constexpr const char* kWatchScript = R"(
addEventHandler("onWeatherChange", root, function(before, after, transition, by)
    print("weather event " .. before .. " " .. after .. " " .. transition .. " " .. by)
end)
addEventHandler("onTimeChange", root, function(h, m, d, by) print("time event " .. h .. " " .. m .. " " .. d .. " " .. by) end)
addEventHandler("onMinuteDurationChange", root, function(ms, by) print("rate event " .. ms .. " " .. by) end)
addCommandHandler("watchobject", function(_, _, id)
    print("watch object " .. id .. " " .. tostring(setWorldObjectState(id, "bed", false, true)))
end)
)";

std::vector<Net::ClientEvent> client_events(const TestClient& client, const std::string& event_name) {
    std::vector<Net::ClientEvent> found;
    for (const ReceivedPacket& packet : client.packets) {
        Net::ClientEvent event;
        if (packet.type() == kTypeClientEvent &&
            Net::decode_client_event_packet(packet.bytes.data(), packet.bytes.size(), event) &&
            event.event_name == event_name) {
            found.push_back(std::move(event));
        }
    }
    return found;
}

class WorldApiProcess : public ::testing::Test {
protected:
    void SetUp() override {
        write_script_resource(folder, "world", kWorldScript);
        write_script_resource(folder, "watch", kWatchScript);
        child = start_resource_server(folder, "demo,watch,world");
        ASSERT_TRUE(child->wait_for_output("Administration console ready.", 15s)) << child->output();
    }
    void TearDown() override {
        if (!child) return;
        child->console("quit");
        EXPECT_EQ(child->wait(15s), 0) << child->output();
    }
    TestClient& join(const std::string& name) {
        TestClient& client = group.add(name);
        EXPECT_TRUE(group.join(client)) << child->output();
        return client;
    }
    bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
        return group.pump_until(done, timeout_ms);
    }
    // Runs a console line and waits (serving the clients) until the output shows `line`.
    bool run(const std::string& console, const std::string& line) {
        child->console(console);
        return pump_until([&] { return child->output().find(line) != std::string::npos; });
    }

    ServerFolder folder;
    std::unique_ptr<ServerChild> child;
    ClientGroup group{folder.gamePort};
};

TEST_F(WorldApiProcess, TextsReachEveryClientAndLeaveWithTheirResource) {
    TestClient& first = join("Alpha");
    TestClient& second = join("Bravo");
    ASSERT_TRUE(run("text create", "created 1 2")) << child->output();
    for (TestClient* client : {&first, &second}) {
        ASSERT_TRUE(pump_until([&] { return client_events(*client, "qel:3dText:upsert:v1").size() == 2; }));
        const Net::ClientEvent shop = client_events(*client, "qel:3dText:upsert:v1").front();
        EXPECT_EQ(shop.channel, "world");
        ASSERT_EQ(shop.arguments.size(), 11u);
        EXPECT_EQ(shop.arguments[0].as_string(), "1");
        EXPECT_EQ(shop.arguments[1].as_string(), "Shop");
        EXPECT_DOUBLE_EQ(shop.arguments[4].as_double(), 3);
        EXPECT_EQ(shop.arguments[10].as_integer(), 255);
    }
    TestClient& later = join("Charlie");
    ASSERT_TRUE(pump_until([&] { return client_events(later, "qel:3dText:upsert:v1").size() == 2; }));

    ASSERT_TRUE(run("stop world", "Resource world stopped.")) << child->output();
    for (TestClient* client : {&first, &second, &later}) {
        ASSERT_TRUE(pump_until([&] { return client_events(*client, "qel:3dText:destroy:v1").size() == 2; }));
    }
    ASSERT_TRUE(run("start world", "Resource world started.")) << child->output();
    ASSERT_TRUE(run("text create", "created 3 4")) << child->output();
}

TEST_F(WorldApiProcess, ClockSettersSendTheEnvironmentAtOnceAndRaiseTheirEvents) {
    TestClient& client = join("Alpha");
    const struct {
        const char* command;
        const char* result;
        const char* event;
    } steps[] = {
        {"clock time", "setTime true", "time event 6 30 2 world"},
        {"clock rate", "setMinuteDuration true", "rate event 250 world"},
        {"clock weather", "setWeather true", "weather event sunny rain1 3000 world"},
    };
    for (const auto& step : steps) {
        const std::size_t before = client.count_type(kTypeWorldEnvironment);
        // The handlers run inside the setter, so the event line comes before the result.
        ASSERT_TRUE(run(step.command, step.result)) << child->output();
        EXPECT_NE(child->output().find(step.event), std::string::npos) << step.command;
        // Well inside the 5000 ms periodic interval.
        EXPECT_TRUE(pump_until([&] { return client.count_type(kTypeWorldEnvironment) >= before + 1; }, 1500))
            << step.command;
        EXPECT_EQ(client.count_type(kTypeWorldEnvironment), before + 1) << step.command;
    }
}

TEST_F(WorldApiProcess, WorldObjectStateReachesJoinedAndLaterClients) {
    TestClient& first = join("Alpha");
    ASSERT_TRUE(run("clock object", "object true")) << child->output();
    ASSERT_TRUE(pump_until([&] { return first.count_type(kTypeWorldObjectState) == 1; }));
    TestClient& later = join("Bravo");
    ASSERT_TRUE(pump_until([&] { return later.count_type(kTypeWorldObjectState) == 1; })) << child->output();
    for (TestClient* client : {&first, &later}) {
        const ReceivedPacket* packet = client->wait_for_type(kTypeWorldObjectState);
        ASSERT_NE(packet, nullptr);
        ASSERT_EQ(packet->bytes.size(), 33u);
        EXPECT_EQ(packet->channel, 1);
        EXPECT_EQ(packet->bytes[23], 77);  // object id, little-endian
        EXPECT_EQ(packet->bytes[31], 1);   // campfire
        EXPECT_EQ(packet->bytes[32], 0x09);
    }
    // The line may still be on its way through the pipe when the packet has arrived.
    EXPECT_TRUE(pump_until([&] {
        return child->output().find("BOOTSTRAP_PACED player=2 objects=1") != std::string::npos;
    })) << child->output();
}

TEST_F(WorldApiProcess, EachResourceAddsAtMostItsShareOfWorldObjects) {
    const std::string cap = std::to_string(Server::kMaxScriptWorldObjectsPerResource);
    const std::string past = std::to_string(Server::kMaxScriptWorldObjectsPerResource + 1);
    ASSERT_TRUE(run("setobjects 1 " + past, "objects from 1 accepted " + cap + "\n")) << child->output();
    // Ids already kept stay free to set; a restart gives no new room.
    ASSERT_TRUE(run("setobjects 1 2", "objects from 1 accepted 2\n")) << child->output();
    ASSERT_TRUE(run("restart world", "Resource world restarted.")) << child->output();
    ASSERT_TRUE(run("setobjects " + past + " 1", "objects from " + past + " accepted 0\n")) << child->output();
    // Another resource has a share of its own, and what it added is free for the first to set.
    ASSERT_TRUE(run("watchobject " + past, "watch object " + past + " true")) << child->output();
    ASSERT_TRUE(run("setobjects " + past + " 1", "objects from " + past + " accepted 1\n")) << child->output();
}

}  // namespace
}  // namespace QELMP::Test
