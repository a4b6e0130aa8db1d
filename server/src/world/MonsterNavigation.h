#pragma once
// The navigation data of server-driven monsters and NPCs: its settings, the static no-go
// blockers of the main map (read once at start-up from the navigation artifact) and their
// grid index. One navigation is built at start-up and shared for the whole run.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "world/NavigationGeometry.h"

namespace QELMP::Server {

// The defaults are the values the server runs with.
struct MonsterNavigationSettings {
    float path_cell_size = 50.0f;
    float min_search_margin = 1200.0f;
    float max_slope_degrees = 45.0f;
    float max_path_distance = 30000.0f;
    std::uint64_t search_cell_budget = 120000;
    std::uint64_t script_blocker_capacity = 16384;
    std::uint64_t script_blocker_capacity_per_resource = 4096;
};

// Every operation that depends on the settings checks the whole set with this.
bool navigation_settings_valid(const MonsterNavigationSettings& settings);

class MonsterNavigation {
public:
    // More test blockers than this are refused.
    static constexpr std::size_t kMaxTestBlockers = 200000;

    // Stores the settings unchecked; the navigation starts empty and not loaded.
    explicit MonsterNavigation(MonsterNavigationSettings settings);

    // A loaded navigation over the given blockers, without an artifact. Throws
    // std::invalid_argument for invalid settings, too many blockers or a bad polygon.
    static MonsterNavigation make_test_navigation(std::vector<NavigationBlocker> blockers,
                                                  MonsterNavigationSettings settings);

    // Loads the navigation artifact at path. Never throws: on failure returns false with
    // the reason in *error (when given) and keeps what was loaded before.
    bool load_artifact(const std::string& path, std::string* error = nullptr);

    bool is_loaded() const { return loaded_; }
    std::uint64_t static_blocker_count() const { return static_blockers_.size(); }
    const MonsterNavigationSettings& settings() const { return settings_; }

    void build_static_index();
    BlockerCandidates gather_static_candidates(double min_x, double min_y, double max_x,
                                               double max_y) const;

private:
    MonsterNavigationSettings settings_;
    std::vector<NavigationBlocker> static_blockers_;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> static_cells_;
    std::vector<std::uint64_t> static_oversized_;
    bool static_linear_scan_ = false;
    bool loaded_ = false;
};

}  // namespace QELMP::Server
