// The navigation queries on a map as full as the server allows: the entry point's settings,
// 50000 static blockers (100-unit boxes 2000 units apart) and 16384 script blockers (40-unit
// boxes 1000 units apart, four resources of 4096), all enabled and blocking sight.
//   - a clear path of 5000 units (start, goal and one straight move);
//   - a path around a 3000-unit wall (a search of a few thousand cells and the smoothing);
//   - a walled-in goal 30000 units off on the diagonal: the whole grid (118336 cells at
//     the enlarged cell size) is expanded before no_path, the longest stall a search may cause;
//   - a clear sight line of 3000 units among the script blockers;
//   - the rebuild of the script grid that every change of an enabled blocker pays.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "world/navigation/MonsterNavigation.h"

using namespace QELMP::Server;

namespace {

constexpr int kStaticBlockers = 50000;
constexpr int kStaticSide = 224;  // 224 x 224 lattice points, the first 50000 used
constexpr double kStaticSpacing = 2000.0;
constexpr int kScriptSide = 128;  // 128 x 128 = 16384
constexpr double kScriptSpacing = 1000.0;
constexpr float kRadius = 30.0f;
constexpr float kHalfHeight = 90.0f;
constexpr float kStep = 45.0f;

NavigationBlocker box(double x0, double y0, double x1, double y1) {
    return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, -100, 300};
}

// Walls around (x, y) that leave no way in.
void add_pen(std::vector<NavigationBlocker>& blockers, double x, double y, double half, double thick) {
    blockers.push_back(box(x - half, y - half, x + half, y - half + thick));
    blockers.push_back(box(x - half, y + half - thick, x + half, y + half));
    blockers.push_back(box(x - half, y - half, x - half + thick, y + half));
    blockers.push_back(box(x + half - thick, y - half, x + half, y + half));
}

// Static boxes sit on odd thousands, script boxes on odd five hundreds, so the lines y = 0 and
// the even thousands stay clear.
MonsterNavigation build_map() {
    std::vector<NavigationBlocker> statics;
    statics.reserve(kStaticBlockers + 5);
    for (int j = 0; j < kStaticSide && static_cast<int>(statics.size()) < kStaticBlockers; ++j) {
        for (int i = 0; i < kStaticSide && static_cast<int>(statics.size()) < kStaticBlockers; ++i) {
            const double x = 1000.0 + (i - kStaticSide / 2) * kStaticSpacing;
            const double y = 1000.0 + (j - kStaticSide / 2) * kStaticSpacing;
            statics.push_back(box(x - 50, y - 50, x + 50, y + 50));
        }
    }
    statics.push_back(box(10000, -2800, 10100, 200));  // the 3000-unit wall
    add_pen(statics, 21213, 21213, 300, 60);           // the walled-in goal
    MonsterNavigation navigation =
        MonsterNavigation::make_test_navigation(std::move(statics), MonsterNavigationSettings{});
    for (int j = 0; j < kScriptSide; ++j) {
        for (int i = 0; i < kScriptSide; ++i) {
            const double x = 500.0 + (i - kScriptSide / 2) * kScriptSpacing;
            const double y = 500.0 + (j - kScriptSide / 2) * kScriptSpacing;
            const std::vector<ScriptAiNavigationPoint> square{
                {x - 20, y - 20}, {x + 20, y - 20}, {x + 20, y + 20}, {x - 20, y + 20}};
            navigation.create_script_blocker("resource" + std::to_string((j * kScriptSide + i) % 4), square, 0, 200,
                                             true);
        }
    }
    return navigation;
}

const MonsterNavigation& shared_map() {
    static const MonsterNavigation navigation = build_map();
    return navigation;
}

void run_path(benchmark::State& state, NavigationPosition start, NavigationPosition goal,
              NavigationPathStatus expected) {
    const MonsterNavigation& navigation = shared_map();
    const NavigationPathResult first =
        navigation.find_path(start, goal, NavigationCollisionMode::combined, kRadius, kHalfHeight, kStep);
    if (first.status != expected) {
        state.SkipWithError("unexpected path status");
        return;
    }
    for (auto _ : state) {
        NavigationPathResult result =
            navigation.find_path(start, goal, NavigationCollisionMode::combined, kRadius, kHalfHeight, kStep);
        benchmark::DoNotOptimize(result.waypoints.data());
    }
    state.counters["waypoints"] = static_cast<double>(first.waypoints.size());
}

void BM_FindPathClear5000(benchmark::State& state) {
    run_path(state, {0, 0, 0}, {5000, 0, 0}, NavigationPathStatus::found);
}
BENCHMARK(BM_FindPathClear5000)->Unit(benchmark::kMicrosecond);

void BM_FindPathAroundWall3000(benchmark::State& state) {
    run_path(state, {9000, 0, 0}, {11000, 0, 0}, NavigationPathStatus::found);
}
BENCHMARK(BM_FindPathAroundWall3000)->Unit(benchmark::kMillisecond);

// The grid here holds 118336 cells; the time per cell is the time divided by that.
void BM_FindPathWalledInGoal(benchmark::State& state) {
    run_path(state, {0, 0, 0}, {21213, 21213, 0}, NavigationPathStatus::no_path);
    state.SetItemsProcessed(state.iterations() * 118336);
}
BENCHMARK(BM_FindPathWalledInGoal)->Unit(benchmark::kMillisecond);

void BM_LineOfSightClear3000(benchmark::State& state) {
    const MonsterNavigation& navigation = shared_map();
    const NavigationPosition from{0, 0, 100}, to{3000, 0, 100};
    if (!navigation.test_line_of_sight(from, to, 0)) {
        state.SkipWithError("sight line unexpectedly blocked");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(navigation.test_line_of_sight(from, to, 0));
}
BENCHMARK(BM_LineOfSightClear3000);

void BM_LineOfSightBlocked(benchmark::State& state) {
    const MonsterNavigation& navigation = shared_map();
    const NavigationPosition from{0, 500, 100}, to{3000, 500, 100};
    for (auto _ : state) benchmark::DoNotOptimize(navigation.test_line_of_sight(from, to, 0));
}
BENCHMARK(BM_LineOfSightBlocked);

void BM_RebuildScriptIndex16384(benchmark::State& state) {
    MonsterNavigation navigation = shared_map();
    for (auto _ : state) navigation.rebuild_script_index();
    state.counters["blockers"] = static_cast<double>(navigation.script_blocker_count());
}
BENCHMARK(BM_RebuildScriptIndex16384)->Unit(benchmark::kMillisecond);

}  // namespace
