/*
 * Carries out the scripts' NPC calls: it checks what the call needs, such as the owner or a free
 * way, lets the NPC system make the change, then tells the players and, for some calls, raises a
 * script event. The NPC system answers a change with the updated record or with nothing; nothing
 * means refusal, and the method gives up before it sends or raises. The record read before a
 * change is a copy that keeps the old values, which the events report and replicate_control
 * compares with the new ones. Where a call both sends and raises, the sending comes first.
 */
#include "providers/npcs/NpcCallbacks.h"

#include <cmath>

#include "protocol/data/AnimationAliasTable.h"
#include "protocol/movement/MovementColliders.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/players/PlayerNames.h"
#include "providers/npcs/NpcModeWords.h"
#include "world/npcs/NpcAppearance.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

namespace {

// The limit is inclusive: with now at 5000, a snapshot of 4000 still counts and one of 3999 does
// not.
constexpr std::uint64_t kFreshSnapshotMs = 1000;

// The mode is the index into the list: 3 gives "bow". Anything from 6 up gives "none" instead of
// reading past the end.
const char* weapon_mode_text(std::uint32_t mode) {
    static constexpr const char* kNames[] = {"none", "fist", "melee", "bow", "crossbow", "magic"};
    return mode < std::size(kNames) ? kNames[mode] : "none";
}

// Gives a name only while bit 0 of the action flags is set and the index lies in 1 to 962;
// otherwise the text is empty.
std::string animation_name(const NpcRecord& npc) {
    const std::uint16_t index = npc.action_animation();
    if ((npc.action_flags() & 1) == 0 || index < 1 || index > 962) return {};
    const AnimationAlias* row = find_animation_by_index(index);
    // The row must carry the very index asked for, so a row with another index, or no row, also
    // yields an empty text.
    return row != nullptr && row->catalog_index == index ? std::string(row->alias) : std::string();
}

}  // namespace

// A field-by-field copy, so a field added to NpcRecord reaches the scripts only when a line for it
// is added here. Positions go over unscaled.
ScriptNpc make_script_npc(const NpcRecord& r) {
    ScriptNpc n;
    n.id = r.id;
    n.ownerResource = r.ownerResource;
    n.name = r.name;
    n.skin = r.skin;
    n.armor = r.armor;
    n.armorUpgradeSlots = r.armorUpgradeSlots;
    n.weapon = r.weapon;
    n.x = r.x;
    n.y = r.y;
    n.z = r.z;
    n.yaw = r.yaw;
    n.speed = r.speed;
    n.routeIndex = r.routeIndex;
    n.routeCount = r.routeCount;
    n.routeLoop = r.routeLoop;
    n.routeActive = r.routeActive;
    n.paused = r.paused;
    n.nameplateIdVisible = r.nameplateIdVisible;
    // From here to the animation, stored codes and indexes become words; the other fields are
    // taken as they are.
    n.obstacleBehavior = obstacle_behavior_word(r.obstacleBehavior);
    n.navigationMode = navigation_mode_word(r.navigationMode);
    n.navigationCollisionMode = collision_mode_word(r.navigationCollisionMode);
    n.weaponMode = weapon_mode_text(r.weaponMode);
    n.animation = animation_name(r);
    n.health = r.health;
    n.maxHealth = r.maxHealth;
    n.attackDamage = r.attackDamage;
    n.invulnerable = r.invulnerable;
    n.combatTarget = r.combatTarget;
    n.spell = r.spell;
    n.spellLevel = r.spellLevel;
    n.mana = r.mana;
    n.maxMana = r.maxMana;
    n.arrows = r.arrows;
    n.bolts = r.bolts;
    n.range = r.range;
    n.dexterity = r.dexterity;
    n.aimTimeMs = r.aimTimeMs;
    n.cooldownMs = r.cooldownMs;
    n.skillTier = r.skillTier;
    n.consumeAmmo = r.consumeAmmo;
    n.consumeMana = r.consumeMana;
    n.meleeSkillTier = r.meleeSkillTier;
    n.chaseTarget = r.chaseTarget;
    n.chaseGait = r.chaseGait;
    n.chaseSpeed = r.chaseSpeed;
    n.combatState = r.combatState;
    n.combatStateValue = r.combatStateValue;
    n.identity = r.identity;
    n.identityExplicit = r.identityExplicit;
    n.skinColorSet = r.skinColorSet;
    n.skinColor = r.skinColor;
    n.tattooSet = r.tattooSet;
    n.tattoo = r.tattoo;
    n.baseMaxHealth = r.baseMaxHealth;
    n.baseMaxMana = r.baseMaxMana;
    n.baseDexterity = r.baseDexterity;
    n.armorHealthBonus = r.armorHealthBonus;
    n.armorManaBonus = r.armorManaBonus;
    n.armorStrengthBonus = r.armorStrengthBonus;
    n.armorDexterityBonus = r.armorDexterityBonus;
    return n;
}

