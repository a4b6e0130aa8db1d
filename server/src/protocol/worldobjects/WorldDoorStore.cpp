/*
 * Turns a JSON list of doors into the set of doors one owner has in the world. The whole list is
 * parsed and checked against the limits before the store changes, so a refused list leaves it
 * untouched. Doors whose spec is unchanged keep their runtime id; the others are created or
 * erased, and the caller receives both lists of ids. The delivery tables at the end hold
 * per-player queues of placements still to be sent.
 */
#include "protocol/worldobjects/WorldDoorStore.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace QELMP::Server {

namespace {

constexpr std::size_t kMaxDoorIdBytes = 64;
constexpr std::size_t kMaxOwnerBytes = 96;
constexpr double kMaxDoorCoordinate = 100000.0;
constexpr double kMaxDoorYaw = 36000.0;
constexpr double kEngineUnitsPerScriptUnit = 100.0;
constexpr const char* kInvalidDoorList = "invalid-door-list";
// A door element's members are scalars: a container nested deeper refuses the list, and is not
// even kept while parsing.
constexpr int kDeepestContainer = 1;

// Accepts ASCII letters, digits, underscore and hyphen only; empty text fails. The limit is in
// bytes, which here equals characters.
bool is_name_text(std::string_view text, std::size_t max_bytes) {
    if (text.empty() || text.size() > max_bytes) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Writes out only on success. A missing member, a string such as "12" or a boolean fails, and the
// limit itself is allowed: a yaw of -36000 passes, 36000.5 does not.
bool read_bounded(const nlohmann::json& element, const char* name, double limit, double& out) {
    const auto member = element.find(name);
    if (member == element.end() || !member->is_number()) return false;
    const double value = member->get<double>();
    if (!std::isfinite(value) || std::fabs(value) > limit) return false;
    out = value;
    return true;
}

}  // namespace

// Returns a copy, so a caller can add or remove doors while walking the ids.
std::vector<std::uint64_t> WorldDoorStore::runtime_ids() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(doors_.size());
    for (const auto& [id, door] : doors_) ids.push_back(id);
    return ids;
}

const WorldDoor* WorldDoorStore::find(std::uint64_t runtime_id) const {
    const auto found = doors_.find(runtime_id);
    return found == doors_.end() ? nullptr : &found->second;
}

// Scans every door. Within one owner an id is unique, because parse_door_list refuses a list that
// repeats one.
const WorldDoor* WorldDoorStore::find_owned(std::string_view owner, std::string_view id) const {
    for (const auto& [runtime_id, door] : doors_) {
        if (door.owner == owner && door.spec.id == id) return &door;
    }
    return nullptr;
}

// The pointers refer to the stored doors and are valid only until those doors are erased.
std::vector<const WorldDoor*> WorldDoorStore::owned(std::string_view owner) const {
    std::vector<const WorldDoor*> doors;
    for (const auto& [runtime_id, door] : doors_) {
        if (door.owner == owner) doors.push_back(&door);
    }
    return doors;
}

// The counter ends one above the id taken, past every built-in or used id it tried.
std::uint64_t WorldDoorStore::take_runtime_id() {
    while (MechanismReplication::find_builtin_placement(next_runtime_id_) || doors_.count(next_runtime_id_) != 0) {
        ++next_runtime_id_;
    }
    return next_runtime_id_++;
}

// Six members in total and all six names found means that any extra member refuses the element.
// The prefab must be known to door_class_path, which replace_owner_doors relies on when it
// dereferences the result. spec is written only on success.
bool parse_door_record(const nlohmann::json& element, WorldDoorSpec& spec) {
    if (!element.is_object() || element.size() != 6) return false;
    const auto id = element.find("id");
    const auto prefab = element.find("prefab");
    if (id == element.end() || prefab == element.end() || !id->is_string() || !prefab->is_string()) return false;
    WorldDoorSpec read;
    read.id = id->get<std::string>();
    read.prefab = prefab->get<std::string>();
    if (!is_name_text(read.id, kMaxDoorIdBytes) || !door_class_path(read.prefab)) return false;
    if (!read_bounded(element, "x", kMaxDoorCoordinate, read.x) ||
        !read_bounded(element, "y", kMaxDoorCoordinate, read.y) ||
        !read_bounded(element, "z", kMaxDoorCoordinate, read.z) ||
        !read_bounded(element, "yaw", kMaxDoorYaw, read.yaw)) {
        return false;
    }
    spec = std::move(read);
    return true;
}

