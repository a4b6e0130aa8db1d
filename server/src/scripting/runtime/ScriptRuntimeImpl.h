#pragma once
// The private state of one ScriptRuntime, for the runtime's own files only. The families of Lua
// functions see the runtime through LuaFamily.h.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/foundation/CounterIdTable.h"
#include "core/foundation/Metrics.h"
#include "protocol/clientevents/ScriptValue.h"
#include "scripting/binding/LuaState.h"
#include "scripting/binding/LuaValues.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/LuaFamily.h"
#include "scripting/runtime/MemoryAccount.h"
#include "scripting/runtime/ResourceManifest.h"
#include "scripting/runtime/ScriptRuntime.h"
#include "scripting/runtime/ScriptTimers.h"
#include "services/database/DatabaseHandles.h"
#include "services/database/DatabaseValue.h"

struct lua_State;

namespace QELMP::Server {

struct DatabaseResult;
class PlayerScriptHost;

// One handler attached to an event name.
struct EventHandler {
    LuaRef handler;
    const void* identity = nullptr;  // the handler value's address, taken when it was added
};

// The name a call into Lua is reported under, kept in two parts ("event " and the event name)
// and joined only when a failure is written: the hot paths never build it.
struct CallName {
    CallName(const std::string& whole) : prefix(whole) {}
    CallName(const char* whole) : prefix(whole) {}
    CallName(std::string_view prefix, std::string_view subject) : prefix(prefix), subject(subject) {}
    std::string text() const;

    std::string_view prefix;
    std::string_view subject;
};

// What event delivery keeps in the Lua state (EventDispatch.cpp): the dispatcher, a Lua function
// that sets the event globals around one handler call, and one table per nesting level of
// deliveries into which it saves the globals' earlier values.
struct EventDispatchCache {
    LuaRef dispatcher;
    std::vector<LuaRef> frames;
    std::uint32_t depth = 0;  // deliveries into this runtime running now, nested ones included

    void clear() {
        dispatcher.reset();
        frames.clear();
        depth = 0;
    }
};

// One event's delivery into this runtime, as its handler calls need it. From stack index
// `first` on lie the handlers but the last, then from `block` on the dispatcher's call block
// (EventDispatch.cpp), which holds the last handler and, at its end, the arguments.
struct EventCall {
    const CallName& name;
    int first;
    int count;  // handlers
    int block;
    int argument_count;
    const std::string& source;
    bool from_client;

    int handler(int index) const;  // stack index of handler index (0 for the first)
    int arguments() const;         // stack index of the first argument
};

struct PendingPasswordCallback {
    std::int32_t kind = 0;  // 0 hash, 1 verify
    LuaRef callback;
};

struct PendingDatabaseCallback {
    LuaRef callback;
    std::vector<LuaRef> arguments;  // passed to the callback after the result
};

// The dbQuery callbacks waiting for their statements, by query id. Entries are kept and used
// again and found in an id table, so a statement with a callback allocates nothing here once
// enough were made; a spare entry holds no Lua reference.
class PendingDatabaseCallbacks {
public:
    void insert(std::uint64_t query_id, PendingDatabaseCallback&& pending) {
        PendingDatabaseCallback* entry = table_.find(query_id);
        if (entry == nullptr) {
            if (spare_.empty()) {
                entries_.push_back(std::make_unique<PendingDatabaseCallback>());
                spare_.push_back(entries_.back().get());
            }
            entry = spare_.back();
            spare_.pop_back();
            table_.insert(query_id, entry);
        }
        *entry = std::move(pending);
    }
    // Moves the entry out into `taken`; false when there is none.
    bool take(std::uint64_t query_id, PendingDatabaseCallback& taken) {
        PendingDatabaseCallback* entry = table_.erase(query_id);
        if (entry == nullptr) return false;
        taken = std::move(*entry);
        give_back(*entry);
        return true;
    }
    bool erase(std::uint64_t query_id) {
        PendingDatabaseCallback* entry = table_.erase(query_id);
        if (entry != nullptr) give_back(*entry);
        return entry != nullptr;
    }
    void clear() {
        table_.erase_if([this](PendingDatabaseCallback* entry) {
            give_back(*entry);
            return true;
        });
    }
    bool empty() const { return table_.size() == 0; }

private:
    void give_back(PendingDatabaseCallback& entry) {
        entry.callback.reset();
        entry.arguments.clear();
        spare_.push_back(&entry);
    }

    CounterIdTable<PendingDatabaseCallback> table_;
    std::vector<std::unique_ptr<PendingDatabaseCallback>> entries_;
    std::vector<PendingDatabaseCallback*> spare_;
};

// The result of the statement whose callback is running, for the callback's dbPoll of it; the
// query id is 0 once the statement was freed (by that dbPoll or a dbFree).
struct DeliveredDatabaseResult {
    std::uint64_t query_id = 0;
    std::shared_ptr<const DatabaseResult> result;
};

struct PendingRemoteRequestCallback {
    LuaRef callback;
    std::vector<LuaRef> arguments;  // passed to the callback after the result
};

// The watchdog limit that stopped the current call into Lua.
enum class ExceededLimit : std::uint8_t { none, instructions, time };

// Writes the `client` global: the key is at `key` on the stack, the value just above it. The
// protected call and the exported-function call both set it around a call and restore it after.
void put_client_global(lua_State* L, int key);

struct ScriptRuntime::Impl final : LuaFamilyRuntime {
    Impl(ResourceManifest manifest, ScriptHost& host, DatabaseService* database, PasswordService* passwords,
         RemoteRequestService* remote_requests, ScriptRuntimeLimits limits, TtsService* tts);
    ~Impl() override;