std::vector<std::uint32_t> NpcCallbacks::get_npcs() const {
    std::vector<std::uint32_t> ids;
    for (const NpcRecord& npc : wiring_.npcs.snapshot()) ids.push_back(npc.id);
    return ids;
}

std::optional<ScriptNpc> NpcCallbacks::get_npc(std::uint32_t id) const {
    const auto npc = wiring_.npcs.find(id);
    return npc ? std::optional(make_script_npc(*npc)) : std::nullopt;
}

// An unknown id and another resource's NPC give the same empty answer, so callers cannot tell the
// two apart. The record is a copy: later changes do not show in it.
std::optional<NpcRecord> NpcCallbacks::owned(const std::string& resource, std::uint32_t id) const {
    auto npc = wiring_.npcs.find(id);
    if (!npc || npc->ownerResource != resource) return std::nullopt;
    return npc;
}

// Sweeps an NPC-sized capsule from the first point to the second against the actors gathered at
// this moment; only the status `clear` counts as free. With no colliders wired, every way is free.
bool NpcCallbacks::path_clear(std::optional<std::uint32_t> self, double from_x, double from_y, double from_z,
                              double to_x, double to_y, double to_z, std::uint32_t dimension) const {
    if (wiring_.colliders == nullptr) return true;
    // A moving NPC is left out of the gathered actors, or its own capsule at the starting point
    // would be in its way. A spawn has no id yet, so nothing is left out.
    const std::optional<std::uint64_t> excluded = self ? std::optional<std::uint64_t>(*self) : std::nullopt;
    const std::vector<ActorCapsule> actors = wiring_.colliders->collect_dynamic_colliders(wiring_.audience.sessions,
                                                                                          true, true, true, excluded,
                                                                                          std::nullopt);
    const CapsuleSweepQuery sweep{self.value_or(0),
                                  static_cast<float>(from_x),
                                  static_cast<float>(from_y),
                                  static_cast<float>(from_z),
                                  static_cast<float>(to_x),
                                  static_cast<float>(to_y),
                                  static_cast<float>(to_z),
                                  kNpcRadius,
                                  kNpcHalfHeight,
                                  kSweepWholeMove,
                                  dimension};
    return sweep_capsule_against_colliders(sweep, actors).status == CapsuleSweepStatus::clear;
}

std::optional<std::uint32_t> NpcCallbacks::spawn_npc(const std::string& resource, const std::string& name,
                                                     const std::string& skin, double x, double y, double z, double yaw,
                                                     const std::string& collision_mode, std::uint32_t dimension) {
    const auto trimmed = normalize_player_name(name);
    const auto mode = collision_mode_code(collision_mode);
    if (!trimmed || !mode || !is_valid_npc_appearance(skin, "", "")) return std::nullopt;
    // Infinities and NaN must be stopped before the sweep and the narrowing to float below.
    for (const double v : {x, y, z, yaw}) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    // Start and end are the same point, so this tests only whether the spot itself is free.
    if (!path_clear(std::nullopt, x, y, z, x, y, z, dimension)) return std::nullopt;
    NpcSpawnRequest request;
    request.ownerResource = resource;
    request.name = *trimmed;
    request.skin = skin;
    request.x = static_cast<float>(x);
    request.y = static_cast<float>(y);
    request.z = static_cast<float>(z);
    request.yaw = static_cast<float>(yaw);
    request.collisionMode = *mode;
    request.dimension = dimension;
    const std::uint64_t now = wiring_.now();
    const auto npc = wiring_.npcs.spawn(request, now);
    if (!npc) return std::nullopt;
    broadcast_npc_stream_in(wiring_.audience, *npc, now);
    // The event gives the position divided by 100, unlike the record: an NPC at x 1250 is reported
    // at 12.5.
    wiring_.raise("onNpcSpawn", {ScriptValue::from_integer(npc->id), ScriptValue::from_string(npc->name),
                                 ScriptValue::from_string(npc->skin), ScriptValue::from_double(npc->x / 100.0),
                                 ScriptValue::from_double(npc->y / 100.0), ScriptValue::from_double(npc->z / 100.0),
                                 ScriptValue::from_string(resource)});
    return npc->id;
}

