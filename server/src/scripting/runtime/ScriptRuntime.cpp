/*
 * Takes one resource's Lua state from start to release, and loads its script files. A start
 * registers with the services that are present, makes the state and runs the non-client scripts in
 * manifest order; a failure on the way ends in the same release that a stop uses. That release
 * works on the host, the service owner ids, the held Lua references and then the state itself, so
 * a later start begins anew. The public class at the end forwards to Impl, which holds the state
 * shared by these steps.
 */
#include "scripting/runtime/ScriptRuntime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include <lua.hpp>

#include "scripting/player/PlayerScriptHost.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "services/database/DatabaseService.h"
#include "services/passwords/PasswordService.h"
#include "services/requests/RemoteRequestService.h"
#include "services/tts/TtsService.h"

namespace QELMP::Server {

namespace {

// Text-mode refusal of a precompiled chunk, in the words of the standard loader.
constexpr const char* kBinaryChunkRefusal = "attempt to load a binary chunk (mode is 't')";

// Lives for one lua_loadx call. The loader parses straight out of buffer, so a piece stays valid
// only until the next read overwrites it.
struct FileChunkReader {
    std::FILE* file;
    char buffer[LUAL_BUFFERSIZE];
};

const char* read_file_chunk(lua_State*, void* data, std::size_t* size) {
    auto* reader = static_cast<FileChunkReader*>(data);
    *size = std::fread(reader->buffer, 1, sizeof reader->buffer, reader->file);
    // Null tells the loader that the chunk has ended. A read error looks the same from here, which
    // is why load_script_file asks ferror afterwards.
    return *size > 0 ? reader->buffer : nullptr;
}

bool is_line_end(int c) { return c == '\n' || c == '\r'; }

// Skips what the loader skips before the first token (a UTF-8 byte-order mark, then a first
// line that starts with "#") and tells whether the chunk proper then begins with the
// signature byte of precompiled chunks. LuaJIT refuses such a chunk in text mode too, but in
// other words, and after a skipped header as a bad dump.
bool starts_as_binary_chunk(std::FILE* file) {
    int c = std::getc(file);
    if (c == 0xEF) {
        // A broken byte-order mark counts as text; the parser then reports the odd bytes itself.
        if (std::getc(file) != 0xBB || std::getc(file) != 0xBF) return false;
        c = std::getc(file);
    }
    if (c == '#') {
        // With "#!lua", CR, LF and then ESC, the loop stops at CR, the LF after it is dropped as
        // part of the same line end, and ESC is the byte compared.
        do c = std::getc(file);
        while (c != EOF && !is_line_end(c));
        if (c == EOF) return false;
        const int end = c;
        c = std::getc(file);
        // Only a differing second character belongs to the same line end: CR LF is one, while LF
        // LF is two, and the second LF stays in c as the chunk's first byte.
        if (is_line_end(c) && c != end) c = std::getc(file);
    }
    // EOF is negative and matches no signature byte, so an empty file counts as text and loads as
    // an empty chunk.
    return c == LUA_SIGNATURE[0];
}

// Loads path as a text chunk named "@" + path. On success the chunk is returned in `chunk`;
// otherwise `error` holds the loader's message.
bool load_script_file(lua_State* L, const std::string& path, LuaRef& chunk, std::string& error) {
    // Binary mode keeps the bytes and line ends as they are on disk, which the signature check and
    // the rewind below rely on.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Closes the file on every way out, an exception from building a string included.
    struct Closer {
        std::FILE* file;
        ~Closer() { std::fclose(file); }
    } closer{file};

    const bool binary = starts_as_binary_chunk(file);
    // After a read error the verdict means nothing, so it is passed over and the error is reported
    // as a failed read further down.
    if (!std::ferror(file) && binary) {
        error = kBinaryChunkRefusal;
        return false;
    }
    FileChunkReader reader{file, {}};
    // Stands for "the loader never ran": it remains when an earlier read or the rewind failed, and
    // then nothing lies on the Lua stack.
    int status = LUA_ERRFILE;
    // The check above consumed the start of the file; the loader needs it from the first byte,
    // header included, so that its line numbers match the file.
    if (!std::ferror(file) && std::fseek(file, 0, SEEK_SET) == 0) {
        const std::string chunk_name = "@" + path;
        status = lua_loadx(L, read_file_chunk, &reader, chunk_name.c_str(), "t");
    }
    // Saved at once, since the calls before strerror may change errno.
    const int read_errno = errno;
    if (std::ferror(file) || status == LUA_ERRFILE) {
        // The loader ran and left one value, a chunk or a message. Even a chunk that compiled is
        // dropped here, because a read that broke off may have cut the script short.
        if (status != LUA_ERRFILE) lua_pop(L, 1);
        error = "cannot read " + path + ": " + std::strerror(read_errno);
        return false;
    }
    if (status != 0) {
        std::size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        // The length keeps a message with zero bytes whole; the fixed text covers an error value
        // that is not a string.
        error = text != nullptr ? std::string(text, length) : std::string("not enough memory");
        lua_pop(L, 1);
        return false;
    }
    // Making the reference can fail when the heap is full. The chunk is popped on both ways, so
    // the stack ends as high as it began.
    try {
        chunk = LuaRef::from_stack(L, -1);
    } catch (const LuaError& failure) {
        lua_pop(L, 1);
        error = failure.what();
        return false;
    }
    lua_pop(L, 1);
    return true;
}

// Folder "a" and src "b.lua" give "a/b.lua", as does folder "a/"; an empty folder leaves src
// alone.
std::string script_path(const std::string& folder, const std::string& src) {
    if (folder.empty() || folder.back() == '/') return folder + src;
    return folder + "/" + src;
}

// Takes back on each listed player what the resource left shown there.
void undo_for_players(PlayerScriptHost& host, const std::string& resource, std::set<std::uint32_t>& players,
                      const char* action) {
    for (std::uint32_t player : players) {
        try {
            host.run_player_action(resource, player, action, ScriptValueList{});
        } catch (...) {
            // The player may be gone; the next one is still served.
        }
    }
    // Emptied even where an action failed, so a second release sends nothing again.
    players.clear();
}

template <class Service>
void release_service_owner(Service* service, std::uint64_t& owner, const std::string& resource,
                           const char* failure_format) {
    // An owner of 0 means not registered. The id is zeroed even when the service throws, so it is
    // never given back twice and the next start registers afresh. A null failure_format keeps a
    // failure silent.
    if (owner != 0 && service != nullptr) {
        try {
            service->release_owner(owner);
        } catch (...) {
            if (failure_format != nullptr) std::fprintf(stderr, failure_format, resource.c_str());
        }
    }
    owner = 0;
}

}  // namespace

ScriptRuntimeLimits script_runtime_limits(const LuaConfig& lua) {
    // Filled by position: the order must follow the fields of ScriptRuntimeLimits, as swapped
    // numbers would still compile.
    return ScriptRuntimeLimits{lua.memoryLimitBytes, lua.instructionLimit, lua.timeoutMs, lua.hookInstructionInterval};
}

ScriptRuntime::Impl::Impl(ResourceManifest manifest_, ScriptHost& host_, DatabaseService* database_,
                          PasswordService* passwords_, RemoteRequestService* remote_requests_,
                          ScriptRuntimeLimits limits_, TtsService* tts_)
    : LuaFamilyRuntime(std::move(manifest_), host_),
      limits(limits_),
      host(family_host<CoreScriptHost>(host_)),
      players(family_host<PlayerScriptHost>(host_)),
      database(database_),
      passwords(passwords_),
      remote_requests(remote_requests_),
      tts(tts_),
      memory() {
    memory.limit = limits_.memory_limit_bytes;
}

// Destruction without a stop raises no onResourceStop; it only releases.
ScriptRuntime::Impl::~Impl() { release(); }

bool ScriptRuntime::Impl::start() {
    if (running) return true;
    started_at = std::filesystem::file_time_type::clock::now();
    // A refused registration leaves the id at 0: that service then delivers nothing here,
    // and the next start tries again.
    if (database != nullptr && database_owner == 0) database_owner = database->register_owner(manifest.name);
    if (passwords != nullptr && password_owner == 0) password_owner = passwords->register_owner(manifest.name);
    if (remote_requests != nullptr && remote_request_owner == 0) {
        remote_request_owner = remote_requests->register_owner(manifest.name);
    }
    if (tts != nullptr && tts_owner == 0) tts_owner = tts->register_owner(manifest.name);
    // Kept through release, so a restarted resource goes on with the same figures.
    if (!figures) figures = Metrics::register_script_resource(manifest.name);

    // running is still false while the top-level code runs, so a failure here leads to release
    // without onResourceStop.
    if (!create_lua_state() || !run_scripts()) {
        release();
        return false;
    }
    warn_undefined_exports();
    running = true;
    return true;
}

bool ScriptRuntime::Impl::run_scripts() {
    for (const ResourceScript& script : manifest.scripts) {
        // Server and shared scripts both pass; only client ones are left out.
        if (script.kind == ScriptKind::client) continue;
        LuaRef chunk;
        std::string error;
        // A load failure is logged here, whereas protected_call below writes its own under the
        // script's name.
        if (!load_script_file(lua, script_path(manifest.folder, script.src), chunk, error)) {
            host.log_script_message(manifest.name, "error", script.src + ": " + error);
            return false;
        }
        if (!protected_call(chunk, {}, script.src)) return false;
    }
    return true;
}

void ScriptRuntime::Impl::stop() {
    // release nulls lua, which makes a second stop, or one after a failed start, do nothing.
    if (lua == nullptr) return;
    // Raised once, before anything is released, so its handlers still see every timer, handler
    // and service registration. The dispatch reports its own failures (a full heap among them);
    // whatever it did, the release follows.
    stopping = true;
    if (running) {
        try {
            dispatch_event("onResourceStop", {}, manifest.name);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "[lua][%s][error] onResourceStop cleanup failed: %s\n", manifest.name.c_str(),
                         failure.what());
        } catch (...) {
            std::fprintf(stderr, "[lua][%s][error] onResourceStop cleanup failed: unknown\n", manifest.name.c_str());
        }
    }
    running = false;
    release();
    stopping = false;
}

