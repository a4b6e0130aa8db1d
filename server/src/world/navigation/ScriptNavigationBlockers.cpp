// The blockers scripts lay over the navigation: their capacities, ownership, the grid over the
// enabled ones, and the revision and change log through which stored paths learn that they may
// need re-planning. Every refusal changes nothing, moves no revision and logs nothing.
#include <algorithm>
#include <limits>
#include <utility>

#include "world/navigation/MonsterNavigation.h"

namespace QELMP::Server {
namespace {

// An owner name is 1 to kMaxOwnerNameBytes bytes long with no zero byte in it. The public blocker
// methods below pass their owner through this test, directly or by way of owned_entry.
bool valid_owner(std::string_view owner) {
    return !owner.empty() && owner.size() <= MonsterNavigation::kMaxOwnerNameBytes &&
           owner.find('\0') == std::string_view::npos;
}

std::vector<NavigationPoint> to_polygon(const std::vector<ScriptAiNavigationPoint>& points) {
    std::vector<NavigationPoint> polygon;
    polygon.reserve(points.size());
    for (const ScriptAiNavigationPoint& p : points) polygon.push_back({p.x, p.y});
    return polygon;
}

// Compares corner by corner in stored order, so the same square listed from another corner counts
// as a change. Lists of different length are unequal, and a NaN coordinate equals nothing, which
// sends such input on to the polygon rules.
bool same_points(const std::vector<ScriptAiNavigationPoint>& a, const std::vector<ScriptAiNavigationPoint>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const ScriptAiNavigationPoint& p, const ScriptAiNavigationPoint& q) {
                          return p.x == q.x && p.y == q.y;
                      });
}

// The box is marked present whether or not the blocker is enabled; a caller describing a disabled
// blocker has to clear the flag itself.
ScriptBlockerArea area_of(const NavigationBlocker& shape) {
    const NavigationBounds bounds = polygon_bounds(shape.polygon);
    return {bounds.min_x, bounds.min_y, shape.min_z, bounds.max_x, bounds.max_y, shape.max_z, true};
}

// Grows the joined box to cover both. While nothing is joined yet the area is copied, so the
// initial coordinates never stretch the result. Joining x 0..2 with x 5..6 gives 0..6, the gap
// included.
void join_area(ScriptBlockerArea& joined, const ScriptBlockerArea& area) {
    if (!joined.present) {
        joined = area;
        return;
    }
    joined.min_x = std::min(joined.min_x, area.min_x);
    joined.min_y = std::min(joined.min_y, area.min_y);
    joined.min_z = std::min(joined.min_z, area.min_z);
    joined.max_x = std::max(joined.max_x, area.max_x);
    joined.max_y = std::max(joined.max_y, area.max_y);
    joined.max_z = std::max(joined.max_z, area.max_z);
}

// A script blocker's shape passes the polygon rules and its bounding box has cells that the
// script grid can hold (script blockers never go to an oversized list).
struct AcceptedShape {
    NavigationBlocker shape;
    NavigationCellRange cells;
    std::uint64_t cell_count = 0;
};

// Gives nothing when the polygon breaks a rule, has no cell range, or its cells cannot be counted.
// The entry budget is not looked at here: each caller compares cell_count with it, because a
// disabled blocker takes no share.
std::optional<AcceptedShape> accept_shape(const std::vector<ScriptAiNavigationPoint>& points, double min_z,
                                          double max_z) {
    AcceptedShape accepted{{to_polygon(points), min_z, max_z}, {}, 0};
    std::string rule;
    if (!validate_blocker_polygon(accepted.shape.polygon, min_z, max_z, rule)) return std::nullopt;
    const std::optional<NavigationCellRange> range = polygon_cell_range(accepted.shape.polygon);
    const std::optional<std::uint64_t> count = range ? navigation_cell_count(*range) : std::nullopt;
    if (!count) return std::nullopt;
    accepted.cells = *range;
    accepted.cell_count = *count;
    return accepted;
}