bool NpcCallbacks::destroy_npc(const std::string& resource, std::uint32_t id) {
    if (!owned(resource, id)) return false;
    // The system hands back the removed record, whose updatedMs goes into the stream-out.
    const auto last = wiring_.npcs.destroy(id, wiring_.now());
    if (!last) return false;
    stream_out_npc(wiring_.audience.sessions, id, last->updatedMs);
    wiring_.raise("onNpcDestroy", {ScriptValue::from_integer(id), ScriptValue::from_string(resource)});
    return true;
}

void NpcCallbacks::remove_resource_npcs(const std::string& resource) {
    // The ids are gathered before the first destroy, so that the listing is finished by the time
    // NPCs are removed.
    std::vector<std::uint32_t> owned_ids;
    for (const NpcRecord& npc : wiring_.npcs.snapshot()) {
        if (npc.ownerResource == resource) owned_ids.push_back(npc.id);
    }
    for (const std::uint32_t id : owned_ids) {
        if (const auto last = wiring_.npcs.destroy(id, wiring_.now())) {
            stream_out_npc(wiring_.audience.sessions, id, last->updatedMs);
        }
    }
}

bool NpcCallbacks::set_npc_position(const std::string& resource, std::uint32_t id, double x, double y, double z,
                                    double yaw) {
    const auto npc = owned(resource, id);
    if (!npc) return false;
    // Tests the whole straight way, not just the goal: from x 0 to x 500, an actor standing in
    // line at 250 in the same dimension makes the teleport fail.
    if (!path_clear(id, npc->x, npc->y, npc->z, x, y, z, npc->dimension)) return false;
    const std::uint64_t now = wiring_.now();
    const auto moved = wiring_.npcs.set_position(id, static_cast<float>(x), static_cast<float>(y),
                                                 static_cast<float>(z), static_cast<float>(yaw), now);
    if (!moved) return false;
    broadcast_npc_stream_in(wiring_.audience, *moved, now);
    broadcast_npc_movement(wiring_.audience, *moved, build_npc_movement_packet(*moved), Net::kChannelReliable);
    return true;
}

// Calls `set` at most once and before returning, so the setters below can capture their arguments
// by reference. A `set` that returns a record counts as a change even if the value is the same; a
// caller that minds compares first, as set_npc_id_visible does.
std::optional<NpcCallbacks::Change> NpcCallbacks::change_owned(
    const std::string& resource, std::uint32_t id,
    const std::function<std::optional<NpcRecord>(std::uint64_t now)>& set) {
    auto before = owned(resource, id);
    if (!before) return std::nullopt;
    auto after = set(wiring_.now());
    if (!after) return std::nullopt;
    return Change{std::move(*before), std::move(*after)};
}

bool NpcCallbacks::set_npc_name(const std::string& resource, std::uint32_t id, const std::string& name) {
    // The name goes through the same normalization as a player's, and the normalized form is what
    // the NPC system receives.
    const auto trimmed = normalize_player_name(name);
    if (!trimmed) return false;
    const auto c =
        change_owned(resource, id, [&](std::uint64_t now) { return wiring_.npcs.set_name(id, *trimmed, now); });
    if (!c) return false;
    broadcast_npc_name(wiring_.audience, c->after);
    wiring_.raise("onNpcNameChange", {ScriptValue::from_integer(id), ScriptValue::from_string(c->before.name),
                                      ScriptValue::from_string(c->after.name), ScriptValue::from_string(resource)});
    return true;
}