// Shared by stop, a failed start, the destructor and the public release. Each step leaves its part
// empty, zero or null, so running it again is harmless.
void ScriptRuntime::Impl::release() {
    const std::string& resource = manifest.name;
    undo_for_players(players, resource, area_players, "area_hide");
    undo_for_players(players, resource, chapter_players, "chapter_hide");
    undo_for_players(players, resource, camera_players, "camera_reset");

    // These hold Lua references or ids of requests made under the owner ids, so they go before the
    // owners and well before the state closes.
    pending_database_callbacks.clear();
    exec_queries.clear();
    unread_results.clear();
    pending_password_callbacks.clear();
    pending_remote_callbacks.clear();

    release_service_owner(database, database_owner, resource, "[lua][%s][error] database owner cleanup failed\n");
    release_service_owner(passwords, password_owner, resource, "[lua][%s][error] password owner cleanup failed\n");
    release_service_owner(remote_requests, remote_request_owner, resource,
                          "[lua][%s][error] HTTP owner cleanup failed\n");
    release_service_owner(tts, tts_owner, resource, nullptr);

    timers.clear();
    command_handlers.clear();
    event_handlers.clear();
    declared_events.clear();
    client_events.clear();
    event_cache.clear();
    memory.host_held = 0;  // everything the host kept for the scripts is gone

    // The view goes first: it empties every reference still alive before the state closes.
    state.reset();
    if (lua != nullptr) {
        lua_close(lua);
        lua = nullptr;
    }
    family_views.clear();  // no function of the closed state can call into them any more
    memory.small_blocks.release();
}