// Wraps from the largest value to 1, so 0 is never handed out as a revision.
std::uint64_t next_revision(std::uint64_t revision) {
    return revision == std::numeric_limits<std::uint64_t>::max() ? 1 : revision + 1;
}

}  // namespace

// Subtracts instead of adding so that a huge cell count cannot overflow the sum; the first test
// keeps the subtraction from wrapping. With 10 entries left, 10 cells fit and 11 do not.
bool MonsterNavigation::entry_budget_allows(std::uint64_t total, std::uint64_t cells) const {
    return total <= kNavigationMaxCellEntries && kNavigationMaxCellEntries - total >= cells;
}

// Another owner's blocker gives the same null as an unknown id, so a script cannot tell the two
// apart. The pointer leads into the stored entry: writes through it change the blocker, and
// erasing the blocker ends its use.
MonsterNavigation::ScriptEntry* MonsterNavigation::owned_entry(std::string_view owner, std::uint64_t id) {
    if (!valid_owner(owner) || id == 0) return nullptr;
    const auto it = script_blockers_.find(id);
    if (it == script_blockers_.end() || it->second.record.owner != owner) return nullptr;
    return &it->second;
}

// The shared lookup writes nothing and the result is const again, so casting const away here
// changes no state.
const MonsterNavigation::ScriptEntry* MonsterNavigation::owned_entry(std::string_view owner, std::uint64_t id) const {
    return const_cast<MonsterNavigation*>(this)->owned_entry(owner, id);
}

// An owner whose count falls to zero loses its row, so the map does not grow with names that no
// longer hold blockers.
void MonsterNavigation::forget_owner_blocker(const std::string& owner) {
    const auto it = script_owner_counts_.find(owner);
    if (it == script_owner_counts_.end()) return;
    if (--it->second == 0) script_owner_counts_.erase(it);
}

// A disabled blocker counts toward both capacities but claims no grid entries until it is enabled.
// The returned id is never 0.
std::optional<std::uint64_t> MonsterNavigation::create_script_blocker(
    std::string_view owner, const std::vector<ScriptAiNavigationPoint>& points, double min_z, double max_z,
    bool enabled) {
    if (!navigation_settings_valid(settings_) || !valid_owner(owner)) return std::nullopt;
    if (script_blockers_.size() >= settings_.script_blocker_capacity) return std::nullopt;
    const std::string owner_name(owner);
    const auto count = script_owner_counts_.find(owner_name);
    if (count != script_owner_counts_.end() && count->second >= settings_.script_blocker_capacity_per_resource)
        return std::nullopt;
    std::optional<AcceptedShape> accepted = accept_shape(points, min_z, max_z);
    if (!accepted || (enabled && !entry_budget_allows(script_cell_entries_, accepted->cell_count))) return std::nullopt;
    // Tries one more id than there are blockers, so at least one candidate is free. With 5 and 6
    // stored and the search starting at 5, it passes both and takes 7. An id that wraps to 0
    // becomes 1.
    std::uint64_t id = next_script_id_;
    bool free_id = false;
    for (std::size_t tries = 0; tries <= script_blockers_.size() && !free_id; ++tries) {
        if (id == 0) id = 1;
        free_id = !script_blockers_.contains(id);
        if (!free_id) ++id;
    }
    if (!free_id) return std::nullopt;
    ScriptEntry entry{{id, owner_name, enabled, points, min_z, max_z, true},
                      std::move(accepted->shape),
                      accepted->cells,
                      accepted->cell_count};
    // Taken before the entry is moved into the map, since the move empties its polygon.
    const ScriptBlockerArea area = area_of(entry.shape);
    script_blockers_.emplace(id, std::move(entry));
    ++script_owner_counts_[owner_name];
    // The next search starts behind this id, so an id freed soon after is not handed out again at
    // once.
    next_script_id_ = id == std::numeric_limits<std::uint64_t>::max() ? 1 : id + 1;
    if (enabled) {
        rebuild_script_index();
        record_script_blocker_change({}, area);
    }
    return id;
}

