// qelmp-restest: runs a resource's tests/*.lua against the real server binary with bots. Each
// file registers tests with test(name, fn); every test prints one line ("PASS file: name" or
// "FAIL file: name: message") and the exit code is the number of failed tests. See
// docs/scripting/guide.md, "Testing your resource".
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <lua.hpp>
#include <nlohmann/json.hpp>

#include "../bot/BotClient.h"
#include "admission/bans/GlobalBanCache.h"
#include "core/foundation/Clock.h"
#include "core/foundation/Sha256.h"

namespace fs = std::filesystem;
using QELMP::Bot::BotClient;
using QELMP::Bot::ReceivedEvent;
using QELMP::Server::ScriptValue;

namespace {

// Runs a resource's Lua tests against a live server process and reports each result. main copies
// the resource into a temporary folder, and Server writes the configuration there, starts the
// binary and collects its output through a pipe. Each test file gets its own Lua state, whose
// functions find the shared Runner through the registry. Everything runs on one thread: a Lua call
// that waits goes on servicing the bots and reading the server until its condition holds or its
// time is up. The server and the bots' key files last across tests, while the bots themselves
// leave after each one.
constexpr int kDefaultWaitMs = 10000;
constexpr int kStartTimeoutMs = 60000;
// start() searches the server's output for this text, so it must match what the binary prints when
// it is ready.
constexpr const char* kReadyLine = "Administration console ready.";
// Any fixed listing key will do: the runner signs the global ban snapshot it seeds with it.
constexpr const char* kListingKey = "7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e";

// Milliseconds from the steady clock, meant for deadlines: setting the system time can't stretch
// or cut a wait. The value is no date, which is why the ban snapshot takes its times from
// unix_time_ms().
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Tries to bind the port on loopback for both TCP and UDP and lets it go again. The answer holds
// just for that moment; the lock taken in claim_port is what keeps other runs off the port until
// the server binds it.
bool port_is_free(std::uint16_t port) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const int fd = socket(AF_INET, type, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (!bound) return false;
    }
    return true;
}