bool parse_door_list(std::string_view text, std::vector<WorldDoorSpec>& specs, std::string& reason) {
    // Set up front so that each early return reports it; only success clears it.
    reason = kInvalidDoorList;
    if (text.size() > kMaxDoorListBytes) return false;
    bool too_deep = false;
    const nlohmann::json document = nlohmann::json::parse(
        text.begin(), text.end(),
        [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            // The outer array opens at depth 0 and each door object at depth 1, so a container
            // inside a door arrives at depth 2 and sets the flag. Returning false merely discards
            // values, so the flag has to be tested after parsing.
            const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                               event == nlohmann::json::parse_event_t::array_start;
            if (opens && depth > kDeepestContainer) too_deep = true;
            return !too_deep;
        },
        false);
    // Exceptions are switched off for the parse, so malformed text gives a discarded value, which
    // is not an array.
    if (too_deep || !document.is_array() || document.size() > kMaxDoorListElements) return false;
    std::vector<WorldDoorSpec> read;
    read.reserve(document.size());
    std::set<std::string> seen;
    for (const nlohmann::json& element : document) {
        WorldDoorSpec spec;
        if (!parse_door_record(element, spec) || !seen.insert(spec.id).second) return false;
        read.push_back(std::move(spec));
    }
    specs = std::move(read);
    reason.clear();
    return true;
}

// Writes the same six members that parse_door_record demands. Adding one here means changing the
// size check there as well.
nlohmann::json door_to_json(const WorldDoorSpec& spec) {
    return nlohmann::json{{"id", spec.id}, {"prefab", spec.prefab}, {"x", spec.x},
                          {"y", spec.y},   {"yaw", spec.yaw},       {"z", spec.z}};
}

// removed and added are appended to, not cleared. A bad owner name returns false with an empty
// reason.
bool replace_owner_doors(WorldDoorStore& store, const std::string& owner, const std::string& text, bool validate_only,
                         std::vector<std::uint64_t>& removed, std::vector<std::uint64_t>& added, std::string& reason) {
    reason.clear();
    if (!is_name_text(owner, kMaxOwnerBytes)) return false;
    std::vector<WorldDoorSpec> specs;
    if (!parse_door_list(text, specs, reason)) return false;
    const std::vector<const WorldDoor*> current = store.owned(owner);
    // The owner's present doors are taken off because the new list replaces them: with 100 doors
    // in the store, 10 of them this owner's, a list of 15 counts as 105.
    if (store.size() - current.size() + specs.size() > kMaxWorldDoors) {
        reason = "world-door-limit";
        return false;
    }
    if (store.next_runtime_id_ >= kLastWorldDoorIdStart) {
        reason = "world-door-id-exhausted";
        return false;
    }
    if (validate_only) return true;

    std::set<std::uint64_t> kept;
    for (WorldDoorSpec& spec : specs) {
        // Doors are never edited in place: a spec that matches no current door gets a new runtime
        // id, and the door it replaces is removed below. The pointers in current are used while
        // new doors are inserted, so doors_ must keep its elements in place.
        const auto same =
            std::find_if(current.begin(), current.end(), [&spec](const WorldDoor* door) { return door->spec == spec; });
        if (same != current.end()) {
            kept.insert((*same)->runtime_id);
            continue;
        }
        const std::uint64_t id = store.take_runtime_id();
        WorldDoor& door = store.doors_[id];
        door.runtime_id = id;
        door.owner = owner;
        door.class_path = *door_class_path(spec.prefab);
        door.spec = std::move(spec);
        // Filled in after class_path, since the placement takes a view of that text as it stands
        // now. Positions are scaled, so an x of 12.5 becomes 1250, and the final 1 marks the door
        // as stepped.
        door.placement = MechanismReplication::Placement{id,
                                                         door.actor_path,
                                                         door.class_path,
                                                         door.spec.x * kEngineUnitsPerScriptUnit,
                                                         door.spec.y * kEngineUnitsPerScriptUnit,
                                                         door.spec.z * kEngineUnitsPerScriptUnit,
                                                         1};
        added.push_back(id);
    }
    for (const WorldDoor* door : current) {
        // Copied first because the erase destroys the door that this pointer refers to.
        const std::uint64_t id = door->runtime_id;
        if (kept.count(id) != 0) continue;
        removed.push_back(id);
        store.doors_.erase(id);
    }
    return true;
}

const DoorPlacementQueue* DoorDeliveryTables::find_placement_queue(std::uint32_t player_id) const {
    const auto found = placement_queues_.find(player_id);
    return found == placement_queues_.end() ? nullptr : &found->second;
}

// Recomputes the flag from the queues themselves. remove_player does not touch it, so it can stay
// true until the next call even when no queue is left.
void DoorDeliveryTables::pump_finished() {
    placements_may_wait_ = std::any_of(placement_queues_.begin(), placement_queues_.end(),
                                       [](const auto& entry) { return !entry.second.empty(); });
}

void DoorDeliveryTables::remove_player(std::uint32_t player_id) {
    placement_queues_.erase(player_id);
    known_doors_.erase(player_id);
}

}  // namespace QELMP::Server