ScriptRuntime::ScriptRuntime(ResourceManifest manifest, ScriptHost& host, DatabaseService* database,
                             PasswordService* passwords, RemoteRequestService* remote_requests,
                             ScriptRuntimeLimits limits, TtsService* tts)
    : impl_(std::make_unique<Impl>(std::move(manifest), host, database, passwords, remote_requests, limits, tts)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
ScriptRuntime::~ScriptRuntime() = default;

bool ScriptRuntime::start() { return impl_->start(); }

// Without this, release would still send the hide and reset actions to a player who has left.
void ScriptRuntime::forget_player(std::uint32_t player) {
    impl_->area_players.erase(player);
    impl_->chapter_players.erase(player);
    impl_->camera_players.erase(player);
}

void ScriptRuntime::stop() { impl_->stop(); }

void ScriptRuntime::release() {
    // Cleared first, as Impl::release leaves the flag alone; is_running and tick depend on it.
    impl_->running = false;
    impl_->release();
}
void ScriptRuntime::tick(std::uint64_t now_ms) { impl_->tick(now_ms); }

std::uint64_t ScriptRuntime::next_timer_due_ms() const {
    // Timers set by top-level code stay hidden until the start has succeeded.
    return impl_->running ? impl_->timers.next_due_ms() : UINT64_MAX;
}

bool ScriptRuntime::dispatch_event(const std::string& event, const ScriptValueList& arguments,
                                   const std::string& source) {
    return impl_->dispatch_event(event, arguments, source);
}

bool ScriptRuntime::dispatch_client_event(const std::string& event, const ScriptValueList& arguments,
                                          const std::string& /*resource*/) {
    return impl_->dispatch_client_event(event, arguments);
}

bool ScriptRuntime::execute_command(std::uint32_t player, const std::string& command,
                                    const std::vector<std::string>& arguments, bool* failed) {
    return impl_->execute_command(player, command, arguments, failed);
}

const std::string& ScriptRuntime::resource_name() const { return impl_->manifest.name; }

const ResourceManifest& ScriptRuntime::manifest() const { return impl_->manifest; }

bool ScriptRuntime::is_running() const { return impl_->running; }

std::filesystem::file_time_type ScriptRuntime::started_at() const { return impl_->started_at; }

bool ScriptRuntime::is_stopping() const { return impl_->stopping; }

bool ScriptRuntime::call_export(const std::string& function, const ScriptValueList& arguments, ScriptValueList& results,
                                std::string& error) {
    return impl_->call_export(function, arguments, results, error);
}

bool ScriptRuntime::run_console_line(const std::string& code, std::string& output) {
    return impl_->run_console_line(code, output);
}

std::uint64_t ScriptRuntime::memory_in_use() const { return impl_->memory.in_use; }

}  // namespace QELMP::Server
