#pragma once
// A real resource manager over small Lua resources, with the real world clock callbacks (on a
// clock the test moves by hand) and a client event sink that records what it would send.
// Scripts report with outputDebugString; the test reads their "[lua][<resource>][info]" lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lifecycle/LifecycleFixture.h"
#include "protocol/clientevents/ScriptValue.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/worldobjects/WorldObjectStates.h"
#include "providers/world/WorldEnvironmentCallbacks.h"
#include "resources/ResourceManager.h"
#include "world/environment/WorldEnvironmentClock.h"

namespace QELMP::Test {

struct SentClientEvent {
    std::uint32_t player;
    std::string resource;
    std::string event;
    Server::ScriptValueList values;
};

// A "probe" resource whose command runs one of the given Lua expressions (the state has no
// loadstring) and prints its results, separated by spaces.
inline std::string probe_script(const std::vector<std::string>& codes) {
    std::string script = "local calls = {}\n";
    for (const std::string& code : codes) {
        script += "calls[ [==[" + code + "]==] ] = function() return " + code + " end\n";
    }
    script += R"(
        addCommandHandler("probe", function(_, _, code)
            local function pack(...) return select("#", ...), { ... } end
            local count, results = pack(calls[code]())
            for i = 1, count do results[i] = tostring(results[i]) end
            outputDebugString(table.concat(results, " "))
        end)
    )";
    return script;
}

// One probe: the Lua expression, what it prints and the host calls it makes, as the test's
// recording callbacks write them.
struct ProbeCase {
    std::string code;
    std::string result;
    std::vector<std::string> calls;
};

class WorldApiTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kStartMs = 1000000;

    WorldApiTest() { clock.init(world, kStartMs); }

    // The manager with the world callbacks, the sink and the connected-player check installed.
    Server::ResourceManager& manager(std::uint32_t sync_interval_ms = 5000) {
        if (manager_) return *manager_;
        manager_ = std::make_unique<Server::ResourceManager>(folder.config({}));
        environment_ = std::make_unique<Server::WorldEnvironmentCallbacks>(
            clock, sessions, objects, sync_interval_ms,
            Server::WorldEnvironmentHooks{[this] { return now_ms; }, [this] { ++broadcasts; },
                                          [this](const std::string& event, const Server::ScriptValueList& values) {
                                              manager_->trigger_server_event(event, values);
                                          }});
        Server::WorldEnvironmentCallbacks& env = *environment_;
        manager_->set_world_environment_callbacks({
            .get_world_environment_callback = [&env] { return env.get_world_environment(); },
            .get_player_weather_sync_callback =
                [&env](std::uint32_t player) { return env.get_player_weather_sync(player); },
            .set_time_callback = [&env](const std::string& r, std::uint32_t d, std::uint16_t h,
                                        std::uint16_t m) { return env.set_time(r, d, h, m); },
            .set_minute_duration_callback = [&env](const std::string& r,
                                                   std::uint32_t ms) { return env.set_minute_duration(r, ms); },
            .set_weather_callback = [&env](const std::string& r, const std::string& w,
                                           std::uint32_t t) { return env.set_weather(r, w, t); },
            .set_world_object_state_callback =
                [&env](const std::string& r, std::uint64_t id, Net::WorldObjectType k, bool a, bool b,
                       std::uint64_t t) { return env.set_world_object_state(r, id, k, a, b, t); },
        });
        if (with_sink) {
            manager_->set_client_event_sink([this](std::uint32_t player, const std::string& resource,
                                                   const std::string& event, const Server::ScriptValueList& values) {
                sent.push_back({player, resource, event, values});
                return true;
            });
        }
        manager_->set_player_callbacks({
            .is_player_connected_callback = [this](std::uint32_t player) { return connected.count(player) != 0; },
        });
        return *manager_;
    }

    // Starts a resource whose one script is `code`; returns what it printed as "[lua][name][info]".
    std::vector<std::string> start(const std::string& name, const std::string& code) {
        folder.add(name, code);
        std::string error;
        const Printed printed = capture([&] { EXPECT_TRUE(manager().start_resource(name, error)) << error; });
        return info_lines(printed, name);
    }

    // Runs a console command that the resources handle; returns the info lines of `name`.
    std::vector<std::string> command(const std::string& name, const std::string& line,
                                     const std::vector<std::string>& arguments = {}) {
        const Printed printed = capture([&] { manager().execute_console_command(line, arguments); });
        last_output = printed.out + printed.err;
        return info_lines(printed, name);
    }

    static std::vector<std::string> info_lines(const Printed& printed, const std::string& name) {
        const std::string prefix = "[lua][" + name + "][info] ";
        std::vector<std::string> lines;
        for (const std::string& line : lines_starting(printed.out, prefix)) lines.push_back(line.substr(prefix.size()));
        return lines;
    }

    // Starts "probe" with the cases' expressions, then runs each: its printed result, and the
    // calls the callbacks recorded into `calls` meanwhile.
    void check_probe_cases(const std::vector<ProbeCase>& cases, std::vector<std::string>& calls) {
        std::vector<std::string> codes;
        for (const ProbeCase& c : cases) codes.push_back(c.code);
        start("probe", probe_script(codes));
        for (const ProbeCase& c : cases) {
            calls.clear();
            const std::vector<std::string> lines = command("probe", "probe", {c.code});
            EXPECT_EQ(lines.empty() ? "<nothing> " + last_output : lines.front(), c.result) << c.code;
            EXPECT_EQ(calls, c.calls) << c.code;
        }
    }

    std::vector<SentClientEvent> sent_named(const std::string& event) const {
        std::vector<SentClientEvent> found;
        for (const SentClientEvent& e : sent) {
            if (e.event == event) found.push_back(e);
        }
        return found;
    }

    Server::WorldConfig world;
    Server::WorldEnvironmentClock clock;
    Server::PlayerSessionMap sessions;
    Server::WorldObjectStates objects;
    std::uint64_t now_ms = kStartMs;
    int broadcasts = 0;
    bool with_sink = true;
    std::set<std::uint32_t> connected;
    std::string last_output;  // of the last command
    std::vector<SentClientEvent> sent;
    ResourceFolder folder;

private:
    // The manager goes first: its last stops may still call the callbacks.
    std::unique_ptr<Server::WorldEnvironmentCallbacks> environment_;
    std::unique_ptr<Server::ResourceManager> manager_;
};

}  // namespace QELMP::Test
