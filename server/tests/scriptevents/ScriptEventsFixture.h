/*
 * Starts script runtimes from code strings and links them to one EventRouter, so a test can watch
 * events and commands pass between resources. A script's call reaches RoutingHost, which hands
 * events and commands to the router and stores client events in a list. Messages the router logs
 * come back through a hook into the same host, so info() and last() read both sources in one
 * place. Host and router need each other: the router is built first, then its address is given to
 * the host, before start() is called.
 */
#pragma once
// Real script runtimes started from small resource folders, behind a host that routes their
// events and commands through a real EventRouter. Scripts report with outputDebugString, which
// the host keeps as "info" lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "resources/EventRouter.h"
#include "runtime/RuntimeTestSupport.h"
#include "scripting/runtime/ScriptRuntime.h"
#include "support/RecordingScriptHost.h"

namespace QELMP::Server::Testing {

class RoutingHost : public RecordingScriptHost {
public:
    struct SentClientEvent {
        std::string resource;
        std::uint32_t player;
        std::string name;
        ScriptValueList arguments;
    };

    // Null until the fixture's constructor sets it; the overrides below use it without a check.
    EventRouter* router = nullptr;
    std::set<std::uint32_t> connected;
    std::vector<SentClientEvent> sent;

    std::uint32_t get_event_client() override { return router->get_event_client(); }
    bool trigger_event(const std::string& resource, const std::string& name, const ScriptValueList& values) override {
        return router->trigger_event(resource, name, values);
    }
    bool trigger_client_event(const std::string& resource, std::uint32_t player, const std::string& name,
                              const ScriptValueList& values) override {
        // Nothing is sent: the call is kept with its sender and target, and reported as a success
        // even for a player not in `connected`.
        sent.push_back(SentClientEvent{resource, player, name, values});
        return true;
    }
    bool is_player_connected(std::uint32_t player) override { return connected.count(player) != 0; }
    bool execute_command_handler(const std::string& resource, std::uint32_t player, const std::string& command,
                                 const std::vector<std::string>& arguments) override {
        return router->execute_command_handler(resource, player, command, arguments);
    }
};

class ScriptEventsTest : public ::testing::Test {
protected:
    ScriptEventsTest()
        : router(runtimes,
                 EventRouterHooks{
                     [this](const std::string& resource, const std::string& level, const std::string& message) {
                         host.log_script_message(resource, level, message);
                     },
                     [this](std::uint32_t player) { return host.connected.count(player) != 0; },
                     [this](std::uint32_t player) { texts_sent_to.push_back(player); },
                 }) {
        host.router = &router;
    }
    ~ScriptEventsTest() override {
        // Runtimes stop here, while router and host still exist, since a script that reacts to its
        // own stop calls back into both.
        for (auto& runtime : runtimes) runtime->stop();
    }

    // Starts a resource whose one server script is `code`; it runs after the ones started before.
    ScriptRuntime& start(const std::string& name, const std::string& code) {
        folder.write(name + "/server.lua", code);
        ResourceManifest manifest = test_manifest(name, folder.folder() + "/" + name);
        manifest.scripts.push_back(ResourceScript{"server.lua", ScriptKind::server, true});
        // The runtime joins the list before it starts, so it is already there while its script
        // loads. The list holds pointers, so the returned reference stays good when later
        // resources are added.
        runtimes.push_back(std::make_unique<ScriptRuntime>(manifest, host, nullptr, nullptr, nullptr, test_limits()));
        EXPECT_TRUE(runtimes.back()->start()) << "start of " << name << " failed: " << last("error");
        return *runtimes.back();
    }

    std::vector<std::string> info() const { return host.messages("info"); }
    std::string last(const std::string& level) const {
        // Empty when the level has no lines, which lets the failure message above use it freely.
        const auto lines = host.messages(level);
        return lines.empty() ? std::string() : lines.back();
    }

    ScratchFolder folder;
    RoutingHost host;
    EventRouter::RuntimeList runtimes;
    EventRouter router;
    std::vector<std::uint32_t> texts_sent_to;
};

}  // namespace QELMP::Server::Testing