bool NpcCallbacks::set_npc_id_visible(const std::string& resource, std::uint32_t id, bool visible) {
    const auto current = owned(resource, id);
    if (!current) return false;
    // Ownership was settled first, so another resource gets false even when the value already
    // matches. The stored flag counts as visible when it is not zero.
    if ((current->nameplateIdVisible != 0) == visible) return true;
    const auto c =
        change_owned(resource, id, [&](std::uint64_t now) { return wiring_.npcs.set_id_visible(id, visible, now); });
    if (!c) return false;
    broadcast_npc_nameplate(wiring_.audience, c->after);
    wiring_.raise("onNpcIdVisibilityChange",
                  {ScriptValue::from_integer(id), ScriptValue::from_bool(c->before.nameplateIdVisible != 0),
                   ScriptValue::from_bool(visible), ScriptValue::from_string(resource)});
    return true;
}

bool NpcCallbacks::set_npc_skin(const std::string& resource, std::uint32_t id, const std::string& skin) {
    // The skin is not checked here: accepting it is left to the NPC system, whose empty answer
    // becomes false.
    const auto c = change_owned(resource, id, [&](std::uint64_t now) { return wiring_.npcs.set_skin(id, skin, now); });
    if (!c) return false;
    broadcast_npc_skin(wiring_.audience, c->after);
    raise_appearance_change(resource, id, "skin", c->before.skin, c->after.skin);
    return true;
}

bool NpcCallbacks::set_npc_armor(const std::string& resource, std::uint32_t id, const std::string& armor) {
    const auto c =
        change_owned(resource, id, [&](std::uint64_t now) { return wiring_.npcs.set_armor(id, armor, now); });
    if (!c) return false;
    broadcast_npc_appearance(wiring_.audience, c->after);
    raise_appearance_change(resource, id, "armor", c->before.armor, c->after.armor);
    return true;
}

// Skin and armor share one event; `what` tells the script which of the two the old and new values
// belong to.
void NpcCallbacks::raise_appearance_change(const std::string& resource, std::uint32_t id, const char* what,
                                           const std::string& old_value, const std::string& new_value) {
    wiring_.raise("onNpcAppearanceChange",
                  {ScriptValue::from_integer(id), ScriptValue::from_string(what), ScriptValue::from_string(old_value),
                   ScriptValue::from_string(new_value), ScriptValue::from_string(resource)});
}

bool NpcCallbacks::set_npc_weapon(const std::string& resource, std::uint32_t id, const std::string& weapon) {
    const auto c =
        change_owned(resource, id, [&](std::uint64_t now) { return wiring_.npcs.set_weapon(id, weapon, now); });
    if (!c) return false;
    // The equipment and the ranged state go out as a pair; replicate_control sends the same two
    // when the weapon mode changes.
    send_npc_equipment(wiring_.audience, c->after);
    send_npc_ranged_state(wiring_.audience, c->after);
    wiring_.raise("onNpcEquipmentChange",
                  {ScriptValue::from_integer(id), ScriptValue::from_string(c->before.weapon),
                   ScriptValue::from_string(c->after.weapon), ScriptValue::from_string(resource)});
    return true;
}

bool NpcCallbacks::targetable(std::uint32_t player, std::uint32_t dimension) const {
    const PlayerSession* session = wiring_.audience.sessions.find_by_player_id(player);
    if (session == nullptr || !session->joined || session->quitting) return false;
    // The wiring may leave this callback unset; calling an empty std::function would throw, hence
    // the first test.
    if (wiring_.is_disconnecting && wiring_.is_disconnecting(player)) return false;
    return session->has_snapshot && session->life_state() == kLifeAlive && session->dimension == dimension;
}

bool NpcCallbacks::control_npc(const std::string& resource, std::uint32_t id, const NpcControlRequest& request) {
    const auto before = owned(resource, id);
    if (!before) return false;
    // Only these two kinds have their target checked here, and a target of 0 skips the check.
    const bool aims = request.kind == NpcControlRequest::kCombatTarget ||
                      request.kind == NpcControlRequest::kAttackOrder;
    if (aims && request.target != 0 && !targetable(request.target, before->dimension)) return false;
    const auto after = wiring_.npcs.apply_control_request(id, request, wiring_.now());
    if (!after) return false;
    // The revision shows whether the request altered anything: one that leaves it at, say, 7 still
    // returns true but sends nothing.
    if (after->revision != before->revision) replicate_control(request.kind, *before, *after);
    return true;
}

