// The remote request functions: requestRemote queues a script's HTTP(S) request with a callback,
// abortRemoteRequest cancels one, getRemoteRequestInfo reports on one. A wrong call is logged
// at "error" and a refusal of the service at "warning"; none raises a Lua error.
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "scripting/binding/LuaBinding.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "services/requests/RemoteRequestService.h"

namespace QELMP::Server {

namespace {

using Runtime = ScriptRuntime::Impl;

constexpr const char* kUsageError = "requestRemote expects url, [options,] callback, [callbackArguments]";
constexpr const char* kInvalidOptionError = "requestRemote contains an invalid option value";
// 2^32 - 1, the largest value the std::uint32_t option fields can hold.
constexpr double kMaxCountOption = 4294967295.0;

// A wrong call: its message, at level "error".
struct CallError {
    // Holds a bare pointer, so it must be given text that outlives the throw; the throws here pass
    // string literals. It does not derive from std::exception, and request_remote catches it by
    // its own type.
    const char* message;
};

// A std::exception from the log is dropped, so a line that cannot be written does not change what
// the script's call returns.
void log_quietly(Runtime& runtime, const char* level, const std::string& message) {
    try {
        runtime.host.log_script_message(runtime.manifest.name, level, message);
    } catch (const std::exception&) {
    }
}

// Both parts must hold before remote_requests is dereferenced; an owner of 0 counts as having
// none.
bool service_ready(const Runtime& runtime) {
    return runtime.remote_requests != nullptr && runtime.remote_request_owner != 0;
}

// A present, non-nil string field; the field's own message when it is something else.
void read_text_field(const LuaTable& options, const char* key, const char* message, std::string& out) {
    const int type = options.field_type(key);
    if (type == LUA_TNIL) return;
    // The test is on the exact Lua type, so a number is refused here and not converted. A nil
    // field has already returned and leaves out at its default.
    if (type != LUA_TSTRING) throw CallError{message};
    out = options.read(key, read_lua_text);
}

void read_string_option(const LuaTable& options, const char* key, std::string& out) {
    read_text_field(options, key, kInvalidOptionError, out);
}

// A whole Lua number in 0..4294967295.
void read_count_option(const LuaTable& options, const char* key, std::uint32_t& out) {
    const int type = options.field_type(key);
    if (type == LUA_TNIL) return;
    // A value of the wrong type becomes -1, so the range test below refuses it along with NaN,
    // infinities and fractions such as 1.5. That test has to come before the cast, because
    // converting an out-of-range double to an integer is undefined.
    const double value = type == LUA_TNUMBER ? options.read(key, read_lua_number) : -1.0;
    if (!std::isfinite(value) || value < 0 || value > kMaxCountOption || std::floor(value) != value) {
        throw CallError{kInvalidOptionError};
    }
    out = static_cast<std::uint32_t>(value);
}

void read_headers(const LuaTable& options, RemoteHeaderList& headers) {
    const int type = options.field_type("headers");
    if (type == LUA_TNIL) return;
    if (type != LUA_TTABLE) throw CallError{"requestRemote options.headers must be a table"};
    const std::optional<LuaTable> table = LuaTable::from_ref(options.get("headers"));
    // Carries a bad pair out of the callback, so that the throw happens after for_each has
    // returned. A numeric value such as 5 counts as bad, since both sides must be real strings.
    bool strings = true;
    table->for_each([&](lua_State* L, int key, int value) {
        strings = lua_type(L, key) == LUA_TSTRING && lua_type(L, value) == LUA_TSTRING;
        if (strings) headers.emplace_back(read_lua_text(L, key), read_lua_text(L, value));
        return strings;
    });
    if (!strings) throw CallError{"requestRemote header names and values must be strings"};
}

// The options table into options; true when it named a method.
bool read_options(const LuaTable& table, RemoteRequestOptions& options) {
    // Presence is what counts: an empty method string is still a given method and keeps
    // request_remote from choosing POST.
    const bool method_given = table.field_type("method") != LUA_TNIL;
    read_text_field(table, "method", "requestRemote options.method must be a string", options.method);
    // "postData" wins, and then "body" is not even looked at.
    if (table.field_type("postData") != LUA_TNIL) {
        read_text_field(table, "postData", "requestRemote options.postData must be a string", options.body);
    } else {
        read_text_field(table, "body", "requestRemote options.body must be a string", options.body);
    }
    read_string_option(table, "username", options.username);
    read_string_option(table, "password", options.password);
    read_count_option(table, "connectionAttempts", options.connectionAttempts);
    read_count_option(table, "connectTimeout", options.connectTimeoutMs);
    read_count_option(table, "timeout", options.timeoutMs);
    read_count_option(table, "maxRedirects", options.maxRedirects);
    read_headers(table, options.headers);
    return method_given;
}

// Elements 1 to the table's length, nil elements kept.
std::vector<LuaRef> callback_arguments(const LuaCall& call, int position) {
    std::vector<LuaRef> arguments;
    if (call.missing(position)) return arguments;
    const std::optional<LuaTable> table = call.table(position);
    if (!table) throw CallError{"requestRemote callbackArguments must be an array table"};
    const std::size_t length = table->length();
    // Lua positions start at 1, hence the inclusive bound. Each element is held as a LuaRef so
    // that it outlasts this call and is there when the callback runs.
    for (std::size_t i = 1; i <= length; ++i) arguments.push_back(table->get(static_cast<std::int64_t>(i)));
    return arguments;
}

// Works in two stages: the whole call is checked and read inside the try block, and only then is
// the request submitted. The script gets the request id, or false after one logged line.
int request_remote(Runtime& runtime, LuaCall& call) {
    RemoteRequestOptions options;
    PendingRemoteRequestCallback pending;
    try {
        if (!service_ready(runtime) || call.count() < 2 || call.type(1) != LUA_TSTRING) throw CallError{kUsageError};
        const std::optional<LuaTable> table = call.table(2);
        // The options table is optional and shifts what follows: with it the callback is argument
        // 3 and its arguments are 4, without it they are 2 and 3.
        const int callback_position = table ? 3 : 2;
        const bool method_given = table && read_options(*table, options);
        // Checked after the options are read, so a call with both a bad option and no callback
        // reports the option.
        if (call.type(callback_position) != LUA_TFUNCTION)
            throw CallError{"requestRemote requires a callback function"};
        pending.callback = call.value(callback_position);
        pending.arguments = callback_arguments(call, callback_position + 1);
        if (call.count() > callback_position + 1) throw CallError{"requestRemote received too many arguments"};
        // A body without a method turns the request into a POST; a method the script named is kept
        // even with a body.
        if (!method_given && !options.body.empty()) options.method = "POST";
    } catch (const CallError& wrong) {
        log_quietly(runtime, "error", wrong.message);
        return call.results(false);
    }
    std::string error;
    // options is moved from here and must not be read afterwards. A refusal comes back as an empty
    // id with its reason in error.
    const auto id =
        runtime.remote_requests->submit(runtime.remote_request_owner, call.text(1), std::move(options), error);
    if (!id) {
        log_quietly(runtime, "warning", "requestRemote rejected: " + error);
        return call.results(false);
    }
    // Filed under the id that submit returned, so a refused request leaves no entry, and its
    // callback references go when pending is destroyed.
    runtime.pending_remote_callbacks.insert_or_assign(*id, std::move(pending));
    return call.results(*id);
}

// A number, or a string that reads as one, rounded halves away from zero; anything else is 0.
std::uint64_t request_id_argument(const LuaCall& call) {
    const std::optional<std::int64_t> id = call.rounded(1);
    // Negative ids also become 0; cast directly, -1 would wrap to the largest unsigned value.
    return id && *id > 0 ? static_cast<std::uint64_t>(*id) : 0;
}

const char* state_name(RemoteRequestState state) {
    // There is no default case, so a compiler can warn when a new state is not handled; the return
    // after the switch covers a value outside the enumerators.
    switch (state) {
        case RemoteRequestState::queued: return "queued";
        case RemoteRequestState::running: return "running";
        case RemoteRequestState::completed: return "completed";
    }
    return "queued";
}

int abort_remote_request(Runtime& runtime, LuaCall& call) {
    const std::uint64_t id = request_id_argument(call);
    if (!service_ready(runtime)) return call.results(false);
    // The owner goes with the id here, as in submit and info, so the service is told which runtime
    // is asking.
    return call.results(runtime.remote_requests->abort(runtime.remote_request_owner, id));
}

int get_remote_request_info(Runtime& runtime, LuaCall& call) {
    const std::uint64_t id = request_id_argument(call);
    if (!service_ready(runtime)) return call.results(false);
    const std::optional<RemoteRequestInfo> info = runtime.remote_requests->info(runtime.remote_request_owner, id);
    if (!info) return call.results(false);
    // The 5 matches the fields set below; keep it in step when adding one.
    const LuaTable table = LuaTable::create(call.state(), 0, 5);
    table.set("requestId", info->requestId);
    table.set("state", state_name(info->state));
    table.set("url", info->url);
    table.set("elapsedMs", info->elapsedMs);
    table.set("cancelRequested", info->cancelRequested);
    return call.results(table);
}

}  // namespace

void ScriptRuntime::Impl::install_remote_request_api() {
    std::vector<LuaFamilyFunction<CoreScriptHost>> rows;
    // The functions below capture this bare pointer, so they must not be called once the runtime
    // is gone.
    Runtime* self = this;
    rows.push_back(
        {"requestRemote", [self](LuaFamily<CoreScriptHost>&, LuaCall& call) { return request_remote(*self, call); }});
    rows.push_back({"abortRemoteRequest",
                    [self](LuaFamily<CoreScriptHost>&, LuaCall& call) { return abort_remote_request(*self, call); }});
    rows.push_back({"getRemoteRequestInfo", [self](LuaFamily<CoreScriptHost>&, LuaCall& call) {
                        return get_remote_request_info(*self, call);
                    }});
    bind_family_functions(*this, rows);
}

}  // namespace QELMP::Server
