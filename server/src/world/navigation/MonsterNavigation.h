#pragma once
// The navigation data of server-driven monsters and NPCs: its settings, the static no-go
// blockers of the main map (read once at start-up from the navigation artifact) with their
// grid index, the blockers scripts lay over it at run time with their own index, revision and
// change log, and the placement, movement, sight and path queries over both. One navigation is
// built at start-up and shared for the whole run; main thread only, nothing throws or logs
// after construction.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "world/navigation/NavigationGeometry.h"
#include "world/navigation/ScriptAiNavigation.h"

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

// Which blockers a query tests: 0 static and script, 1 static only, 2 script only. Modes 0 and
// 1 need a loaded navigation; any other value is invalid input.
enum class NavigationCollisionMode : std::uint8_t { combined = 0, builtin = 1, custom = 2 };

// Engine units.
struct NavigationPosition {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

enum class NavigationPathStatus : std::uint8_t {
    found = 0,
    not_loaded = 1,
    invalid_input = 2,
    too_far = 3,
    start_blocked = 4,
    goal_blocked = 5,
    search_limit = 6,
    no_path = 7,
};

struct NavigationPathResult {
    NavigationPathStatus status = NavigationPathStatus::invalid_input;
    std::vector<NavigationPosition> waypoints;  // empty unless found; the first is the start
};

// Whether changes to script blockers since a planned revision may touch a path or search area.
// Without history both touched flags are true.
struct PathRevalidation {
    bool history_available = false;
    bool touched_by_added = false;
    bool touched_by_removed = false;
};

// A blocker's bounding box with its Z range; absent when the blocker took no part.
struct ScriptBlockerArea {
    double min_x = 0.0;
    double min_y = 0.0;
    double min_z = 0.0;
    double max_x = 0.0;
    double max_y = 0.0;
    double max_z = 0.0;
    bool present = false;
};

struct ScriptBlockerChange {
    std::uint64_t revision = 0;  // the blocker revision this change produced
    ScriptBlockerArea old_area;
    ScriptBlockerArea new_area;
};

class NavigationSearchCache;
struct NavigationBody;

class MonsterNavigation {
public:
    // Change records kept for revalidation; older ones are dropped.
    static constexpr std::size_t kChangeLogCapacity = 8192;
    static constexpr std::size_t kMaxOwnerNameBytes = 128;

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
    BlockerCandidates gather_static_candidates(double min_x, double min_y, double max_x, double max_y) const;
    BlockerCandidates gather_script_candidates(double min_x, double min_y, double max_x, double max_y) const;

    // Script blockers. Owners are resource names of 1..128 bytes without NUL; an id of another
    // owner is not found. A refusal changes nothing.
    std::optional<std::uint64_t> create_script_blocker(std::string_view owner,
                                                       const std::vector<ScriptAiNavigationPoint>& points, double min_z,
                                                       double max_z, bool enabled);
    bool update_script_blocker(std::string_view owner, std::uint64_t id,
                               const std::vector<ScriptAiNavigationPoint>& points, double min_z, double max_z,
                               std::optional<bool> enabled);
    bool set_script_blocker_enabled(std::string_view owner, std::uint64_t id, bool enabled);
    bool set_script_blocker_blocks_sight(std::string_view owner, std::uint64_t id, bool blocks_sight);
    bool destroy_script_blocker(std::string_view owner, std::uint64_t id);
    std::optional<ScriptAiNavigationBlocker> find_script_blocker(std::string_view owner, std::uint64_t id) const;
    std::vector<ScriptAiNavigationBlocker> list_script_blockers(std::string_view owner) const;
    std::uint64_t remove_resource_script_blockers(std::string_view owner);
    std::uint64_t blocker_revision() const { return blocker_revision_; }
    std::uint64_t script_blocker_count() const { return script_blockers_.size(); }
    const std::deque<ScriptBlockerChange>& script_blocker_changes() const { return change_log_; }
    std::uint64_t last_dropped_revision() const { return last_dropped_revision_; }

    // Rebuilds the grid over the enabled script blockers; when they do not fit it, every
    // script query tests every script blocker instead.
    void rebuild_script_index();

