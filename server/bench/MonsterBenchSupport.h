#pragma once
// What the monster and world step benchmarks share: a navigation of 50000 static blockers
// (100-unit boxes 2000 units apart, built once per process) and 128 players on a 16-wide grid.
#include <memory>
#include <utility>
#include <vector>

#include "world/navigation/MonsterNavigation.h"

namespace QELMP::Bench {

inline constexpr float kBenchPlayerSpacing = 8000.0f;

inline std::shared_ptr<Server::MonsterNavigation> blocker_map() {
    constexpr int kBlockers = 50000;
    constexpr int kSide = 224;
    constexpr double kSpacing = 2000.0;
    std::vector<Server::NavigationBlocker> statics;
    statics.reserve(kBlockers);
    for (int j = 0; j < kSide && static_cast<int>(statics.size()) < kBlockers; ++j) {
        for (int i = 0; i < kSide && static_cast<int>(statics.size()) < kBlockers; ++i) {
            const double x = 1000.0 + (i - kSide / 2) * kSpacing;
            const double y = 1000.0 + (j - kSide / 2) * kSpacing;
            statics.push_back({{{x - 50, y - 50}, {x + 50, y - 50}, {x + 50, y + 50}, {x - 50, y + 50}}, -100, 300});
        }
    }
    return std::make_shared<Server::MonsterNavigation>(
        Server::MonsterNavigation::make_test_navigation(std::move(statics), Server::MonsterNavigationSettings{}));
}

inline const std::shared_ptr<Server::MonsterNavigation>& shared_blocker_map() {
    static const std::shared_ptr<Server::MonsterNavigation> map = blocker_map();
    return map;
}

inline float player_x(int p) { return float(p % 16) * kBenchPlayerSpacing; }
inline float player_y(int p) { return float(p / 16) * kBenchPlayerSpacing; }

}  // namespace QELMP::Bench
