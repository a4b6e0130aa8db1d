#pragma once
// The key rules of placed doors and the documents that tell a client where a placed door stands
// and which key it demands. The live rules sit in the custom key catalog by door runtime id; the
// saved rules mirror them under the door's script-level name, so that a door that a new list
// re-creates with a new runtime id gets its rule back. Main thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace QELMP::CustomKeys {
class Catalog;
struct Entry;
}  // namespace QELMP::CustomKeys

namespace QELMP::Server {

struct WorldDoor;

struct SavedDoorKeyRule {
    std::string owner;
    std::string key;
    bool locked = false;
};

// By (door owner, door id text).
using SavedDoorKeyRules = std::map<std::pair<std::string, std::string>, SavedDoorKeyRule>;

// Creates or updates the door's rule with the entry's item code, locked. False for runtime id 0,
// an empty owner, an inactive entry, or a door whose rule belongs to another owner.
bool set_owned_door_key_rule(CustomKeys::Catalog& catalog, const std::string& owner, std::uint64_t runtime_id,
                             const CustomKeys::Entry& entry);

// The "admission" block of an upsert for clients that check keys themselves.
struct DoorKeyAdmission {
    std::uint64_t epoch = 0;     // the player's keyring epoch
    std::uint64_t revision = 0;  // the server-wide admission counter after this document
    std::uint32_t key = 0;       // wire id of the key a locked rule names, 0 otherwise
};

// Compact JSON, members in byte order.
nlohmann::json build_door_key_document(std::uint64_t epoch, std::uint64_t revision, std::uint32_t key_wire_id);
std::string build_door_upsert_operation(const WorldDoor& door, const std::optional<DoorKeyAdmission>& admission);
std::string build_door_remove_operation(std::uint64_t runtime_id);

}  // namespace QELMP::Server