    // Queries; invalid input answers false, invalid_input or no history.
    bool test_placement(const NavigationPosition& position, NavigationCollisionMode mode, float radius,
                        float half_height) const;
    bool test_straight_move(const NavigationPosition& from, const NavigationPosition& to, NavigationCollisionMode mode,
                            float radius, float half_height, float step_height) const;
    // Only enabled script blockers that block sight stop a sight line.
    bool test_line_of_sight(const NavigationPosition& from, const NavigationPosition& to, float radius) const;
    NavigationPathResult find_path(const NavigationPosition& start, const NavigationPosition& goal,
                                   NavigationCollisionMode mode, float radius, float half_height,
                                   float step_height) const;
    PathRevalidation revalidate_path(std::uint64_t planned_revision, const NavigationPosition& current,
                                     const NavigationPosition* waypoints, std::size_t waypoint_count, float radius,
                                     float half_height) const;
    PathRevalidation revalidate_search_area(std::uint64_t planned_revision, const NavigationPosition& start,
                                            const NavigationPosition& goal, float radius, float half_height) const;
    // True when the height difference is within the step plus the climb that max_slope_degrees
    // allows over the horizontal distance.
    bool slope_allows(const NavigationPosition& a, const NavigationPosition& b, float step_height) const;

private:
    friend class NavigationSearchCache;

    // A script blocker with its polygon in the form the geometric tests take.
    struct ScriptEntry {
        ScriptAiNavigationBlocker record;
        NavigationBlocker shape;
        NavigationCellRange cells;
        std::uint64_t cell_count = 0;
    };

    void record_script_blocker_change(const ScriptBlockerArea& old_area, const ScriptBlockerArea& new_area);
    ScriptEntry* owned_entry(std::string_view owner, std::uint64_t id);
    const ScriptEntry* owned_entry(std::string_view owner, std::uint64_t id) const;
    bool entry_budget_allows(std::uint64_t total, std::uint64_t cells) const;
    void forget_owner_blocker(const std::string& owner);
    // The search area of a path request: cell size and grid bounds; false when none fits.
    struct SearchGrid;
    bool plan_search_grid(const NavigationPosition& start, const NavigationPosition& goal, float radius,
                          SearchGrid& grid, bool& fits) const;
    std::optional<std::size_t> change_log_start(std::uint64_t planned_revision, bool& available) const;
    bool placement_clear(const NavigationPosition& position, NavigationCollisionMode mode, const NavigationBody& body,
                         const NavigationSearchCache* cache) const;
    // A move's length and slope, without its blockers.
    bool move_shape_allows(const NavigationPosition& from, const NavigationPosition& to,
                           const NavigationBody& body) const;
    bool straight_move_clear(const NavigationPosition& from, const NavigationPosition& to, NavigationCollisionMode mode,
                             const NavigationBody& body, const NavigationSearchCache* cache) const;
    template <typename Hit>
    bool any_static_candidate(double min_x, double min_y, double max_x, double max_y, Hit&& hit) const;
    template <typename Hit>
    bool any_script_candidate(double min_x, double min_y, double max_x, double max_y, Hit&& hit) const;
    // Whether an enabled blocker of the mode near the box gives hit (through the search cache
    // when one is given and covers the box).
    template <typename Hit>
    bool any_blocker_hit(double min_x, double min_y, double max_x, double max_y, NavigationCollisionMode mode,
                         const NavigationSearchCache* cache, Hit&& hit) const;
    NavigationPathResult search_path(const NavigationPosition& start, const NavigationPosition& goal,
                                     NavigationCollisionMode mode, const NavigationBody& body) const;

    MonsterNavigationSettings settings_;
    double slope_tangent_ = 0.0;  // of max_slope_degrees, worked out once
    std::vector<NavigationBlocker> static_blockers_;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> static_cells_;
    std::vector<std::uint64_t> static_oversized_;
    bool static_linear_scan_ = false;
    // One bit per cell over the box of the filled static cells: most cells of a map hold no
    // blocker, and a bit is cheaper to read than a hash look-up. Empty when the box is too large.
    struct CellBits {
        std::int64_t min_x = 0, min_y = 0, width = 0, height = 0;
        std::vector<std::uint64_t> bits;
        bool may_hold(std::int64_t x, std::int64_t y) const {
            if (bits.empty()) return true;
            const std::int64_t dx = x - min_x, dy = y - min_y;
            if (dx < 0 || dy < 0 || dx >= width || dy >= height) return false;
            const auto bit = static_cast<std::uint64_t>(dy * width + dx);
            return (bits[bit / 64] >> (bit % 64)) & 1u;
        }
    };
    CellBits static_filled_;
    void build_static_bits();
    std::unordered_map<std::uint64_t, ScriptEntry> script_blockers_;
    std::unordered_map<std::string, std::uint64_t> script_owner_counts_;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> script_cells_;
    std::uint64_t script_cell_entries_ = 0;
    bool script_linear_scan_ = false;
    std::uint64_t next_script_id_ = 1;
    std::uint64_t blocker_revision_ = 1;
    std::uint64_t last_dropped_revision_ = 1;
    std::deque<ScriptBlockerChange> change_log_;
    bool loaded_ = false;
};

}  // namespace QELMP::Server