    bool start();
    void stop();
    // Undoes what the scripts left shown, drops every Lua reference, gives the service owner
    // ids back and closes the Lua state. Safe to run again; never throws.
    void release();

    // Makes the sandboxed Lua state; false (after a script log line) when it cannot be made.
    bool create_lua_state();
    // Loads the event dispatcher into the new state, before any script can change the library
    // functions it uses. Throws when it does not fit.
    void prepare_event_dispatch();
    // Loads and runs the server and shared scripts in manifest order; stops at the first failure.
    bool run_scripts();

    // The one way into Lua: calls function with the arguments under the watchdog, with the
    // `client` global set for the call. A failure is written to the script log under
    // call_name; the function's results are dropped. True when the call ran to its end. The
    // function and the arguments are on the Lua stack before the call starts, so the
    // references may go while it runs (a timer that kills itself).
    bool protected_call(const LuaRef& function, const std::vector<LuaRef>& arguments, const CallName& call_name);
    // protected_call with its `count` arguments pushed by `push` in place of held references,
    // for callers that make the arguments for this call alone. `push` runs inside the guard.
    template <class PushArguments>
    bool protected_call_pushed(const LuaRef& function, int count, const CallName& call_name, PushArguments&& push) {
        using P = std::remove_reference_t<PushArguments>;
        return run_protected_call(
            function, count, call_name, [](void* context) { (*static_cast<P*>(context))(); },
            const_cast<void*>(static_cast<const void*>(&push)));
    }
    bool run_protected_call(const LuaRef& function, int count, const CallName& call_name, void (*push)(void*),
                            void* context);
    // The core of protected_call, `client` left as it is: calls the function lying below the
    // count arguments on top of the stack and pops them all.
    bool call_on_stack(int count, const CallName& call_name);

    // Host work for one call into Lua: the argument values, the globals, the call itself.
    // Nothing it throws reaches the host. A Lua error (the heap full, the registry unable to
    // grow) is reported under call_name as a script's own error is, any other exception as a
    // native one, and the result is then false; else the result is work's. Every way from the
    // host into this runtime's Lua runs through here, so a resource at its memory limit fails
    // its own calls and nothing else.
    template <class Work>
    bool guarded(const CallName& call_name, Work&& work) noexcept {
        using W = std::remove_reference_t<Work>;
        return run_guarded(
            call_name, [](void* context) { return (*static_cast<W*>(context))(); },
            const_cast<void*>(static_cast<const void*>(&work)));
    }
    bool run_guarded(const CallName& call_name, bool (*work)(void*), void* context) noexcept;

    // The per-pass pump: delivers the services' finished results to the scripts. Does
    // nothing unless the runtime runs.
    void tick(std::uint64_t now_ms);
    // Connection events first, then finished statements: a callback's, then freed; a
    // dbExec statement's failure logged, then freed; any other left for dbPoll.
    void deliver_database_results();
    void deliver_database_callback(const DatabaseQueryHandle& query, std::shared_ptr<const DatabaseResult> result,
                                   const PendingDatabaseCallback& waiting);
    void finish_exec_query(const DatabaseQueryHandle& query, const DatabaseResult* result);
    void hold_unread_result(CompletedDatabaseQuery& completed);
    void deliver_password_results();
    void deliver_http_results();
    void deliver_tts_notifications();
    // The timer pass of tick: every due timer runs once.
    void run_timers(std::uint64_t now_ms);
    // Stores a new timer, its host share counted; returns its id.
    std::uint64_t add_timer(ScriptTimer timer);

    // What the host keeps for the scripts counts against the state's memory limit; hold
    // throws HostMemoryRefused (the Lua error "not enough memory") when it does not fit.
    void hold_host_memory(std::size_t bytes) { QELMP::Server::hold_host_memory(memory, lua, bytes); }
    void release_host_memory(std::size_t bytes) { QELMP::Server::release_host_memory(memory, bytes); }

    // Event delivery into this resource; true when at least one handler call succeeded.
    bool dispatch_event(const std::string& name, const ScriptValueList& arguments, const std::string& source);
    bool dispatch_client_event(const std::string& name, const ScriptValueList& arguments);
    // The handlers of `name` with `arguments` pushed as Lua values, inside one guard.
    bool dispatch_values(const std::string& name, const ScriptValueList& arguments, const std::string& source,
                         bool from_client);
    bool call_event_handlers(const std::string& name, const std::vector<LuaRef>& arguments, const std::string& source,
                             bool from_client);
    // Runs the handlers of the delivery with the event globals set for each call, through the
    // dispatcher, or, for a callable table or userdata and while the global table has a
    // metatable (whose metamethods the dispatcher's global reads and writes would run), from the
    // host with raw writes. True when one call succeeded.
    bool run_event_handlers(const EventCall& call);
    bool run_handler_from_host(const EventCall& call, int handler);
    // The event globals back, raw, from the running delivery's frame.
    void put_back_event_globals() noexcept;
    // Runs this resource's handler of the command; true when it has one and runs.
    bool execute_command(std::uint32_t player, const std::string& command, const std::vector<std::string>& arguments,
                         bool* failed = nullptr);

