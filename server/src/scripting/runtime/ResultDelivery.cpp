// The per-pass pump of a runtime: the results that the script services finished for this
// resource reach the callbacks its scripts gave, on the main thread, in finishing order.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <lua.hpp>

#include "scripting/binding/LuaBinding.h"
#include "scripting/binding/LuaDatabaseTypes.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/LuaJson.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "services/database/DatabaseService.h"
#include "services/passwords/PasswordService.h"
#include "services/requests/RemoteRequestService.h"
#include "services/tts/TtsService.h"

namespace QELMP::Server {

namespace {

template <class Value>
LuaRef make_lua_ref(lua_State* L, const Value& value) {
    LuaRef ref;
    lua_guarded(L, [&] {
        push_lua(L, value);
        ref = LuaRef::from_stack(L, -1);
        lua_pop(L, 1);
    });
    return ref;
}

// success; the match (verify) or the encoded hash (hash) when it succeeded, else false; the
// error text or nil.
std::vector<LuaRef> password_callback_arguments(lua_State* L, std::int32_t kind, const PasswordResult& result) {
    std::vector<LuaRef> arguments;
    arguments.push_back(make_lua_ref(L, result.success));
    if (!result.success) arguments.push_back(make_lua_ref(L, false));
    else if (kind == static_cast<std::int32_t>(PasswordJobKind::verify))
        arguments.push_back(make_lua_ref(L, result.match));
    else arguments.push_back(make_lua_ref(L, result.value));
    if (result.error.empty()) arguments.push_back(make_lua_ref(L, LuaNil{}));
    else arguments.push_back(make_lua_ref(L, result.error));
    return arguments;
}

// Field name to value, a repeated name's values joined with ", " in arrival order.
LuaTable response_headers_table(lua_State* L, const RemoteHeaderList& headers) {
    std::vector<std::pair<std::string, std::string>> joined;
    for (const auto& header : headers) {
        const auto same =
            std::find_if(joined.begin(), joined.end(), [&](const auto& entry) { return entry.first == header.first; });
        if (same == joined.end()) joined.push_back(header);
        else same->second += ", " + header.second;
    }
    const LuaTable table = LuaTable::create(L, 0, static_cast<int>(joined.size()));
    for (const auto& [name, value] : joined) table.set(name, value);
    return table;
}

LuaTable remote_result_table(lua_State* L, const RemoteRequestResult& result) {
    const LuaTable table = LuaTable::create(L, 0, 10);
    table.set("requestId", result.requestId);
    table.set("success", result.success);
    table.set("statusCode", result.statusCode);
    table.set("headers", response_headers_table(L, result.headers));
    table.set("effectiveUrl", result.effectiveUrl);
    table.set("bytesReceived", result.bytesReceived);
    table.set("durationMs", result.durationMs);
    table.set("attempts", result.attempts);
    table.set("aborted", result.aborted);
    // Absent on success, so that `if result.error then` reads as a failure test.
    if (!result.error.empty()) table.set("error", result.error);
    return table;
}

std::vector<LuaRef> connection_event_arguments(lua_State* L, const DatabaseConnectionEvent& event) {
    std::vector<LuaRef> arguments;
    arguments.push_back(make_lua_ref(L, event.connection));
    arguments.push_back(make_lua_ref(L, event.state));
    arguments.push_back(make_lua_ref(L, event.generation));
    arguments.push_back(make_lua_ref(L, event.error.code));
    arguments.push_back(make_lua_ref(L, event.error.message));
    return arguments;
}

}  // namespace

void ScriptRuntime::Impl::tick(std::uint64_t now_ms) {
    if (!running) return;
    deliver_database_results();
    if (running) deliver_password_results();
    if (running) deliver_http_results();
    if (running) deliver_tts_notifications();
    if (running) run_timers(now_ms);
    publish_figures();
}

void ScriptRuntime::Impl::publish_figures() {
    if (!figures) return;
    Metrics::set(figures->heapBytes, static_cast<std::int64_t>(memory.in_use + memory.host_held));
    Metrics::set(figures->heapLimitBytes, static_cast<std::int64_t>(memory.limit));
    Metrics::set(figures->timers, static_cast<std::int64_t>(timers.size()));
    figures->memoryStops.store(memory.refusals, std::memory_order_relaxed);
}

void ScriptRuntime::Impl::deliver_database_results() {
    if (database == nullptr || database_owner == 0) return;
    for (const DatabaseConnectionEvent& event : database->take_connection_events(database_owner)) {
        if (!running) return;
        guarded("event onDatabaseConnectionStateChange", [&] {
            return call_event_handlers("onDatabaseConnectionStateChange", connection_event_arguments(lua, event),
                                       manifest.name, false);
        });
    }
    // The batch's room is kept for the next pass; a nested delivery (none today) would take
    // an empty vector and its own room.
    std::vector<CompletedDatabaseQuery> batch = std::move(completed_queries);
    database->take_completed_queries(database_owner, batch);
    for (CompletedDatabaseQuery& completed : batch) {
        // A handler or callback may have stopped this resource; its statements went with it.
        if (!running) break;
        const std::uint64_t id = completed.query.query_id;
        if (PendingDatabaseCallback waiting; pending_database_callbacks.take(id, waiting)) {
            deliver_database_callback(completed.query, std::move(completed.result), waiting);
        } else if (exec_queries.erase(id) != 0) {
            finish_exec_query(completed.query, completed.result.get());
        }
        // Any other statement waits for the script's dbPoll or dbFree, its result counted.
        else if (completed.result != nullptr) {
            hold_unread_result(completed);
        }
    }
    batch.clear();
    completed_queries = std::move(batch);
}

namespace {

// The rows, their cells and names as the service keeps them.
std::size_t database_result_bytes(const DatabaseResult& result) {
    std::size_t bytes = sizeof(DatabaseResult) + result.error.message.size();
    for (const std::string& name : result.columns) bytes += sizeof(std::string) + name.size();
    for (const std::vector<DatabaseValue>& row : result.rows) {
        bytes += sizeof(row) + row.size() * sizeof(DatabaseValue);
        for (const DatabaseValue& value : row) {
            if (const auto* text = std::get_if<std::string>(&value)) bytes += text->size();
        }
    }
    return bytes;
}

}  // namespace

// A result that does not fit beside the script's memory is let go of: the script's dbPoll gets
// the refusal instead.
void ScriptRuntime::Impl::hold_unread_result(CompletedDatabaseQuery& completed) {
    const std::size_t bytes = database_result_bytes(*completed.result);
    try {
        QELMP::Server::hold_host_memory(memory, nullptr, bytes);
        unread_results[completed.query.query_id] = bytes;
    } catch (const HostMemoryRefused&) {
        completed.result.reset();
        database->replace_result(database_owner, completed.query,
                                 DatabaseError{kDatabaseErrorResultLimit,
                                               "database result does not fit in the resource's memory limit"});
    }
}

void ScriptRuntime::Impl::forget_unread_result(std::uint64_t query_id) {
    const auto found = unread_results.find(query_id);
    if (found == unread_results.end()) return;
    release_host_memory(found->second);
    unread_results.erase(found);
}

// The result came with the statement's completion and goes to the callback's dbPoll of this
// statement as it is: no look-up in the service and no copy of the rows. The handle and the
// callback's arguments are pushed straight onto the stack for the call.
void ScriptRuntime::Impl::deliver_database_callback(const DatabaseQueryHandle& query,
                                                    std::shared_ptr<const DatabaseResult> result,
                                                    const PendingDatabaseCallback& waiting) {
    char id_text[24];
    const auto id_end = std::to_chars(id_text, id_text + sizeof id_text, query.query_id).ptr;
    const CallName call_name("database query ", std::string_view(id_text, static_cast<std::size_t>(id_end - id_text)));
    DeliveredDatabaseResult outer =
        std::exchange(delivered_result, DeliveredDatabaseResult{query.query_id, std::move(result)});
    const int count = 1 + static_cast<int>(waiting.arguments.size());
    protected_call_pushed(waiting.callback, count, call_name, [&] {
        push_database_query(lua, query);
        for (const LuaRef& argument : waiting.arguments) argument.push(lua);
    });
    // Whatever the callback did; a resource it stopped has given its owner id back already. A
    // dbPoll or dbFree of the statement in the callback freed it there.
    const bool still_held = delivered_result.query_id == query.query_id;
    delivered_result = std::move(outer);
    if (still_held && database_owner != 0) database->free_query(database_owner, query);
}

void ScriptRuntime::Impl::finish_exec_query(const DatabaseQueryHandle& query, const DatabaseResult* result) {
    if (result != nullptr && !result->ok) {
        host.log_script_message(manifest.name, "error",
                                "dbExec query " + std::to_string(query.query_id) + " failed (" +
                                    std::to_string(result->error.code) + "): " + result->error.message);
    }
    database->free_query(database_owner, query);
}

void ScriptRuntime::Impl::deliver_password_results() {
    if (passwords == nullptr || password_owner == 0) return;
    for (const PasswordResult& result : passwords->take_results(password_owner)) {
        // A callback may have stopped this resource; what is left is dropped with it.
        if (!running) return;
        const auto pending = pending_password_callbacks.find(result.requestId);
        if (pending == pending_password_callbacks.end()) continue;
        PendingPasswordCallback waiting = std::move(pending->second);
        pending_password_callbacks.erase(pending);
        const std::string call_name = "password request " + std::to_string(result.requestId);
        guarded(call_name, [&] {
            return protected_call(waiting.callback, password_callback_arguments(lua, waiting.kind, result), call_name);
        });
    }
}

void ScriptRuntime::Impl::deliver_http_results() {
    if (remote_requests == nullptr || remote_request_owner == 0) return;
    for (const RemoteRequestResult& result : remote_requests->take_results(remote_request_owner)) {
        if (!running) return;
        const auto pending = pending_remote_callbacks.find(result.requestId);
        if (pending == pending_remote_callbacks.end()) continue;
        PendingRemoteRequestCallback waiting = std::move(pending->second);
        pending_remote_callbacks.erase(pending);
        const std::string call_name = "remote request " + std::to_string(result.requestId);
        guarded(call_name, [&] {
            std::vector<LuaRef> arguments;
            arguments.reserve(2 + waiting.arguments.size());
            arguments.push_back(make_lua_ref(lua, result.body));
            arguments.push_back(make_lua_ref(lua, remote_result_table(lua, result)));
            for (LuaRef& argument : waiting.arguments) arguments.push_back(std::move(argument));
            return protected_call(waiting.callback, arguments, call_name);
        });
    }
}

// A notification that does not convert still raises its events, with false in place of the table.
static LuaRef tts_notification_value(lua_State* L, const nlohmann::json& notification) {
    LuaRef value;
    lua_guarded(L, [&] {
        decode_lua_json(L, notification.dump(), kScriptJsonLimits);
        value = LuaRef::from_stack(L, -2);
        lua_pop(L, 2);
    });
    return value;
}

void ScriptRuntime::Impl::deliver_tts_notifications() {
    if (tts == nullptr || tts_owner == 0) return;
    for (const nlohmann::json& notification : tts->take_notifications(tts_owner)) {
        if (!running) return;
        guarded("speech notification", [&] {
            const nlohmann::json& id = notification.at("id");
            const double number = id.is_number_unsigned() ? static_cast<double>(id.get<std::uint64_t>())
                                                          : std::trunc(id.get<double>());
            const std::vector<LuaRef> arguments{make_lua_ref(lua, number), tts_notification_value(lua, notification)};
            if (notification.value("playback", false)) {
                return call_event_handlers("onTtsPlaybackStateChange", arguments, manifest.name, false);
            }
            const bool handled = call_event_handlers("onTtsJobStateChange", arguments, manifest.name, false);
            if (!running) return handled;
            const bool ready = notification.value("state", std::string()) == "ready";
            return call_event_handlers(ready ? "onTtsReady" : "onTtsError", arguments, manifest.name, false) || handled;
        });
    }
}

}  // namespace QELMP::Server
