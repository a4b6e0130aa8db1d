/*
 * Writes a door's key rule into the custom key catalog and builds the JSON texts that tell a
 * client to place or remove a door. The upsert nests the key document when an admission is given.
 * The default nlohmann object sorts its members by name, so the order in which they are listed
 * here does not show in the text.
 */
#include "providers/doors/WorldDoorKeys.h"

#include <nlohmann/json.hpp>

#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/worldobjects/WorldDoorStore.h"

namespace QELMP::Server {

bool set_owned_door_key_rule(CustomKeys::Catalog& catalog, const std::string& owner, std::uint64_t runtime_id,
                             const CustomKeys::Entry& entry) {
    if (runtime_id == 0 || owner.empty() || !entry.active) return false;
    // Only a rule that was there before can have another owner: with one held by "a", a call for
    // "b" returns false and changes nothing.
    const auto [rule, created] = catalog.door_key_rules.try_emplace(runtime_id);
    if (!created && rule->second.owner != owner) return false;
    // The whole rule is replaced, so a door that was unlocked is locked again.
    rule->second = CustomKeys::DoorKeyRule{owner, entry.item, true};
    return true;
}

nlohmann::json build_door_key_document(std::uint64_t epoch, std::uint64_t revision, std::uint32_t key_wire_id) {
    return nlohmann::json{{"epoch", epoch}, {"key", key_wire_id}, {"revision", revision}};
}

std::string build_door_upsert_operation(const WorldDoor& door, const std::optional<DoorKeyAdmission>& admission) {
    nlohmann::json operation{{"door", door_to_json(door.spec)},
                             {"op", "upsert"},
                             {"owner", door.owner},
                             {"runtime", std::to_string(door.runtime_id)}};
    // Without an admission the member is absent, not null.
    if (admission)
        operation["admission"] = build_door_key_document(admission->epoch, admission->revision, admission->key);
    return operation.dump();
}

std::string build_door_remove_operation(std::uint64_t runtime_id) {
    return nlohmann::json{{"op", "remove"}, {"runtime", std::to_string(runtime_id)}}.dump();
}

}  // namespace QELMP::Server
