#pragma once
// One running resource: a sandboxed LuaJIT state of its own in which the resource's server
// and shared scripts run, limited in memory, instructions and time, together with everything
// the scripts registered in it. Main thread only. No operation lets an exception out: a
// failure in a call into the resource's Lua, or in what the host does for it (a heap at its
// limit), goes to the script log under the call's name.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/clientevents/ScriptValue.h"

#include "core/config/ServerConfig.h"
#include "scripting/runtime/ResourceManifest.h"

namespace QELMP::Server {

class ScriptHost;
class DatabaseService;
class PasswordService;
class RemoteRequestService;
class TtsService;

// The same for every runtime; copied once from the lua section of the configuration.
struct ScriptRuntimeLimits {
    std::uint64_t memory_limit_bytes = 1073741824;  // most bytes the state may hold at once
    std::uint64_t instruction_limit = 10000000;     // most VM instructions per call into Lua
    std::uint32_t timeout_ms = 5000;                // most wall time per call into Lua
    std::uint32_t hook_interval = 10000;            // VM instructions between watchdog runs
};

ScriptRuntimeLimits script_runtime_limits(const LuaConfig& lua);

class ScriptRuntime {
public:
    struct Impl;

    // Creates no Lua state and registers nowhere; `host` and the services must outlive the
    // runtime. Any service pointer may be null.
    ScriptRuntime(ResourceManifest manifest, ScriptHost& host, DatabaseService* database, PasswordService* passwords,
                  RemoteRequestService* remote_requests, ScriptRuntimeLimits limits, TtsService* tts = nullptr);
    ~ScriptRuntime();
    ScriptRuntime(const ScriptRuntime&) = delete;
    ScriptRuntime& operator=(const ScriptRuntime&) = delete;

    // Registers with the services, makes the Lua state and runs the scripts' top-level code
    // in manifest order. True when the resource runs; a failed start leaves nothing behind.
    bool start();
    // Raises "onResourceStop" once, then releases everything the scripts hold and closes the
    // Lua state, whatever the handlers did; again does nothing.
    void stop();
    // As stop, but raises no "onResourceStop": for a resource that never got its
    // "onResourceStart".
    void release();
    // One pass of the main loop: hands the finished results of the script services to the
    // scripts' callbacks. now_ms: the steady clock in ms. Does nothing unless running.
    void tick(std::uint64_t now_ms);
    // When the next timer of this resource is due (steady clock, ms); UINT64_MAX when it has
    // none or is not running.
    std::uint64_t next_timer_due_ms() const;

    // Runs the handlers of an event raised by `source` (a resource name, "server" or
    // "server-console"); true when at least one handler call succeeded.
    bool dispatch_event(const std::string& event, const ScriptValueList& arguments, const std::string& source);
    // Runs the handlers of a client event whose name this resource opened to clients; the
    // arguments begin with the sending player's id. `resource` (the name the client gave) is not
    // compared.
    bool dispatch_client_event(const std::string& event, const ScriptValueList& arguments, const std::string& resource);
    // Runs this resource's handler of the command; true when it has one, whatever the call did.
    // `failed`, when given, tells whether the handler ended in an error.
    bool execute_command(std::uint32_t player, const std::string& command, const std::vector<std::string>& arguments,
                         bool* failed = nullptr);

    // A player who quit leaves the camera, chapter screen and area notification sets; nothing
    // is sent to them.
    void forget_player(std::uint32_t player);

    // Runs an exported function with copies of the arguments and gives copies of its results.
    // False with the reason in `error`: the resource is not running or is stopping, the name is
    // not exported or not defined, the function failed, or a result cannot be copied.
    bool call_export(const std::string& function, const ScriptValueList& arguments, ScriptValueList& results,
                     std::string& error);
    bool is_stopping() const;
    // Compiles an operator's line in this state, as an expression first and then as a statement,
    // and runs it under the resource's limits. True with the results as `print` writes them
    // (tables one level deep) in `output`; false with the compile or run error there.
    bool run_console_line(const std::string& code, std::string& output);

    const std::string& resource_name() const;
    const ResourceManifest& manifest() const;
    bool is_running() const;
    // When the last start began, on the clock of file modification times.
    std::filesystem::file_time_type started_at() const;
    // Bytes currently allocated by the Lua state.
    std::uint64_t memory_in_use() const;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