bool MonsterNavigation::update_script_blocker(std::string_view owner, std::uint64_t id,
                                              const std::vector<ScriptAiNavigationPoint>& points, double min_z,
                                              double max_z, std::optional<bool> enabled) {
    ScriptEntry* entry = owned_entry(owner, id);
    if (entry == nullptr) return false;
    const bool was_enabled = entry->record.enabled;
    const bool now_enabled = enabled.value_or(was_enabled);
    // An unchanged request succeeds here, before the shape is checked again, and causes no rebuild
    // and no new revision.
    if (min_z == entry->record.min_z && max_z == entry->record.max_z && same_points(points, entry->record.polygon) &&
        now_enabled == was_enabled)
        return true;
    std::optional<AcceptedShape> accepted = accept_shape(points, min_z, max_z);
    if (!accepted) return false;
    // The budget is tested as if the old shape were already gone. With a limit of 100, 90 used and
    // 20 of them its own, a new shape of 25 cells fits because 70 + 25 is 95.
    std::uint64_t total = script_cell_entries_;
    if (was_enabled) {
        // Without this test a total below the entry's own share would wrap to a huge number in the
        // subtraction.
        if (entry->cell_count > total) return false;
        total -= entry->cell_count;
    }
    if (total > kNavigationMaxCellEntries || (now_enabled && kNavigationMaxCellEntries - total < accepted->cell_count))
        return false;
    // The old box must be read before the shape is overwritten. It counts as present only if the
    // blocker was enabled, as a disabled one was not in the grid.
    ScriptBlockerArea old_area = area_of(entry->shape);
    old_area.present = was_enabled;
    entry->record.polygon = points;
    entry->record.min_z = min_z;
    entry->record.max_z = max_z;
    entry->record.enabled = now_enabled;
    entry->shape = std::move(accepted->shape);
    entry->cells = accepted->cells;
    entry->cell_count = accepted->cell_count;
    // A blocker disabled both before and after is in no cell, so its edit needs neither a rebuild
    // nor a revision.
    if (was_enabled || now_enabled) {
        ScriptBlockerArea new_area = area_of(entry->shape);
        new_area.present = now_enabled;
        rebuild_script_index();
        record_script_blocker_change(old_area, new_area);
    }
    return true;
}

bool MonsterNavigation::set_script_blocker_enabled(std::string_view owner, std::uint64_t id, bool enabled) {
    ScriptEntry* entry = owned_entry(owner, id);
    if (entry == nullptr) return false;
    if (entry->record.enabled == enabled) return true;
    // Enabling can fail although creation succeeded, because a blocker created disabled was never
    // charged to the budget.
    if (enabled && !entry_budget_allows(script_cell_entries_, entry->cell_count)) return false;
    entry->record.enabled = enabled;
    const ScriptBlockerArea area = area_of(entry->shape);
    rebuild_script_index();
    if (enabled) record_script_blocker_change({}, area);
    else record_script_blocker_change(area, {});
    return true;
}

bool MonsterNavigation::set_script_blocker_blocks_sight(std::string_view owner, std::uint64_t id, bool blocks_sight) {
    ScriptEntry* entry = owned_entry(owner, id);
    if (entry == nullptr) return false;
    // The index rebuild does not read this flag, so the grid and the revision stay as they are.
    entry->record.blocks_sight = blocks_sight;
    return true;
}

bool MonsterNavigation::destroy_script_blocker(std::string_view owner, std::uint64_t id) {
    ScriptEntry* entry = owned_entry(owner, id);
    if (entry == nullptr) return false;
    const bool was_enabled = entry->record.enabled;
    // The box and the owner's name both live in the entry, so they are used before the erase
    // destroys it.
    const ScriptBlockerArea area = area_of(entry->shape);
    forget_owner_blocker(entry->record.owner);
    script_blockers_.erase(id);
    if (was_enabled) {
        rebuild_script_index();
        record_script_blocker_change(area, {});
    }
    return true;
}

