#pragma once
// A recording host that also answers the chat, connection and client event operations, and a
// fixture with a runtime's Lua state made on it, for the core Lua function tests.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/RuntimeTestSupport.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "support/RecordingScriptHost.h"

namespace QELMP::Server::Testing {

class CoreHost : public RecordingScriptHost {
public:
    struct Chat {
        std::string resource;
        std::uint32_t player;
        std::string message;
        int red, green, blue;
        bool colour_coded;
    };
    struct ClientEvent {
        std::string resource;
        std::uint32_t player;
        std::string name;
        ScriptValueList arguments;
    };

    std::set<std::uint32_t> connected;
    std::vector<std::uint32_t> connection_checks;
    std::vector<Chat> chats;
    std::vector<ClientEvent> client_events;
    bool chat_result = true;
    bool client_event_result = true;

    bool is_player_connected(std::uint32_t player) override {
        calls.emplace_back("is_player_connected");
        connection_checks.push_back(player);
        return connected.count(player) != 0;
    }
    bool output_chat_box(const std::string& resource, std::uint32_t player, const std::string& message,
                         std::uint8_t red, std::uint8_t green, std::uint8_t blue, bool colour_coded) override {
        calls.emplace_back("output_chat_box");
        chats.push_back(Chat{resource, player, message, red, green, blue, colour_coded});
        return chat_result;
    }
    bool trigger_client_event(const std::string& resource, std::uint32_t player, const std::string& name,
                              const ScriptValueList& arguments) override {
        calls.emplace_back("trigger_client_event");
        client_events.push_back(ClientEvent{resource, player, name, arguments});
        return client_event_result;
    }
};

// A runtime's state made directly on a CoreHost, with optional services.
class CoreApiTest : public ::testing::Test {
protected:
    void SetUp() override { make_runtime(nullptr); }

    void make_runtime(PasswordService* passwords) {
        runtime.reset();
        runtime = std::make_unique<ScriptRuntime::Impl>(test_manifest("coreres"), host, nullptr, passwords, nullptr,
                                                        test_limits(), nullptr);
        ASSERT_TRUE(runtime->create_lua_state());
    }

    lua_State* L() const { return runtime->lua; }

    // Runs the chunk through the protected call; false when it failed (reported to the log).
    bool run(const std::string& code) { return run_lua(*runtime, code, "event test"); }

    // The value of `return <expression>` rendered as text: strings and numbers in Lua's form,
    // booleans, "nil", or the type name of anything else.
    std::string eval(const std::string& expression) {
        if (!run("__result = " + expression)) return "error: " + last_log().message;
        return lua_global_text(L(), "__result");
    }

    RecordingScriptHost::LogEntry last_log() const {
        return host.log.empty() ? RecordingScriptHost::LogEntry{} : host.log.back();
    }

    CoreHost host;
    std::unique_ptr<ScriptRuntime::Impl> runtime;
};

}  // namespace QELMP::Server::Testing