// A loopback port below the ephemeral range, claimed with a lock file for the life of this
// process (the same claims the process tests make), so parallel runs never share one.
std::uint16_t claim_port(std::set<std::uint16_t>& used) {
    const fs::path dir = fs::temp_directory_path() / "qelmp-test-ports";
    std::error_code ec;
    // create_directories gives true just for the process that made the folder, and that one opens
    // it to all users. The sticky bit lets other users add lock files without being able to delete
    // each other's.
    if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit, ec);
    // Starting at an offset taken from the process id keeps parallel runs from all trying the same
    // ports first. Process 100 gives 791900, which is 11900 modulo 12000, so it starts at port
    // 31900 and wraps to 20000 after 31999.
    const unsigned start = static_cast<unsigned>(getpid()) * 7919u;
    for (unsigned i = 0; i < 12000; ++i) {
        const auto port = static_cast<std::uint16_t>(20000 + (start + i) % 12000);
        if (used.count(port) != 0) continue;
        const int fd = open((dir / std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // The lock comes before the bind test, so two runs can't both find the same port free and
        // take it. On success the descriptor is left open on purpose: closing it would drop the
        // lock. O_CLOEXEC keeps it out of the server process.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && port_is_free(port)) {
            used.insert(port);
            return port;
        }
        close(fd);
    }
    // Reached after each of the 12000 ports was tried once and found locked, in use or impossible
    // to open.
    throw std::runtime_error("no free loopback port");
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The server binary in a folder of its own, on claimed ports, read as it prints.
class Server {
public:
    // Claims five different ports, kept apart by `used`, and writes the configuration and the
    // listing key into the server's folder. `config_extra` goes last, so it can open sections of
    // its own. The ports are chosen once, so a restart uses the same ones.
    Server(std::string binary, fs::path dir, std::string config_extra)
        : binary_(std::move(binary)), dir_(std::move(dir)) {
        std::set<std::uint16_t> used;
        game_port = claim_port(used);
        const std::uint16_t voice = claim_port(used), http = claim_port(used), rcon = claim_port(used),
                            metrics = claim_port(used);
        write_file(dir_ / "serverconf.cfg",
                   "[server]\nname = Resource tests\nbind = 127.0.0.1\nport = " + std::to_string(game_port) +
                       "\n[http]\nbind = 127.0.0.1\nport = " + std::to_string(http) +
                       "\n[voice]\nbind = 127.0.0.1\nport = " + std::to_string(voice) +
                       "\n[rcon]\nenabled = false\nport = " + std::to_string(rcon) +
                       "\n[metrics]\nport = " + std::to_string(metrics) +
                       "\n[navigation]\nenabled = false\n[testing]\nmasterListUrl = http://127.0.0.1:9/lista/\n" +
                       config_extra);
        write_file(dir_ / "server-listing.key", std::string(kListingKey) + "\n");
    }
    // Kills a server that still runs, so leaving main's block early leaves no process behind.
    ~Server() { stop(true); }

    // Starts the binary with its input and output on pipes and returns once the ready line was
    // seen. False means that a pipe could not be made, the process ended or the time ran out;
    // `output` then holds what was printed. It is used again for a restart, after stop() has reset
    // the descriptors.
    bool start() {
        // Repeated on each start because a snapshot is valid for just 290 seconds from the moment
        // it was made.
        seed_global_bans();
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            // The copies on 0, 1 and 2 are all the server needs. If it kept in[1], it would hold
            // the writing end of its own input and never see that input end.
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            if (chdir(dir_.c_str()) != 0) _exit(127);
            execl(binary_.c_str(), binary_.c_str(), "--config", (dir_ / "serverconf.cfg").c_str(), nullptr);
            // Reached when execl failed. _exit skips the destructors and exit handlers copied from
            // the parent; the parent sees the output close and stops waiting.
            _exit(127);
        }
        // The parent must drop the child's ends too. With out[1] still open here, read would not
        // report the end of the output when the server exits.
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // A write to a server that has gone then fails with an error instead of ending the test
        // runner.
        signal(SIGPIPE, SIG_IGN);
        // The search starts at offset 0, so a caller that starts the server again must clear
        // `output` first, or the old ready line would match at once.
        return wait_for(kReadyLine, kStartTimeoutMs, 0) != std::string::npos;
    }

    // Ends the run with "quit"; `kill` when it does not end in time. True when it exited with 0.
    bool stop(bool kill_now = false) {
        // Nothing runs, either because it was not started or because it was stopped before, so the
        // destructor may call this after a normal stop.
        if (pid_ <= 0) return true;
        if (!kill_now) console("quit");
        if (in_ >= 0) close(in_);
        in_ = -1;
        // The server has 30 seconds to end, and its output is read all that time so that a full
        // pipe can't block it. With `kill_now` the deadline has already passed and the loop is
        // skipped.
        const std::uint64_t deadline = now_ms() + (kill_now ? 0 : 30000);
        while (out_ >= 0 && now_ms() < deadline) read_some(50);
        int status = 0;
        // `out_` is still open if the server has not closed its output, which here means that it
        // did not end in time. read_some() sets it to -1 at the end of the output.
        if (out_ >= 0) kill(pid_, SIGKILL);
        // Collects the exit status and frees the process entry. A killed server fails the
        // WIFEXITED test below, so it doesn't count as a clean stop.
        waitpid(pid_, &status, 0);
        if (out_ >= 0) close(out_);
        out_ = -1;
        pid_ = -1;
        return !kill_now && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Sends one command line to the server's standard input, adding the newline. It does nothing
    // once stop() has closed that pipe, and a failed write goes unreported.
    void console(const std::string& line) {
        if (in_ < 0) return;
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = write(in_, text.data(), text.size());
    }

    // Reads what the server printed meanwhile (waiting up to `ms`); false once it has ended.
    bool read_some(int ms) {
        if (out_ < 0) return false;
        pollfd fd{out_, POLLIN, 0};
        // No output within the time is not an end, so the result is still true.
        if (poll(&fd, 1, ms) <= 0) return true;
        char buffer[8192];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        // End of output or a read error. Closing here and setting -1 is what tells stop() that the
        // server has finished writing.
        if (n <= 0) {
            close(out_);
            out_ = -1;
            return false;
        }
        output.append(buffer, static_cast<std::size_t>(n));
        if (echo) std::fwrite(buffer, 1, static_cast<std::size_t>(n), stderr);
        return true;
    }

    // Looks for `text` in the output from offset `from` and returns the offset just behind it,
    // where the next search can start: "ready" found at 3 gives 8. The output is searched before
    // the clock is checked, so text already there is found even with a time-out of 0. npos means
    // that the time ran out or the server ended. The whole stretch is searched each time, so text
    // split over two reads is found too.
    std::size_t wait_for(const std::string& text, int timeout_ms, std::size_t from,
                         const std::function<void()>& meanwhile = {}) {
        const std::uint64_t deadline = now_ms() + static_cast<std::uint64_t>(timeout_ms);
        for (;;) {
            const std::size_t at = output.find(text, from);
            if (at != std::string::npos) return at + text.size();
            // With `meanwhile` given, the read doesn't wait, since that callback does its own
            // waiting; otherwise each pass waits up to 20 ms for output.
            if (now_ms() >= deadline || !read_some(meanwhile ? 0 : 20)) return std::string::npos;
            if (meanwhile) meanwhile();
        }
    }

    // All that was read since the last start, kept whole because the offsets from wait_for() and
    // Runner::output_cursor point into it.
    std::string output;
    std::uint16_t game_port = 0;
    bool echo = false;

private:
    // Writes an empty ban list into the server's folder, signed with a key derived from the same
    // listing key that the constructor stores there. Throws when the cache refuses it.
    void seed_global_bans() {
        const std::uint64_t unix_now = QELMP::Server::unix_time_ms() / 1000;
        const nlohmann::json document = {{"schema", "qelmp-global-player-bans"},
                                         {"version", 2},
                                         {"revision", 1},
                                         {"generatedAt", unix_now},
                                         {"validUntil", unix_now + 290},
                                         {"entries", nlohmann::json::array()}};
        // Serialised once, because the signature covers these exact bytes and the same string must
        // be handed to the cache.
        const std::string payload = document.dump();
        const std::string key = QELMP::Server::global_ban_snapshot_key(kListingKey);
        QELMP::Server::GlobalBanCache cache((dir_ / "global-player-bans.cache.json").string(), key, 300);
        std::string message;
        if (!cache.apply_snapshot(payload, QELMP::Server::hmac_sha256_hex(key, payload), unix_now, message))
            throw std::runtime_error("the global ban snapshot was refused: " + message);
    }

    std::string binary_;
    fs::path dir_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

// A bot and its record of used events. `taken` runs parallel to the client's event list and is
// brought to its length on each look in wait_event().
struct BotSlot {
    std::unique_ptr<BotClient> client;
    std::vector<bool> taken;  // events a wait has returned: each is returned once
};

// What the Lua functions share: the server, the joined bots and the place reached in the output. A
// bot's position in `bots` plus one is the `__slot` number in its Lua table, so entries are not
// removed one by one; leave_all() drops them together. Holding each slot by pointer keeps
// references to it valid while the vector grows.
struct Runner {
    Server* server = nullptr;
    fs::path keys;
    std::vector<std::unique_ptr<BotSlot>> bots;
    // Where the next server.waitFor starts searching in Server::output.
    std::size_t output_cursor = 0;

    // One round of work: the bots are serviced without waiting, and the whole wait is spent on the
    // server's output, which also keeps its pipe from filling up.
    void service_all(std::uint32_t wait_ms) {
        for (auto& bot : bots) bot->client->service(0);
        server->read_some(static_cast<int>(wait_ms));
    }
    // Keeps everything serviced until `done` holds. It is asked before the clock, so a condition
    // that is already true succeeds at once and one met in the last round still counts.
    bool until(const std::function<bool()>& done, int timeout_ms) {
        const std::uint64_t deadline = now_ms() + static_cast<std::uint64_t>(timeout_ms);
        while (!done()) {
            if (now_ms() >= deadline) return false;
            service_all(2);
        }
        return true;
    }
    void leave_all() {
        for (auto& bot : bots) bot->client->leave(2000);
        bots.clear();
    }
};

// The Lua functions are plain C functions without captured state, so the runner is kept as a raw
// pointer in the registry. It must outlive each Lua state that uses it.
Runner* runner_of(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, "qelmp.runner");
    auto* runner = static_cast<Runner*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return runner;
}

void push_value(lua_State* L, const ScriptValue& value) {
    if (const bool* b = value.if_boolean()) {
        lua_pushboolean(L, *b);
    } else if (const auto* i = value.if_integer()) {
        // Lua receives integers as its own number type. With doubles, whole numbers beyond 2^53
        // may be rounded.
        lua_pushnumber(L, static_cast<lua_Number>(*i));
    } else if (const double* d = value.if_double()) {
        lua_pushnumber(L, *d);
    } else if (const std::string* s = value.if_string()) {
        lua_pushlstring(L, s->data(), s->size());
    } else {
        lua_pushnil(L);
    }
}

// Turns a Lua argument into an event value, the reverse of push_value. Tables, functions and other
// kinds raise a Lua error.
ScriptValue value_at(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TBOOLEAN: return ScriptValue::from_bool(lua_toboolean(L, index) != 0);
        case LUA_TNUMBER: {
            const double n = lua_tonumber(L, index);
            // Lua doesn't tell 3 from 3.0 here, so a number without a fraction is sent as an
            // integer and 3.5 as a double.
            if (n == static_cast<double>(static_cast<long long>(n)) && n > -9.2e18 && n < 9.2e18)
                return ScriptValue::from_integer(static_cast<long long>(n));
            return ScriptValue::from_double(n);
        }
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* text = lua_tolstring(L, index, &length);
            // The length is passed along so that a string with zero bytes inside is kept whole.
            return ScriptValue::from_string(std::string(text, length));
        }
        case LUA_TNIL: return ScriptValue::nil();
        default: luaL_error(L, "a client event value must be nil, a boolean, a number or a string"); return {};
    }
}

