/*
 * Manages the doors that resources place in the world: their key rules, what scripts read about
 * them and which placement each client gets. Changes go into the door store and the catalog's
 * rules at once, while for clients only the runtime id is queued. pump_door_placements works off
 * these queues, and send_door_placement picks an upsert or a removal from the state at that
 * moment. Live rules are kept by runtime id; saved_ holds a copy by owner and door id, so a door
 * created anew can get its rule back.
 */
#include "providers/doors/WorldDoorCallbacks.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/packets/records/WorldObjectRecords.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/worldobjects/WorldDoorStore.h"

namespace QELMP::Server {

namespace {

constexpr const char* kCoreResource = "core";
constexpr const char* kPlacementEvent = "qel:doors:placement:v1";

// A copy of a rule, with an empty key and unlocked standing for no rule, so the states before and
// after a change can be compared even when the rule was erased.
struct RuleView {
    std::string key;
    bool locked = false;
    bool operator==(const RuleView&) const = default;
};

RuleView rule_of(const CustomKeys::Catalog& catalog, std::uint64_t runtime_id) {
    const auto rule = catalog.door_key_rules.find(runtime_id);
    if (rule == catalog.door_key_rules.end()) return {};
    return {rule->second.key, rule->second.locked};
}

}  // namespace

WorldDoorCallbacks::WorldDoorCallbacks(WorldDoorWiring wiring) : w_(std::move(wiring)) {}

std::string WorldDoorCallbacks::set_world_doors(const std::string& resource, const std::string& list,
                                                bool validate_only) {
    // The empty list is allowed with older clients connected, so a resource can still take its
    // doors away.
    if (list != "[]") {
        for (const PlayerSession& session : w_.sessions) {
            if (session.joined && session.client_feature_level < kFirstWorldDoorClientLevel) {
                return "connected-player-needs-world-door-client-update";
            }
        }
    }
    std::vector<std::uint64_t> removed, added;
    std::string reason;
    if (!replace_owner_doors(w_.store, resource, list, validate_only, removed, added, reason)) {
        return reason.empty() ? "invalid-world-door-owner-or-list" : reason;
    }
    if (validate_only) return {};
    for (const std::uint64_t id : removed) w_.catalog.door_key_rules.erase(id);
    // Runs after the store has its new list, so a door id that is still named keeps its saved rule
    // even when it got a new runtime id, and restore_saved_rules can find it.
    erase_orphaned_saved_rules();
    restore_saved_rules(resource, added);
    for (const std::uint64_t id : removed) erase_mechanism_state(w_.mechanisms, id);
    for (const std::uint64_t id : added) ensure_door_mechanism_state(w_.mechanisms, id);
    queue_for_joined(removed);
    queue_for_joined(added);
    return {};
}

void WorldDoorCallbacks::erase_orphaned_saved_rules() {
    // The views point into the store's doors, which must not change while this set is in use.
    std::set<std::pair<std::string_view, std::string_view>> named;
    for (const std::uint64_t id : w_.store.runtime_ids()) {
        const WorldDoor* door = w_.store.find(id);
        named.emplace(door->owner, door->spec.id);
    }
    std::erase_if(saved_, [&named](const auto& rule) { return named.count(rule.first) == 0; });
}

// A re-created door takes its saved rule back, also while the rule's key is inactive.
void WorldDoorCallbacks::restore_saved_rules(const std::string& owner, const std::vector<std::uint64_t>& added) {
    for (const std::uint64_t id : added) {
        const WorldDoor* door = w_.store.find(id);
        const auto saved = saved_.find({owner, door->spec.id});
        if (saved == saved_.end() || CustomKeys::find_entry(w_.catalog, saved->second.key, true) == nullptr) continue;
        w_.catalog.door_key_rules[id] = CustomKeys::DoorKeyRule{owner, saved->second.key, saved->second.locked};
    }
}

void WorldDoorCallbacks::queue_for_joined(const std::vector<std::uint64_t>& ids) {
    if (ids.empty()) return;
    for (const PlayerSession& session : w_.sessions) {
        if (!session.joined) continue;
        DoorPlacementQueue& queue = w_.delivery.placement_queue(session.player_id);
        queue.insert(ids.begin(), ids.end());
    }
}

std::string WorldDoorCallbacks::apply_world_door_key_operation(const std::string& resource, const std::string& door_id,
                                                               const std::string& operation, const std::string& key) {
    const WorldDoor* door = w_.store.find_owned(resource, door_id);
    if (door == nullptr) return "owned-world-door-not-found";
    const std::uint64_t runtime_id = door->runtime_id;
    const RuleView before = rule_of(w_.catalog, runtime_id);
    if (std::string reason = apply_rule_change(resource, door_id, runtime_id, operation, key); !reason.empty()) {
        return reason;
    }
    const RuleView after = rule_of(w_.catalog, runtime_id);
    // Scripts are told only of a real change: locking a locked door succeeds without a
    // notification.
    if (!(after == before) && w_.queue_notification) {
        w_.queue_notification(resource, "onWorldDoorLockChange",
                              {ScriptValue::from_string(door_id), ScriptValue::from_string(after.key),
                               ScriptValue::from_bool(after.locked), ScriptValue::from_string(before.key),
                               ScriptValue::from_bool(before.locked)});
    }
    // Queued even without a change; send_door_placement drops the id for a client that already has
    // the same door and key.
    queue_for_joined({runtime_id});
    return {};
}

// Changes the live rule and its saved copy together; they have to agree, or a re-created door
// would come back with an outdated key or lock.
std::string WorldDoorCallbacks::apply_rule_change(const std::string& resource, const std::string& door_id,
                                                  std::uint64_t runtime_id, const std::string& operation,
                                                  const std::string& key) {
    const auto rule = w_.catalog.door_key_rules.find(runtime_id);
    // A rule set by another resource counts as no rule here, so it can be neither removed nor
    // switched.
    const bool owned_rule = rule != w_.catalog.door_key_rules.end() && rule->second.owner == resource;
    if (operation == "bind") {
        // Binding needs an active key, unlike restoring or sending a rule, which also accept
        // inactive ones.
        const CustomKeys::Entry* entry = CustomKeys::find_entry(w_.catalog, key, false);
        if (entry == nullptr) return "unknown-or-inactive-custom-key";
        if (!set_owned_door_key_rule(w_.catalog, resource, runtime_id, *entry)) return "door-key-owner-mismatch";
        saved_[{resource, door_id}] = SavedDoorKeyRule{resource, entry->item, true};
        ensure_door_mechanism_state(w_.mechanisms, runtime_id);
        return {};
    }
    if (operation == "unbind") {
        if (!owned_rule) return "door-has-no-owned-key-rule";
        w_.catalog.door_key_rules.erase(rule);
        saved_.erase({resource, door_id});
        return {};
    }
    if (operation == "lock" || operation == "unlock") {
        if (!owned_rule) return "door-has-no-owned-key-rule";
        rule->second.locked = operation == "lock";
        const auto saved = saved_.find({resource, door_id});
        if (saved != saved_.end()) saved->second.locked = rule->second.locked;
        return {};
    }
    return "invalid-door-key-operation";
}

nlohmann::json WorldDoorCallbacks::get_world_door(const std::string& resource, const std::string& door_id,
                                                  std::uint32_t player) const {
    // An empty door id asks for all doors of the resource and gives an array, empty if there are
    // none; a named door that is not found gives null.
    if (door_id.empty()) {
        nlohmann::json states = nlohmann::json::array();
        for (const WorldDoor* door : w_.store.owned(resource)) states.push_back(door_state(door->runtime_id, player));
        return states;
    }
    const WorldDoor* door = w_.store.find_owned(resource, door_id);
    return door == nullptr ? nlohmann::json() : door_state(door->runtime_id, player);
}

nlohmann::json WorldDoorCallbacks::door_state(std::uint64_t runtime_id, std::uint32_t player) const {
    // The id has to be in the store; get_world_door takes it from a door it has just looked up.
    const WorldDoor& door = *w_.store.find(runtime_id);
    nlohmann::json state = door_to_json(door.spec);
    const RuleView rule = rule_of(w_.catalog, runtime_id);
    state["key"] = rule.key;
    state["locked"] = rule.locked;
    // Without a mechanism state the door reads as closed, idle, at revision "0" and with owner
    // player 0.
    const Net::MechanismStatePacket* image = w_.mechanisms.find_state(runtime_id);
    state["open"] = image != nullptr && image->get(Net::MechanismStatePacket::state) != 0;
    state["busy"] = image != nullptr && image->get(Net::MechanismStatePacket::claim_in_progress) != 0;
    state["revision"] = std::to_string(image != nullptr ? image->get(Net::MechanismStatePacket::revision) : 0);
    state["ownerPlayerId"] = image != nullptr ? image->get(Net::MechanismStatePacket::claimer_id) : 0u;
    state["hasKeyAccess"] = player != 0 && w_.can_use_door && w_.can_use_door(player, runtime_id);
    return state;
}

// True means the id is dealt with and out of the player's queue; false leaves it there for a later
// pass.
bool WorldDoorCallbacks::send_door_placement(std::uint32_t player, std::uint64_t runtime_id) {
    const PlayerSession* session = w_.sessions.find_by_player_id(player);
    if (session == nullptr) return false;
    const WorldDoor* door = w_.store.find(runtime_id);
    auto& known = w_.delivery.known_doors(player);
    std::string operation;
    std::uint32_t key = 0;
    if (door != nullptr) {
        const auto rule = w_.catalog.door_key_rules.find(runtime_id);
        if (rule != w_.catalog.door_key_rules.end()) {
            // Inactive keys count as well, so a locked door keeps its key's wire id after the
            // key's resource stops. A rule whose key is not in the catalog keeps the placement
            // waiting.
            const CustomKeys::Entry* entry = CustomKeys::find_entry(w_.catalog, rule->second.key, true);
            if (entry == nullptr) return false;
            if (rule->second.locked) key = entry->wire_id;
        }
        const bool checks_keys = session->client_feature_level >= kFirstDoorAdmissionClientLevel;
        const auto sent = known.find(runtime_id);
        // A client that checks keys and was sent key 77 gets a new upsert after unlocking, as 77
        // differs from 0. A client below that level gets no further upsert for a door it knows,
        // since its upsert carries no key.
        if (sent != known.end() && (!checks_keys || sent->second == key)) {
            w_.delivery.placement_queue(player).erase(runtime_id);
            return true;
        }
        std::optional<DoorKeyAdmission> admission;
        if (checks_keys) {
            const CustomKeys::PlayerKeyState* keys = w_.catalog.find_player(player);
            if (keys == nullptr || keys->keyring_epoch == 0 || admission_revision_ >= kMaxDoorAdmissionRevision) {
                return false;
            }
            // The number is used up even when the send fails, so revisions can have gaps but no
            // repeats.
            admission = DoorKeyAdmission{keys->keyring_epoch, ++admission_revision_, key};
        }
        operation = build_door_upsert_operation(*door, admission);
    } else {
        operation = build_door_remove_operation(runtime_id);
    }
    // On a failed send neither the known doors nor the queue have changed, so the same door is
    // tried again.
    if (!w_.trigger_client_event ||
        !w_.trigger_client_event(kCoreResource, player, kPlacementEvent, {ScriptValue::from_string(operation)})) {
        return false;
    }
    if (door != nullptr) {
        known[runtime_id] = key;
    } else {
        known.erase(runtime_id);
    }
    w_.delivery.placement_queue(player).erase(runtime_id);
    return true;
}

void WorldDoorCallbacks::pump_door_placements() {
    if (!w_.delivery.placements_may_wait()) return;
    auto& queues = w_.delivery.placement_queues();
    if (queues.empty()) return;
    for (const PlayerSession& session : w_.sessions) {
        if (session.player_id == 0 || !is_broadcast_eligible(session)) continue;
        const auto queue = queues.find(session.player_id);
        if (queue == queues.end()) continue;
        for (std::size_t n = 0; n < kDoorPlacementsPerPlayerPass && !queue->second.empty(); ++n) {
            // Copied because a successful send erases this id from the queue, which is also what
            // moves the loop on to the next one.
            const std::uint64_t id = *queue->second.begin();
            // A failure ends this player's turn with the id still queued, and the pump goes on
            // with the next session.
            if (!send_door_placement(session.player_id, id)) break;
            // Sent after the placement, so that the state refers to a door the client was told
            // about.
            if (w_.store.find(id) != nullptr) w_.mechanisms.send_state(session.player_id, id, w_.send_state);
        }
    }
    w_.delivery.pump_finished();
}

// An id that is no longer in the store gives an empty result, which callers have to expect after a
// door is removed.
std::optional<MechanismReplication::Placement> WorldDoorCallbacks::find_placement(std::uint64_t runtime_id) const {
    const WorldDoor* door = w_.store.find(runtime_id);
    if (door == nullptr) return std::nullopt;
    return door->placement;
}

std::optional<PlacedDoorName> WorldDoorCallbacks::find_placed_door(std::uint64_t runtime_id) const {
    const WorldDoor* door = w_.store.find(runtime_id);
    if (door == nullptr) return std::nullopt;
    return PlacedDoorName{door->spec.id, door->owner};
}

}  // namespace QELMP::Server
