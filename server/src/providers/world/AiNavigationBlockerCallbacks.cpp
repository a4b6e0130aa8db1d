/*
 * Lets scripts manage navigation blockers in script units while the navigation keeps them in
 * engine units. Polygons and heights are multiplied on the way in and divided on the way out; the
 * other arguments pass through unchanged. The resource name goes along with each call, and results
 * come straight from the navigation, which holds all the blockers, as this class adds no checks of
 * its own.
 */
#include "providers/world/AiNavigationBlockerCallbacks.h"

#include "world/navigation/MonsterNavigation.h"

namespace QELMP::Server {
namespace {

// A script coordinate of 2.5 becomes 250 in the navigation and is divided back to 2.5 when read.
constexpr double kEngineUnitsPerScriptUnit = 100.0;

// Builds a new polygon with the points in the same order, so the caller's list stays in script
// units. An empty polygon stays empty and is passed on.
std::vector<ScriptAiNavigationPoint> to_engine(const std::vector<ScriptAiNavigationPoint>& polygon) {
    std::vector<ScriptAiNavigationPoint> scaled;
    scaled.reserve(polygon.size());
    for (const ScriptAiNavigationPoint& p : polygon)
        scaled.push_back({p.x * kEngineUnitsPerScriptUnit, p.y * kEngineUnitsPerScriptUnit});
    return scaled;
}

// The blocker is taken by value, so only this copy is scaled. It must be in engine units: a second
// pass would shrink it by another factor of 100.
ScriptAiNavigationBlocker to_script(ScriptAiNavigationBlocker blocker) {
    for (ScriptAiNavigationPoint& p : blocker.polygon) {
        p.x /= kEngineUnitsPerScriptUnit;
        p.y /= kEngineUnitsPerScriptUnit;
    }
    blocker.min_z /= kEngineUnitsPerScriptUnit;
    blocker.max_z /= kEngineUnitsPerScriptUnit;
    return blocker;
}

}  // namespace

std::optional<std::uint64_t> AiNavigationBlockerCallbacks::create(const std::string& resource,
                                                                  const std::vector<ScriptAiNavigationPoint>& polygon,
                                                                  double min_z, double max_z, bool enabled) {
    // Heights need the same scaling as the polygon, or the blocker would have the right outline at
    // the wrong height.
    return navigation_.create_script_blocker(resource, to_engine(polygon), min_z * kEngineUnitsPerScriptUnit,
                                             max_z * kEngineUnitsPerScriptUnit, enabled);
}

bool AiNavigationBlockerCallbacks::update(const std::string& resource, std::uint64_t id,
                                          const std::vector<ScriptAiNavigationPoint>& polygon, double min_z,
                                          double max_z, std::optional<bool> enabled) {
    // An unset enabled is handed on as unset, not turned into true or false here. The polygon and
    // both heights have no such option and are given on each update.
    return navigation_.update_script_blocker(resource, id, to_engine(polygon), min_z * kEngineUnitsPerScriptUnit,
                                             max_z * kEngineUnitsPerScriptUnit, enabled);
}

bool AiNavigationBlockerCallbacks::set_enabled(const std::string& resource, std::uint64_t id, bool enabled) {
    return navigation_.set_script_blocker_enabled(resource, id, enabled);
}

bool AiNavigationBlockerCallbacks::set_blocks_sight(const std::string& resource, std::uint64_t id, bool blocks_sight) {
    return navigation_.set_script_blocker_blocks_sight(resource, id, blocks_sight);
}

bool AiNavigationBlockerCallbacks::destroy(const std::string& resource, std::uint64_t id) {
    return navigation_.destroy_script_blocker(resource, id);
}

std::optional<ScriptAiNavigationBlocker> AiNavigationBlockerCallbacks::get(const std::string& resource,
                                                                           std::uint64_t id) const {
    std::optional<ScriptAiNavigationBlocker> found = navigation_.find_script_blocker(resource, id);
    // No blocker found for this resource and id gives nullopt, before any conversion.
    if (!found) return std::nullopt;
    return to_script(std::move(*found));
}

std::vector<ScriptAiNavigationBlocker> AiNavigationBlockerCallbacks::list(const std::string& resource) const {
    std::vector<ScriptAiNavigationBlocker> blockers = navigation_.list_script_blockers(resource);
    // Each element is moved out, converted and assigned back to its place, which keeps the order
    // and avoids copying the polygons.
    for (ScriptAiNavigationBlocker& blocker : blockers) blocker = to_script(std::move(blocker));
    return blockers;
}

void AiNavigationBlockerCallbacks::remove_resource(const std::string& resource) {
    navigation_.remove_resource_script_blockers(resource);
}

}  // namespace QELMP::Server