std::optional<ScriptAiNavigationBlocker> MonsterNavigation::find_script_blocker(std::string_view owner,
                                                                                std::uint64_t id) const {
    const ScriptEntry* entry = owned_entry(owner, id);
    if (entry == nullptr) return std::nullopt;
    return entry->record;
}

std::vector<ScriptAiNavigationBlocker> MonsterNavigation::list_script_blockers(std::string_view owner) const {
    std::vector<ScriptAiNavigationBlocker> found;
    if (!valid_owner(owner)) return found;
    for (const auto& [id, entry] : script_blockers_) {
        if (entry.record.owner == owner) found.push_back(entry.record);
    }
    // Sorting by id makes the answer independent of the order in which the map is walked.
    std::sort(found.begin(), found.end(),
              [](const ScriptAiNavigationBlocker& a, const ScriptAiNavigationBlocker& b) { return a.id < b.id; });
    return found;
}

// Removes all of an owner's blockers with one rebuild and one revision. The returned count
// includes disabled ones, while the logged box joins the enabled ones and may also cover free
// ground between them.
std::uint64_t MonsterNavigation::remove_resource_script_blockers(std::string_view owner) {
    if (!valid_owner(owner)) return 0;
    std::uint64_t removed = 0;
    ScriptBlockerArea joined;
    for (auto it = script_blockers_.begin(); it != script_blockers_.end();) {
        if (it->second.record.owner != owner) {
            ++it;
            continue;
        }
        if (it->second.record.enabled) join_area(joined, area_of(it->second.shape));
        it = script_blockers_.erase(it);
        ++removed;
    }
    if (removed == 0) return 0;
    script_owner_counts_.erase(std::string(owner));
    if (joined.present) {
        rebuild_script_index();
        record_script_blocker_change(joined, {});
    }
    return removed;
}

// Builds the grid anew from the enabled entries, so callers must update the records first and log
// the change afterwards.
void MonsterNavigation::rebuild_script_index() {
    // The cell lists keep their storage between rebuilds: a change usually moves one blocker, so
    // most cells are filled again at once. Lists left empty are dropped at the end.
    for (auto& [key, ids] : script_cells_) ids.clear();
    script_cell_entries_ = 0;
    script_linear_scan_ = false;
    for (const auto& [id, entry] : script_blockers_) {
        if (!entry.record.enabled) continue;
        // The running sum never exceeds the limit, so this subtraction cannot wrap. On overflow
        // the whole grid is dropped, since a half-filled one would miss blockers, and the flag
        // asks for a linear scan instead.
        if (entry.cell_count > kNavigationMaxCellEntries - script_cell_entries_) {
            script_cells_.clear();
            script_cell_entries_ = 0;
            script_linear_scan_ = true;
            return;
        }
        script_cell_entries_ += entry.cell_count;
        const std::uint64_t blocker = id;
        for_each_navigation_cell(entry.cells, [&](std::uint64_t key) { script_cells_[key].push_back(blocker); });
    }
    std::erase_if(script_cells_, [](const auto& cell) { return cell.second.empty(); });
}

// One change takes one revision and one log item that holds both boxes, so a moved blocker is not
// split into a removal and an addition.
void MonsterNavigation::record_script_blocker_change(const ScriptBlockerArea& old_area,
                                                     const ScriptBlockerArea& new_area) {
    if (!old_area.present && !new_area.present) return;
    blocker_revision_ = next_revision(blocker_revision_);
    change_log_.push_back({blocker_revision_, old_area, new_area});
    if (change_log_.size() > kChangeLogCapacity) {
        // Remembers the newest revision that has left the log. If the log starts at revision 8 and
        // drops it, this becomes 8 and the oldest item is 9, which shows how far back the log is
        // complete.
        last_dropped_revision_ = change_log_.front().revision;
        change_log_.pop_front();
    }
}

}  // namespace QELMP::Server
