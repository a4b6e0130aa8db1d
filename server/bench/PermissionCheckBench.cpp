// The right check of the permissions with 1,000 players and 50 groups: on the command path (the
// principal text of a queued command, "command.<name>" built on the stack) and as hasPermission
// makes it (a joined player's serial). Each benchmark reports the heap allocations one check
// makes; the goal is none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "admission/commands/AdminCommandAudit.h"
#include "admission/permissions/Permissions.h"

namespace {

// Counts operator new while a benchmark's loop runs (off for every other benchmark).
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

using namespace QELMP::Server;

constexpr int kPlayers = 1000;
constexpr int kGroups = 50;

std::string serial_of(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n + 1);
    return text;
}

// 50 groups of ten rights and two patterns each (every fifth with a deny), every player in two
// of them, every resource in a third.
struct Fixture {
    std::filesystem::path folder;
    std::unique_ptr<Permissions> permissions;
    std::vector<std::string> serials;
    std::vector<std::string> principals;

    Fixture() {
        folder = std::filesystem::temp_directory_path() / ("permission-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::vector<std::vector<std::string>> members(kGroups);
        for (int p = 0; p < kPlayers; ++p) {
            serials.push_back(serial_of(p));
            principals.push_back("player:" + serials.back());
            members[p % kGroups].push_back(principals.back());
            members[(p * 7 + 3) % kGroups].push_back(principals.back());
        }
        // Written as a file and read as the server reads it at start.
        std::string text = "{\"groups\": {\"resources\": {\"allow\": [\"function.*\"], \"members\": [\"resource:*\"]}";
        for (int g = 0; g < kGroups; ++g) {
            text += ", \"group" + std::to_string(g) + "\": {\"allow\": [";
            for (int r = 0; r < 10; ++r) text += "\"command.c" + std::to_string(g * 10 + r) + "\", ";
            if (g == 7) text += "\"command.kick\", ";
            text += "\"arena" + std::to_string(g) + ".*\", \"zone" + std::to_string(g) + ".*\"]";
            if (g % 5 == 0) text += ", \"deny\": [\"command.ban\"]";
            text += ", \"members\": [";
            for (std::size_t m = 0; m < members[g].size(); ++m) text += (m ? ", \"" : "\"") + members[g][m] + "\"";
            text += "]}";
        }
        text += "}}";
        const std::filesystem::path path = folder / "permissions.json";
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        permissions = std::make_unique<Permissions>(path.string());
        std::string error;
        if (!permissions->load(error)) std::fprintf(stderr, "permission bench: %s\n", error.c_str());
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

template <class Check>
void run(benchmark::State& state, Check&& check) {
    Fixture& f = fixture();
    std::size_t next = 0;
    std::uint64_t held = 0;
    g_allocations = 0;
    g_counting = true;
    for (auto _ : state) {
        held += check(f, next) ? 1 : 0;
        next = next + 1 == kPlayers ? 0 : next + 1;
    }
    g_counting = false;
    benchmark::DoNotOptimize(held);
    state.counters["allocs/check"] =
        benchmark::Counter(static_cast<double>(g_allocations.load()) / static_cast<double>(state.iterations()));
}

// A queued "kick" as the executor checks it: the principal text parsed, the right on the stack.
void BM_PermissionCommandPath(benchmark::State& state) {
    run(state, [](Fixture& f, std::size_t p) {
        const CommandRight right("kick");
        return holds_command_right(*f.permissions, f.principals[p], right.text());
    });
}

// A command name past the stack buffer: its right is built on the heap (one allocation per
// check, which also shows that the count counts).
void BM_PermissionCommandPathLongName(benchmark::State& state) {
    const std::string name(130, 'k');
    run(state, [&](Fixture& f, std::size_t p) {
        const CommandRight right(name);
        return holds_command_right(*f.permissions, f.principals[p], right.text());
    });
}

// hasPermission(player, "arena7.teleport"): the player's serial, a free right matched by pattern.
void BM_PermissionHasPermission(benchmark::State& state) {
    run(state, [](Fixture& f, std::size_t p) {
        return f.permissions->holds(Principal{PrincipalKind::player, f.serials[p]}, "arena7.teleport");
    });
}

// A right no group names: every group of the player searched to the end.
void BM_PermissionMiss(benchmark::State& state) {
    run(state, [](Fixture& f, std::size_t p) {
        return f.permissions->holds(Principal{PrincipalKind::player, f.serials[p]}, "command.nosuchcommand");
    });
}

// A principal no group lists (a player with no rights, the common case).
void BM_PermissionUnknownPlayer(benchmark::State& state) {
    const std::string stranger(32, 'f');
    run(state, [&](Fixture& f, std::size_t) {
        return f.permissions->holds(Principal{PrincipalKind::player, stranger}, "command.kick");
    });
}

}  // namespace

BENCHMARK(BM_PermissionCommandPath);
BENCHMARK(BM_PermissionCommandPathLongName);
BENCHMARK(BM_PermissionHasPermission);
BENCHMARK(BM_PermissionMiss);
BENCHMARK(BM_PermissionUnknownPlayer);
