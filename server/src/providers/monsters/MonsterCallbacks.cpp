/*
 * Turns script calls into calls on the monster system and passes the state image that comes back
 * to the viewers. A spawn checks its input and the free space first, then records the owner,
 * broadcasts and raises its event; a destroy removes the monster and clears those records again.
 * The owner table and the nameplate table are shared with the other monster calls, and both
 * destroy paths erase an id from the two together. Reading joins the state image, the type
 * catalogue and the nameplate, and asks for no owner.
 */
#include "providers/monsters/MonsterCallbacks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "protocol/movement/MovementColliders.h"
#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"
#include "world/monsters/MonsterTypeCatalogue.h"

namespace QELMP::Server {

namespace {

namespace F = MonsterImage;

constexpr std::uint16_t kNameplateIdHidden = MonsterNameplate::kFlagIdHidden;

// The position in the array is the state code, so 0 is idle and 4 is dead. A code of 5 or more
// gives "unknown" and does not read past the end.
const char* state_name(std::uint8_t state) {
    static constexpr const char* kNames[] = {"idle", "chasing", "attacking", "hit-react", "dead"};
    return state < std::size(kNames) ? kNames[state] : "unknown";
}

// An unset mode, 0 and codes above 2 all read as "combined".
const char* collision_mode_name(std::optional<std::uint8_t> mode) {
    if (mode == 1) return "builtin";
    if (mode == 2) return "custom";
    return "combined";
}

// Shifts only A to Z, so 'M' (77) becomes 77 - 65 + 97 = 109, 'm'. Other bytes, UTF-8 sequences
// included, stay as they are whatever the locale.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::vector<std::uint64_t> MonsterCallbacks::get_monsters() const { return wiring_.monsters.list_ids(); }

std::optional<ScriptMonster> MonsterCallbacks::get_monster(std::uint64_t id) const {
    const MonsterSystem& monsters = wiring_.monsters;
    const auto image = monsters.find_state_packet(id);
    if (!image) return std::nullopt;
    const MonsterType* type = MonsterTypeCatalogue::find(image->get(Net::MonsterStatePacket::type_id));
    // A type id that the catalogue does not know makes the monster unreadable, just like an
    // unknown monster id.
    if (!type) return std::nullopt;
    ScriptMonster monster;
    monster.id = id;
    monster.type = std::string(type->name);
    const auto nameplate = wiring_.nameplates.find(id);
    // Without a nameplate entry the name and the id visibility keep the defaults of ScriptMonster;
    // reading does not create an entry. The flag marks a hidden id, hence the test for zero.
    if (nameplate != wiring_.nameplates.end()) {
        monster.name = monster_nameplate_name(nameplate->second);
        monster.nameplateIdVisible = (nameplate->second.get(Net::MonsterNameplatePacket::flags) & kNameplateIdHidden) ==
                                     0;
    }
    monster.x = F::x(*image);
    monster.y = F::y(*image);
    monster.z = F::z(*image);
    monster.yaw = image->get(Net::MonsterStatePacket::yaw);
    monster.health = image->get(Net::MonsterStatePacket::health);
    monster.maxHealth = image->get(Net::MonsterStatePacket::max_health);
    // A figure held for this one monster wins over the figure of its type.
    monster.attackDamage = monsters.attack_damage(id).value_or(type->attack_damage);
    const std::uint8_t state = F::state(*image);
    monster.state = state_name(state);
    monster.targetPlayerId = image->get(Net::MonsterStatePacket::target_id);
    monster.aggressive = (F::flags(*image) & F::kFlagAggressive) != 0;
    monster.alive = state != F::kStateDead;
    monster.navigationMode = monsters.navigation_mode(id) == 1 ? "scripted" : "builtin";
    monster.navigationCollisionMode = collision_mode_name(monsters.navigation_collision_mode(id));
    return monster;
}

std::optional<std::uint64_t> MonsterCallbacks::spawn_monster(const std::string& resource, const std::string& type_name,
                                                             double x, double y, double z, double yaw, bool aggressive,
                                                             const std::string& collision_mode,
                                                             std::uint32_t dimension) {
    // The type name matches in any ASCII case, the collision mode as given.
    const MonsterType* type = MonsterTypeCatalogue::find_by_name(ascii_lower(type_name));
    const auto mode = monster_collision_mode_code(collision_mode);
    if (!type || !mode) return std::nullopt;
    for (const double v : {x, y, z, yaw}) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    const MonsterSpawnRequest request{type->id,
                                      0,
                                      static_cast<float>(x),
                                      static_cast<float>(y),
                                      static_cast<float>(z),
                                      static_cast<float>(yaw),
                                      static_cast<std::uint8_t>(aggressive ? 1 : 0),
                                      *mode,
                                      dimension};
    if (wiring_.colliders) {
        const std::vector<ActorCapsule> actors =
            wiring_.colliders->collect_dynamic_colliders(wiring_.audience.sessions, true, true, true, std::nullopt,
                                                         std::nullopt);
        // Start and end are the same point, which turns the sweep into a plain overlap test of the
        // type's capsule at the spawn point. The id is 0 because the monster has none yet.
        const CapsuleSweepQuery at{0,         request.x,    request.y,         request.z,       request.x, request.y,
                                   request.z, type->radius, type->half_height, kSweepWholeMove, dimension};
        if (sweep_capsule_against_colliders(at, actors).status != CapsuleSweepStatus::clear) return std::nullopt;
    }
    const auto image = wiring_.monsters.spawn(request, wiring_.now());
    if (!image) return std::nullopt;
    const std::uint64_t id = F::id(*image);
    // Ownership is recorded before the broadcast and the event, so a handler that acts on the new
    // id already passes the owner check.
    wiring_.owners[id] = resource;
    broadcast_monster_state(wiring_.audience, dimension, *image, Net::kChannelReliable);
    // The event gives positions divided by 100, so an x of 250 engine units arrives as 2.5. They
    // come from the returned image, not from the request, and the id travels as decimal text.
    wiring_.raise("onMonsterSpawn",
                  {ScriptValue::from_string(std::to_string(id)), ScriptValue::from_string(std::string(type->name)),
                   ScriptValue::from_double(F::x(*image) / 100.0f), ScriptValue::from_double(F::y(*image) / 100.0f),
                   ScriptValue::from_double(F::z(*image) / 100.0f), ScriptValue::from_string(resource)});
    return id;
}

bool MonsterCallbacks::owns(const std::string& resource, std::uint64_t id) const {
    // An unknown id and another resource's monster both give false, and the lookup adds no entry.
    const auto owner = wiring_.owners.find(id);
    return owner != wiring_.owners.end() && owner->second == resource;
}

bool MonsterCallbacks::destroy_monster(const std::string& resource, std::uint64_t id) {
    if (!owns(resource, id)) return false;
    // The system returns the final image as it removes the monster; that image is what the viewers
    // get. Both tables are cleared before the event, so its handlers no longer find an owner.
    const auto last = wiring_.monsters.destroy(id, wiring_.now());
    if (!last) return false;
    broadcast_monster_state(wiring_.audience, std::nullopt, *last, Net::kChannelReliable);
    wiring_.nameplates.erase(id);
    wiring_.owners.erase(id);
    wiring_.raise("onMonsterDestroy",
                  {ScriptValue::from_string(std::to_string(id)), ScriptValue::from_string(resource)});
    return true;
}

void MonsterCallbacks::remove_resource_monsters(const std::string& resource) {
    // The ids are collected first because erasing from the owner table while iterating over it
    // would invalidate the iterator. Sorting then makes the order of the sends independent of the
    // table's own order.
    std::vector<std::uint64_t> owned_ids;
    for (const auto& [id, owner] : wiring_.owners) {
        if (owner == resource) owned_ids.push_back(id);
    }
    std::sort(owned_ids.begin(), owned_ids.end());
    const std::uint64_t now = wiring_.now();
    for (const std::uint64_t id : owned_ids) {
        // An id that the system no longer holds sends nothing, but its owner and nameplate entries
        // still go.
        if (const auto last = wiring_.monsters.destroy(id, now)) {
            broadcast_monster_state(wiring_.audience, std::nullopt, *last, Net::kChannelReliable);
        }
        wiring_.owners.erase(id);
        wiring_.nameplates.erase(id);
    }
}

}  // namespace QELMP::Server