    // The server's Lua functions, bound as globals of the state by create_lua_state:
    // install_core_api (which calls the installers of the families in their places, see
    // LuaFamilyInstallers.h), then install_tts_api.
    void install_core_api();
    void install_tts_api();
    void install_timer_api();
    void install_command_api();
    void install_permission_api();
    bool permits(std::string_view function) override;
    bool declare_event(const std::string& name, bool for_clients) override;
    void add_event_handler(const std::string& name, LuaRef handler) override;
    bool remove_event_handler(const std::string& name, const LuaRef& handler) override;
    void install_database_api();
    void install_remote_request_api();

    // An exported function called by another resource (ExportCall.cpp).
    bool call_export(const std::string& function, const ScriptValueList& arguments, ScriptValueList& results,
                     std::string& error);
    // Once the scripts ran: one warning line per exported name they left undefined.
    void warn_undefined_exports();
    // An operator's line compiled and run in this state (ConsoleRun.cpp).
    bool run_console_line(const std::string& code, std::string& output);
    // call_on_stack keeping the function's results on the stack: their number, or -1 after the
    // failure was logged and its text put in `error`.
    int call_on_stack_with_results(int count, const CallName& call_name, std::string& error);

    ScriptRuntimeLimits limits;
    CoreScriptHost& host;       // the runtime's own part of script_host
    PlayerScriptHost& players;  // the player part, for the player checks of the core functions
    DatabaseService* database;
    PasswordService* passwords;
    RemoteRequestService* remote_requests;
    TtsService* tts;
    std::uint64_t tts_owner = 0;
    std::uint64_t database_owner = 0;
    std::uint64_t password_owner = 0;
    std::uint64_t remote_request_owner = 0;
    MemoryAccount memory;
    std::unique_ptr<LuaState> state;
    std::unordered_map<std::string, std::vector<EventHandler>> event_handlers;
    std::unordered_map<std::string, LuaRef> command_handlers;  // by normalized command name
    std::unordered_set<std::string> restricted_commands;       // run for a player only with "command.<name>"
    std::unordered_set<std::string> refused_functions;         // the guarded functions already logged
    std::unordered_set<std::string> declared_events;
    std::unordered_set<std::string> client_events;
    EventDispatchCache event_cache;
    TimerSchedule timers;
    PendingDatabaseCallbacks pending_database_callbacks;
    std::unordered_set<std::uint64_t> exec_queries;
    DeliveredDatabaseResult delivered_result;
    std::vector<CompletedDatabaseQuery> completed_queries;  // the per-pass take's room
    // Finished statements waiting for the script's dbPoll or dbFree, by id: the bytes of their
    // results, counted against the memory limit until they are read or freed.
    std::unordered_map<std::uint64_t, std::size_t> unread_results;
    // Gives back what an unread result of the statement held; the statement is read or freed.
    void forget_unread_result(std::uint64_t query_id);
    // A statement's parameters as dbQuery and dbExec read them; the service hands room back.
    std::vector<DatabaseValue> database_params;
    std::unordered_map<std::uint64_t, PendingPasswordCallback> pending_password_callbacks;
    std::unordered_map<std::uint64_t, PendingRemoteRequestCallback> pending_remote_callbacks;
    std::uint64_t next_timer_id = 1;
    // Budget of the outermost call into this runtime's Lua; calls nested into the same
    // runtime share it.
    std::uint64_t executed_instructions = 0;
    std::uint64_t deadline_ms = 0;  // steady clock
    // Protected calls of this runtime currently running, nested ones included.
    std::uint32_t call_depth = 0;
    // Once a limit is hit, every further instruction raises its error again until the
    // outermost call returns, so a script cannot catch its way past the watchdog.
    ExceededLimit exceeded_limit = ExceededLimit::none;
    bool running = false;
    std::filesystem::file_time_type started_at{};  // when the last start began, on the files' clock
    bool stopping = false;                         // from the start of stop on: refuses calls of its exports
    // The resource's figures for the metrics endpoint, from its first start on.
    std::shared_ptr<Metrics::ScriptResourceFigures> figures;
    // Copies the heap, limit and timer figures; every tick.
    void publish_figures();
};

// A reference to a C++ value pushed into the state; a Lua error becomes LuaError.
template <class Value>
LuaRef lua_ref_of(lua_State* L, const Value& value) {
    LuaRef ref;
    lua_guarded(L, [&] {
        push_lua(L, value);
        ref = LuaRef::from_stack(L, -1);
        lua_pop(L, 1);
    });
    return ref;
}

}  // namespace QELMP::Server