// Finds the slot behind the bot table in argument 1. Slots count from 1, so `__slot` 1 is bots[0];
// a missing number reads as 0 and is refused. The check matters because a test may keep a table
// after leave_all() has cleared the list. Calling with a dot instead of a colon usually fails at
// the table check, as argument 1 is then no table.
BotSlot& bot_at(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_getfield(L, 1, "__slot");
    const auto index = static_cast<std::size_t>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    Runner* runner = runner_of(L);
    if (index < 1 || index > runner->bots.size()) luaL_error(L, "this bot belongs to a finished test");
    return *runner->bots[index - 1];
}

int timeout_arg(lua_State* L, int index) { return static_cast<int>(luaL_optnumber(L, index, kDefaultWaitMs)); }

// Waits for the first event that `matches` and no earlier wait returned; pushes its values as a
// table (with `channel` and `name`), or nil when none came in time.
int wait_event(lua_State* L, BotSlot& slot, const std::function<bool(const ReceivedEvent&)>& matches, int timeout) {
    std::size_t found = 0;
    bool have = false;
    runner_of(L)->until(
        [&] {
            const auto& events = slot.client->events();
            // New events may have arrived since the last look. Growing the list gives them false
            // and leaves the earlier marks alone.
            slot.taken.resize(events.size());
            for (std::size_t i = 0; i < events.size(); ++i) {
                if (!slot.taken[i] && matches(events[i])) {
                    // The position is kept rather than a reference, because the event list can
                    // grow while the bots are serviced.
                    found = i;
                    return have = true;
                }
            }
            return false;
        },
        timeout);
    if (!have) {
        lua_pushnil(L);
        return 1;
    }
    // Marked for all kinds of wait alike: an event returned by waitEvent is not seen by a later
    // waitChat or waitSpawn. Events that were passed over stay available.
    slot.taken[found] = true;
    const ReceivedEvent& event = slot.client->events()[found];
    lua_createtable(L, static_cast<int>(event.arguments.size()), 2);
    // Argument 0 goes to index 1, as Lua counts. A nil argument leaves a gap, so the length
    // operator is not dependable for such an event.
    for (std::size_t i = 0; i < event.arguments.size(); ++i) {
        push_value(L, event.arguments[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_pushlstring(L, event.channel.data(), event.channel.size());
    lua_setfield(L, -2, "channel");
    lua_pushlstring(L, event.name.data(), event.name.size());
    lua_setfield(L, -2, "name");
    return 1;
}

int bot_say(lua_State* L) {
    BotSlot& slot = bot_at(L);
    // A refusal raises a Lua error, which fails the test unless the test catches it.
    if (!slot.client->say(luaL_checkstring(L, 2))) luaL_error(L, "%s cannot say that", slot.client->name().c_str());
    return 0;
}

int bot_event(lua_State* L) {
    BotSlot& slot = bot_at(L);
    const std::string channel = luaL_checkstring(L, 2), name = luaL_checkstring(L, 3);
    QELMP::Server::ScriptValueList values;
    // Arguments 1 to 3 are the bot, the channel and the name; whatever follows is sent as the
    // event's values, possibly none.
    for (int i = 4; i <= lua_gettop(L); ++i) values.push_back(value_at(L, i));
    if (!slot.client->send_event(channel, name, values))
        luaL_error(L, "%s cannot send the event %s", slot.client->name().c_str(), name.c_str());
    return 0;
}

int bot_wait_event(lua_State* L) {
    BotSlot& slot = bot_at(L);
    const std::string name = luaL_checkstring(L, 2);
    // Compares the name alone, so an event of that name matches on whichever channel it came.
    return wait_event(
        L, slot, [&](const ReceivedEvent& e) { return e.name == name; }, timeout_arg(L, 3));
}

// bot:waitSpawn([ms]): true once a spawn command reached the bot (it acknowledges it at once).
int bot_wait_spawn(lua_State* L) {
    BotSlot& slot = bot_at(L);
    wait_event(
        L, slot,
        [](const ReceivedEvent& e) {
            return e.name == "qel:playerControl:v1" && !e.arguments.empty() && e.arguments[0].is_string() &&
                   e.arguments[0].as_string() == "spawn";
        },
        timeout_arg(L, 2));
    // wait_event left a table or nil on the stack; the test gets true or false, and a time-out
    // raises no error.
    lua_pushboolean(L, !lua_isnil(L, -1));
    return 1;
}

int bot_wait_chat(lua_State* L) {
    BotSlot& slot = bot_at(L);
    const std::string text = luaL_checkstring(L, 2);
    wait_event(
        L, slot,
        [&](const ReceivedEvent& e) {
            // The length and type are checked before the first argument is read as a string. The
            // search is for plain text, unlike expectMatch, which takes a Lua pattern.
            return e.channel == "chat" && e.name == "qel:chatOutput" && !e.arguments.empty() &&
                   e.arguments[0].is_string() && e.arguments[0].as_string().find(text) != std::string::npos;
        },
        timeout_arg(L, 3));
    if (lua_isnil(L, -1)) return 1;
    // Returns the whole chat line, which is the event's first value, instead of the table. On a
    // time-out the nil went back above.
    lua_rawgeti(L, -1, 1);
    return 1;
}

int bot_walk(lua_State* L) {
    BotSlot& slot = bot_at(L);
    const std::array<double, 3> point{luaL_checknumber(L, 2), luaL_checknumber(L, 3), luaL_optnumber(L, 4, 0)};
    slot.client->walk({point});
    // The wait also ends when the bot loses its connection, as it would otherwise last the full
    // time, 60 seconds by default. The test gets true just when the walk ended in time and the bot
    // is still joined.
    const bool done = runner_of(L)->until([&] { return !slot.client->walking() || !slot.client->joined(); },
                                          static_cast<int>(luaL_optnumber(L, 5, 60000)));
    lua_pushboolean(L, done && slot.client->joined());
    return 1;
}

// bot:attack(id [, ms]) -> result, damage, health: one swing (after the last one's animation)
// and the server's answer to it (nil when none came in time).
int bot_attack(lua_State* L) {
    BotSlot& slot = bot_at(L);
    runner_of(L)->until([&] { return slot.client->ready_to_swing(); }, kDefaultWaitMs);
    // The number returned identifies this swing, so the wait below can't take the answer to an
    // earlier one for it. 0 means that nothing was sent.
    const std::uint32_t swing = slot.client->attack(static_cast<std::uint32_t>(luaL_checknumber(L, 2)));
    if (swing == 0) return luaL_error(L, "%s is not connected", slot.client->name().c_str());
    runner_of(L)->until([&] { return slot.client->hit_answer(swing) != nullptr; }, timeout_arg(L, 3));
    const QELMP::Bot::HitAnswer* hit = slot.client->hit_answer(swing);
    // A missing answer gives a single nil, so the test's damage and health variables are nil as
    // well.
    if (hit == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushstring(L, hit->result.c_str());
    lua_pushnumber(L, hit->damage);
    lua_pushnumber(L, hit->health);
    return 3;
}

int bot_leave(lua_State* L) {
    // The slot stays in the list, so the other bots keep their numbers and connected() can still
    // be asked.
    bot_at(L).client->leave(3000);
    return 0;
}

int bot_position(lua_State* L) {
    const auto at = bot_at(L).client->position();
    for (double v : at) lua_pushnumber(L, v);
    // Must equal the number of values position() holds, since each was pushed as a separate
    // result.
    return 4;
}

int bot_connected(lua_State* L) {
    BotSlot& slot = bot_at(L);
    // One round without waiting, so that a disconnect that has already arrived is noticed before
    // the answer is given.
    runner_of(L)->service_all(0);
    lua_pushboolean(L, slot.client->joined());
    return 1;
}

int bot_acknowledged(lua_State* L) {
    lua_pushnumber(L, bot_at(L).client->acknowledged_commands());
    return 1;
}

// tryJoinBot(name [, {featureLevel = n, password = text}]) -> bot, or nil and the refusal.
int try_join_bot(lua_State* L) {
    Runner* runner = runner_of(L);
    BotClient::Options options;
    options.port = runner->server->game_port;
    options.name = luaL_checkstring(L, 1);
    // Bots report their lines just in verbose runs, on standard error, so the PASS and FAIL lines
    // on standard output stay readable.
    if (runner->server->echo) {
        const std::string label = options.name;
        options.report = [label](const std::string& line) {
            std::fprintf(stderr, "%s: %s\n", label.c_str(), line.c_str());
        };
    }
    // The same name is the same player: its key file stays for the whole run (restarts included).
    std::string file;
    // Characters other than letters and digits become underscores, so that a name such as "Bot 1"
    // gives the usable file name Bot_1.key.
    for (char c : options.name) file += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    options.key_file = (runner->keys / (file + ".key")).string();
    if (lua_istable(L, 2)) {
        lua_getfield(L, 2, "featureLevel");
        // An option left out reads as nil and keeps the default from BotClient::Options.
        if (lua_isnumber(L, -1)) options.feature_level = static_cast<std::uint32_t>(lua_tonumber(L, -1));
        lua_pop(L, 1);
        lua_getfield(L, 2, "password");
        if (lua_isstring(L, -1)) options.password = lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    auto slot = std::make_unique<BotSlot>();
    slot->client = std::make_unique<BotClient>(options);
    bool joined = false;
    // Taken before `slot` is moved away. The client lives on the heap, so the reference stays good
    // after the move.
    BotClient& client = *slot->client;
    // Added before the join starts, because service_all() goes through this list and the join is
    // driven by it. A refused bot also stays in the list until leave_all().
    runner->bots.push_back(std::move(slot));
    const std::size_t index = runner->bots.size();
    // The join loop services the other bots and the server's output too.
    if (client.begin_join()) runner->until([&] { return client.join_settled(); }, kDefaultWaitMs);
    joined = client.joined();
    if (!joined) {
        // Asks for a description just when none is set; failure() is then read again, and "no
        // answer" is used if it is still empty.
        if (client.failure().empty()) client.describe_failure();
        lua_pushnil(L);
        const std::string reason = client.failure().empty() ? "no answer" : client.failure();
        lua_pushstring(L, reason.c_str());
        return 2;
    }
    // The bot as Lua sees it: a plain table with its slot number and the id, serial and name as
    // they were on joining. The methods come from the shared metatable.
    lua_newtable(L);
    lua_pushnumber(L, static_cast<lua_Number>(index));
    lua_setfield(L, -2, "__slot");
    lua_pushnumber(L, client.player_id());
    lua_setfield(L, -2, "id");
    lua_pushstring(L, client.serial().c_str());
    lua_setfield(L, -2, "serial");
    lua_pushstring(L, client.name().c_str());
    lua_setfield(L, -2, "name");
    luaL_getmetatable(L, "qelmp.bot");
    lua_setmetatable(L, -2);
    return 1;
}

// joinBot(name [, options]) -> bot; a refusal fails the test with the server's reason.
int join_bot(lua_State* L) {
    const std::string name = luaL_checkstring(L, 1);
    // try_join_bot returns 1 with a bot and 2 with nil and the reason, so here the reason is on
    // top of the stack.
    if (try_join_bot(L) == 2) return luaL_error(L, "%s did not join: %s", name.c_str(), lua_tostring(L, -1));
    return 1;
}

int server_console(lua_State* L) {
    runner_of(L)->server->console(luaL_checkstring(L, 1));
    return 0;
}

// server.waitFor(text [, ms]): true once the server printed `text` after what earlier waits found.
int server_wait_for(lua_State* L) {
    Runner* runner = runner_of(L);
    const std::size_t at = runner->server->wait_for(luaL_checkstring(L, 1), timeout_arg(L, 2), runner->output_cursor,
                                                    [runner] { runner->service_all(2); });
    // The cursor moves past the text just on success. Waiting twice for the same text therefore
    // needs it printed twice, while a failed wait uses up nothing.
    if (at != std::string::npos) runner->output_cursor = at;
    lua_pushboolean(L, at != std::string::npos);
    return 1;
}

// server.restart(): every bot leaves, the server quits and starts again with the same folder.
int server_restart(lua_State* L) {
    Runner* runner = runner_of(L);
    runner->leave_all();
    const bool clean = runner->server->stop();
    // Done before start(), which looks for the ready line from offset 0 and would otherwise find
    // the old one. The cursor is reset with it because it points into this text. Bot tables from
    // before the restart are refused by bot_at() as long as no new bot has taken their number.
    runner->server->output.clear();
    runner->output_cursor = 0;
    if (!clean) luaL_error(L, "the server did not quit cleanly");
    if (!runner->server->start()) luaL_error(L, "the server did not start again");
    return 0;
}

int server_output(lua_State* L) {
    // Gives what has been read since the last start, earlier tests included. It doesn't read from
    // the server itself, so use server.waitFor when the text may still be on its way.
    const std::string& out = runner_of(L)->server->output;
    lua_pushlstring(L, out.data(), out.size());
    return 1;
}

// Defined in each file's Lua state before the file is loaded. test() just records the function;
// main runs the list from __tests() later. Errors are raised at level 2, so the message names the
// line in the test and not the line in here. expectEqual compares with ~=, so two different tables
// with equal contents are unequal.
const char* kAssertions = R"lua(
local tests = {}
function test(name, fn) tests[#tests + 1] = {name = name, fn = fn} end
function __tests() return tests end
local function show(v) if type(v) == "string" then return string.format("%q", v) end return tostring(v) end
function expect(condition, message)
    if not condition then error(message or "expectation failed", 2) end
    return condition
end
function expectEqual(actual, expected, message)
    if actual ~= expected then
        error((message and message .. ": " or "") .. "expected " .. show(expected) .. ", got " .. show(actual), 2)
    end
end
function expectMatch(text, pattern, message)
    if type(text) ~= "string" or not text:find(pattern) then
        error((message and message .. ": " or "") .. show(text) .. " does not match " .. show(pattern), 2)
    end
end
)lua";

// Fills a new Lua state with the standard libraries, the runner pointer, the bot methods, the
// global functions and the assertions. It must run before a test file is loaded, since the file
// calls test() at once.
void register_api(lua_State* L, Runner& runner) {
    luaL_openlibs(L);
    lua_pushlightuserdata(L, &runner);
    lua_setfield(L, LUA_REGISTRYINDEX, "qelmp.runner");
    luaL_newmetatable(L, "qelmp.bot");
    lua_newtable(L);
    const luaL_Reg bot_methods[] = {{"say", bot_say},
                                    {"event", bot_event},
                                    {"waitEvent", bot_wait_event},
                                    {"waitChat", bot_wait_chat},
                                    {"waitSpawn", bot_wait_spawn},
                                    {"walkTo", bot_walk},
                                    {"attack", bot_attack},
                                    {"leave", bot_leave},
                                    {"position", bot_position},
                                    {"connected", bot_connected},
                                    {"acknowledged", bot_acknowledged},
                                    {nullptr, nullptr}};
    // With no library name, the functions go into the table on top of the stack. That table
    // becomes the metatable's __index, which is how bot:say() finds bot_say.
    luaL_register(L, nullptr, bot_methods);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
    lua_register(L, "joinBot", join_bot);
    lua_register(L, "tryJoinBot", try_join_bot);
    lua_newtable(L);
    const luaL_Reg server_functions[] = {{"console", server_console},
                                         {"waitFor", server_wait_for},
                                         {"restart", server_restart},
                                         {"output", server_output},
                                         {nullptr, nullptr}};
    luaL_register(L, nullptr, server_functions);
    lua_setglobal(L, "server");
    if (luaL_dostring(L, kAssertions) != 0) throw std::runtime_error(lua_tostring(L, -1));
}

// The error on top of the stack as text. A test may raise a table or nil, for which the text is
// just "error".
std::string traceback_message(lua_State* L) { return lua_isstring(L, -1) ? lua_tostring(L, -1) : "error"; }

const char* kUsage =
    "usage: qelmp-restest [--server BINARY] [--with RESOURCE,...] [--config-extra TEXT] [--verbose] RESOURCE_DIR\n"
    "Starts the server on free loopback ports with the resource (and the resources named in its\n"
    "tests/depends and in --with, found beside it), runs every tests/*.lua, prints one line per test\n"
    "and exits with the number of failed tests (125 at most; 126 when the server did not start).\n";

}  // namespace

int main(int argc, char** argv) {
    std::string binary, extra;
    std::vector<std::string> with;
    fs::path resource;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that lacks its value fails this test and ends in the last branch as an
        // unexpected argument.
        if (arg == "--server" && i + 1 < argc) {
            binary = argv[++i];
        } else if (arg == "--with" && i + 1 < argc) {
            std::string list = argv[++i];
            // Splits at commas and skips empty names. For "a,b" the passes take "a" from 0 and "b"
            // from 2; the missing comma counts as the end of the list, so `start` becomes 4 and
            // the loop stops.
            for (std::size_t start = 0; start <= list.size();) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                if (comma > start) with.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (arg == "--config-extra" && i + 1 < argc) {
            extra = argv[++i];
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (resource.empty() && arg[0] != '-') {
            resource = fs::absolute(arg).lexically_normal();
        } else {
            std::fprintf(stderr, "qelmp-restest: unexpected argument %s\n%s", arg.c_str(), kUsage);
            return 126;
        }
    }
    if (resource.empty() || !fs::is_directory(resource)) {
        std::fprintf(stderr, "qelmp-restest: name a resource folder\n%s", kUsage);
        return 126;
    }
    // A path given with a slash at the end has no file name. Cutting the slash off makes
    // filename() the resource's name and parent_path() the folder where its dependencies are
    // looked for.
    if (resource.filename().empty()) resource = resource.parent_path();
    // --server comes first, then this variable, then a qelmp-server beside this program.
    if (const char* env = std::getenv("QELMP_SERVER_BINARY"); env != nullptr && *env != '\0' && binary.empty())
        binary = env;
    if (binary.empty()) binary = (fs::path(argv[0]).parent_path() / "qelmp-server").string();
    binary = fs::absolute(binary).string();  // the server starts in its own folder

    std::vector<fs::path> files;
    if (fs::is_directory(resource / "tests")) {
        for (const auto& entry : fs::directory_iterator(resource / "tests"))
            if (entry.path().extension() == ".lua") files.push_back(entry.path());
    }
    // A directory is listed in no fixed order, so sorting makes the tests run in the same order
    // each time.
    std::sort(files.begin(), files.end());
    if (std::ifstream depends(resource / "tests" / "depends"); depends) {
        for (std::string line; std::getline(depends, line);) {
            line.erase(0, line.find_first_not_of(" \t"));
            // Also removes the carriage return of a file with Windows line ends. A line of nothing
            // but blanks becomes empty and is skipped, as are lines that start with #.
            line.erase(line.find_last_not_of(" \t\r") + 1);
            if (!line.empty() && line[0] != '#') with.push_back(line);
        }
    }

    std::string pattern = (fs::temp_directory_path() / "qelmp-restest-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    const fs::path dir = mkdtemp(pattern.data());
    int failures = 0;
    {
        std::string autostart;
        try {
            fs::create_directories(dir / "resources");
            for (const std::string& name : with) {
                // Dependencies are taken from beside the tested resource and listed before it:
                // with a and b, the resource race gives "a, b, race". The server works on copies,
                // so a run doesn't change the originals.
                fs::copy(resource.parent_path() / name, dir / "resources" / name, fs::copy_options::recursive);
                autostart += name + ", ";
            }
            const std::string name = resource.filename().string();
            fs::create_directories(dir / "resources");
            fs::copy(resource, dir / "resources" / name, fs::copy_options::recursive);
            // The server's copy goes without the tests; this program runs them from the original
            // folder.
            fs::remove_all(dir / "resources" / name / "tests");
            autostart += name;
            fs::create_directories(dir / "bots");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelmp-restest: %s\n", e.what());
            fs::remove_all(dir);
            return 126;
        }
        // The extra text follows the autostart line, so settings at its beginning belong to
        // [resources] until it opens another section.
        Server server(binary, dir, "[resources]\nautostart = " + autostart + "\n" + extra + "\n");
        server.echo = verbose;
        if (!server.start()) {
            std::fprintf(stderr, "qelmp-restest: the server did not start:\n%s\n", server.output.c_str());
            fs::remove_all(dir);
            return 126;
        }
        // One runner and one server serve all files, so what a test changes on the server is still
        // there for the next test, unless a test restarts or resets it.
        Runner runner;
        runner.server = &server;
        runner.keys = dir / "bots";
        for (const fs::path& file : files) {
            // Each file starts with fresh globals and its own list of tests.
            lua_State* L = luaL_newstate();
            register_api(L, runner);
            const std::string label = file.filename().string();
            // Running the file registers its tests. An error here counts as one failure, and none
            // of the file's tests are run.
            if (luaL_dofile(L, file.c_str()) != 0) {
                std::printf("FAIL %s: (loading) %s\n", label.c_str(), traceback_message(L).c_str());
                ++failures;
                lua_close(L);
                continue;
            }
            lua_getglobal(L, "__tests");
            lua_call(L, 0, 1);
            const int count = static_cast<int>(lua_objlen(L, -1));
            for (int t = 1; t <= count; ++t) {
                // The list stays on the stack throughout. Each pass pushes one entry above it and
                // pops that entry at the end, so index -1 is the list again on the next pass.
                lua_rawgeti(L, -1, t);
                lua_getfield(L, -1, "name");
                const std::string name = lua_isstring(L, -1) ? lua_tostring(L, -1) : "?";
                lua_pop(L, 1);
                lua_getfield(L, -1, "fn");
                // Lets server.waitFor find just output read after the test began, not text an
                // earlier test caused.
                runner.output_cursor = server.output.size();
                // Catches errors from the assertions and from the bot functions alike, so one
                // failed test doesn't stop the others.
                const bool ok = lua_pcall(L, 0, 0, 0) == 0;
                if (ok) {
                    std::printf("PASS %s: %s\n", label.c_str(), name.c_str());
                } else {
                    std::printf("FAIL %s: %s: %s\n", label.c_str(), name.c_str(), traceback_message(L).c_str());
                    lua_pop(L, 1);
                    ++failures;
                }
                std::fflush(stdout);
                lua_pop(L, 1);
                // Done after a pass and after a failure, so each test starts without bots. The key
                // files stay, and the same name joins again as the same player.
                runner.leave_all();
            }
            lua_close(L);
        }
        // A server that crashed, hung or returned an error on quitting counts as one more failure,
        // even if each test passed.
        if (!server.stop()) {
            std::printf("FAIL (server): the server did not quit cleanly\n");
            ++failures;
        }
        if (verbose) std::fputs(server.output.c_str(), stderr);
    }
    std::error_code ec;
    // The server object went out of scope with the block above, so no server process still uses
    // the folder. The error code overload keeps a failed removal from throwing and hiding the
    // result.
    fs::remove_all(dir, ec);
    std::printf("%d failed\n", failures);
    // The limit keeps 126 free for a run that could not start: 130 failures print as 130 but exit
    // with 125.
    return std::min(failures, 125);
}