// What a changed NPC sends, by request kind.
void NpcCallbacks::replicate_control(std::uint32_t kind, const NpcRecord& before, const NpcRecord& after) {
    const NpcAudience& audience = wiring_.audience;
    const std::uint64_t now = wiring_.now();
    const auto movement = [&] {
        broadcast_npc_movement(audience, after, build_npc_movement_packet(after), Net::kChannelReliable);
    };
    if (kind == NpcControlRequest::kCombatMovement) return movement();
    if (kind == NpcControlRequest::kIdentity) {
        broadcast_npc_stream_in(audience, after, now);
        return broadcast_npc_body(audience, after);
    }
    // Relies on the numeric order of the kinds: those after kIdentity, up to and including
    // kResetTattoo, are treated as customization, so a new kind placed in between joins them.
    if (kind > NpcControlRequest::kIdentity && kind <= NpcControlRequest::kResetTattoo) {
        broadcast_npc_stream_in(audience, after, now);
        return broadcast_npc_customization(audience, after);
    }
    if (kind == NpcControlRequest::kArmorUpgrades) {
        broadcast_npc_stream_in(audience, after, now);
        broadcast_npc_appearance(audience, after);
        return movement();
    }
    // A changed melee skill sends the progression message. The general sends below follow only if
    // the combat sync revision moved as well.
    if (kind == NpcControlRequest::kCombatSettings) {
        if (after.meleeSkillRevision != before.meleeSkillRevision) broadcast_npc_progression(audience, after);
        if (after.combatSyncRevision == before.combatSyncRevision) return;
    }
    // Reached by the kinds without a branch above and by combat settings that need syncing.
    // Equipment, action and life messages are added only for what differs between the two records.
    broadcast_npc_stream_in(audience, after, now);
    movement();
    if (after.weaponMode != before.weaponMode) {
        send_npc_equipment(audience, after);
        send_npc_ranged_state(audience, after);
    }
    if (after.action_sequence() != before.action_sequence()) broadcast_npc_action(audience, after);
    if (after.life_revision() != before.life_revision()) {
        send_npc_life_state(audience, after);
        // Fires on the crossing alone: health going from 12 to 0 is a death, 0 to 0 is not. It is
        // looked at only when the life revision changed.
        if (before.health > 0.0f && after.health <= 0.0f) {
            wiring_.raise("onNpcDeath", {ScriptValue::from_integer(after.id), ScriptValue::from_integer(0)});
        }
    }
}

// Vets the player and gathers the pose, then leaves range, angle and the NPC itself to the NPC
// system. Ownership is not asked for, so a resource may test an NPC it did not spawn.
bool NpcCallbacks::is_npc_seeing_player(std::uint32_t id, std::uint32_t player, double range, double angle) const {
    const PlayerSession* session = wiring_.audience.sessions.find_by_player_id(player);
    if (session == nullptr || !session->joined || session->quitting || !session->has_snapshot) return false;
    if (session->life_state() != kLifeAlive) return false;
    if (wiring_.is_disconnecting && wiring_.is_disconnecting(player)) return false;
    const std::uint64_t now = wiring_.now();
    // The first test keeps the unsigned subtraction from wrapping: with now at 5000 and a snapshot
    // of 5200 the difference would be a huge number, not -200.
    if (session->snapshot_ms > now || now - session->snapshot_ms > kFreshSnapshotMs) return false;
    const PlayerCapsule capsule = wiring_.colliders ? wiring_.colliders->player_capsule() : PlayerCapsule{};
    NpcPlayerPose pose;
    pose.playerId = player;
    pose.x = session->snapshot.get(Net::PlayerMovementPacket::x);
    pose.y = session->snapshot.get(Net::PlayerMovementPacket::y);
    pose.z = session->snapshot.get(Net::PlayerMovementPacket::z);
    // This mark and `fresh` can be set outright, because a player with a missing or stale snapshot
    // was turned away above.
    pose.valid = 1;
    pose.radius = capsule.radius;
    pose.halfHeight = capsule.half_height;
    pose.fresh = 1;
    pose.dimension = session->dimension;
    return wiring_.npcs.can_see_player(id, pose, static_cast<float>(range), static_cast<float>(angle));
}

}  // namespace QELMP::Server
