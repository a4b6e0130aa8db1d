/*
 * Owns the server's NPC table: spawning, removing, editing and querying NPCs, and the grid of
 * actor colliders that movement tests run against. Each edit looks the NPC up by id, checks its
 * arguments, and returns an empty result with the state untouched when it refuses. Accepted edits
 * usually end in bump or touch, which advance the record's revision, so fields must be final by
 * then. Routes, move goals and chases each keep state in the entry, and edits that switch between
 * them clear the others first. Queued move events are dropped where they would describe a
 * cancelled movement.
 */
#include "world/npcs/NpcSystem.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/foundation/WireId.h"
#include "protocol/data/ArmorUpgradeTable.h"
#include "protocol/data/ItemTables.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/Appearance.h"
#include "world/npcs/NpcAppearance.h"
#include "world/npcs/NpcStepImpl.h"
#include "world/npcs/NpcSystemImpl.h"

namespace QELMP::Server {

namespace {

// Name and owner limits count bytes, not characters, so a name with multi-byte UTF-8 letters
// reaches the limit sooner.
constexpr std::size_t kMaxOwnerBytes = 128;
constexpr std::size_t kMinNameBytes = 3;
constexpr std::size_t kMaxNameBytes = 16;
constexpr std::size_t kMaxRoutePoints = 1024;
// One hour, applied to each route point separately.
constexpr std::uint32_t kMaxRouteWaitMs = 3600000;
constexpr float kMinMoveSpeed = 10.0f;
constexpr float kMaxMoveSpeed = 1200.0f;
constexpr float kMinAcceptRadius = 1.0f;
constexpr float kMaxAcceptRadius = 500.0f;
// Upper bound for the totals of base stat plus armor bonus; the bonuses themselves are stored
// uncapped.
constexpr float kMaxStat = 100000.0f;
constexpr float kSightEyeHeight = 65.0f;
constexpr float kSightTargetShare = 0.75f;
// The longest sight range is 1000 script units, which kScriptUnit turns into 100000 world units.
constexpr float kMaxSightDistance = 1000.0f;  // script units
constexpr float kScriptUnit = 100.0f;

// Stats record positions of the bonuses.
constexpr std::size_t kStatMana = 7, kStatHealth = 8, kStatStrength = 9, kStatDexterity = 10;

bool finite(float v) { return std::isfinite(v); }
bool finite3(float x, float y, float z) { return finite(x) && finite(y) && finite(z); }

// Rejects control characters but lets bytes from 0x80 up through, so UTF-8 names pass. The cast to
// unsigned matters: where char is signed, those bytes would be negative and fall under the 0x20
// test.
bool valid_npc_name(std::string_view name) {
    if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

ActorCapsule npc_capsule(std::uint32_t id, float x, float y, float z, std::uint32_t dimension) {
    return ActorCapsule{id, x, y, z, kNpcRadius, kNpcHalfHeight, kColliderKindNpc, dimension};
}

// Widens to double before subtracting, so large coordinates lose no precision and squaring finite
// floats cannot overflow.
double distance3(const NavigationPosition& a, const NavigationPosition& b) {
    const double dx = double(a.x) - b.x, dy = double(a.y) - b.y, dz = double(a.z) - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Forgets the route and the path planned for it. It leaves routeIndex alone, so callers that want
// the index back at 0 reset it themselves, and routeCount only catches up at the next bump.
void clear_route_state(NpcEntry& entry) {
    entry.route.clear();
    clear_npc_path(entry);
    entry.waitUntilMs = 0;
    entry.routeSpeed = 0;
    entry.record.routeLoop = 0;
    entry.record.routeActive = 0;
}

// Also resets goalBlockedNotified, so a notice given for the old goal does not carry over to the
// next one.
void clear_move_goal(NpcEntry& entry) {
    NpcRecord& r = entry.record;
    r.moveGoalActive = 0;
    r.goal = {};
    r.goalSpeed = 0;
    r.goalAcceptRadius = 0;
    entry.goalBlockedNotified = 0;
}

// Ends the pursuit and the pending swing but keeps combatTarget in the record; callers that end
// the fight as well clear it themselves. The route's path is separate and stays.
void cancel_chase(NpcEntry& entry) {
    entry.attackHitMs = 0;
    entry.chasePath.clear();
    entry.nextChasePlanMs = 0;
}

}  // namespace

bool npc_pose_counts(const NpcPlayerPose& pose) {
    return pose.valid == 1 && finite3(pose.x, pose.y, pose.z) && finite(pose.radius) && finite(pose.halfHeight) &&
           pose.radius > 0.0f && pose.radius <= pose.halfHeight;
}

// Brings the angle into -180 to 180 by subtracting the nearest multiple of 360: 270 becomes -90,
// and 725 becomes 5. The yaw must be finite, which callers check first.
float reduce_npc_yaw(float yaw) { return static_cast<float>(std::remainder(double(yaw), 360.0)); }

// The pointer refers into the map: it survives later inserts, but not the removal of this NPC.
NpcEntry* NpcSystem::Impl::entry(std::uint32_t id) {
    const auto found = entries.find(id);
    return found == entries.end() ? nullptr : &found->second;
}

const NpcEntry* NpcSystem::Impl::entry(std::uint32_t id) const {
    const auto found = entries.find(id);
    return found == entries.end() ? nullptr : &found->second;
}

// Must run after the route was changed, because routeCount is copied from it here. The revision
// skips 0 when it wraps: after UINT32_MAX comes 1.
void NpcSystem::Impl::bump(NpcEntry& entry, std::uint64_t now) {
    NpcRecord& r = entry.record;
    r.revision = r.revision == UINT32_MAX ? 1 : r.revision + 1;
    r.updatedMs = now;
    r.routeCount = entry.route.size();
}

// A bump that also restarts lastTouchMs; edits that use plain bump leave that time as it was,
// unless they set it themselves.
void NpcSystem::Impl::touch(NpcEntry& entry, std::uint64_t now) {
    bump(entry, now);
    entry.lastTouchMs = now;
}

// Recomputes the armor's effect and tells whether any bonus changed. Totals are built from the
// base values, not from the previous totals, so repeated calls do not stack bonuses. With base
// health 100, a bonus of 50 gives a maximum of 150; removing that armor brings it back to 100.
bool NpcSystem::Impl::resolve_equipment(NpcEntry& entry) const {
    NpcRecord& r = entry.record;
    const ItemStatsRecord stats = armor_stats_with_upgrades(r.armor, r.armorUpgradeSlots, registry);
    const float health = stats.stats[kStatHealth], mana = stats.stats[kStatMana];
    const float strength = stats.stats[kStatStrength], dexterity = stats.stats[kStatDexterity];
    // Equal bonuses mean the totals are already right, so statsRevision stays put and callers can
    // skip reporting.
    if (health == r.armorHealthBonus && mana == r.armorManaBonus && strength == r.armorStrengthBonus &&
        dexterity == r.armorDexterityBonus) {
        return false;
    }
    r.armorHealthBonus = health;
    r.armorManaBonus = mana;
    r.armorStrengthBonus = strength;
    r.armorDexterityBonus = dexterity;
    r.maxHealth = std::min(r.baseMaxHealth + health, kMaxStat);
    r.maxMana = std::min(r.baseMaxMana + mana, kMaxStat);
    // Current health and mana are only lowered to fit the new maximum; a larger maximum does not
    // heal. An NPC at 150 drops to 100 when the maximum does, while one at 80 stays at 80.
    r.health = std::min(r.health, r.maxHealth);
    // The life state packet holds its own copy of the health, which has to follow the clamp above.
    r.lifeState.set(Net::PlayerLifeStatePacket::health, r.health);
    r.mana = std::min(r.mana, r.maxMana);
    r.dexterity = std::min(r.baseDexterity + dexterity, kMaxStat);
    ++r.statsRevision;
    return true;
}

// Called when a movement is replaced or the NPC goes away, so that take_events does not hand out
// results of a move that no longer applies.
void NpcSystem::Impl::remove_events(std::uint32_t id) {
    std::erase_if(events, [id](const NpcMoveEvent& event) { return event.npcId == id; });
}

// Requires navigation that is already loaded and throws otherwise; the other methods rely on this
// and use the pointer without checking it.
NpcSystem::NpcSystem(std::shared_ptr<MonsterNavigation> navigation) : impl_(std::make_unique<Impl>()) {
    if (!navigation || !navigation->is_loaded()) {
        throw std::invalid_argument("NpcSystem requires loaded MonsterNavigation");
    }
    impl_->navigation = std::move(navigation);
    impl_->entries.max_load_factor(1.0f);
}

NpcSystem::~NpcSystem() = default;

const MonsterNavigation& NpcSystem::navigation() const { return *impl_->navigation; }

// Keeps a plain pointer without owning it, so the registry must outlive its use here or be
// replaced first. NPCs already spawned keep their bonuses until something calls resolve_equipment
// for them.
void NpcSystem::set_item_registry(const ItemTypeRegistry* registry) { impl_->registry = registry; }

NpcSystem::MaybeRecord NpcSystem::find(std::uint32_t id) const {
    const NpcEntry* entry = impl_->entry(id);
    return entry ? MaybeRecord(entry->record) : std::nullopt;
}

std::optional<std::uint32_t> NpcSystem::find_dimension(std::uint32_t id) const {
    const NpcEntry* entry = impl_->entry(id);
    return entry ? std::optional(entry->record.dimension) : std::nullopt;
}

std::size_t NpcSystem::count() const { return impl_->entries.size(); }

std::vector<NpcRecord> NpcSystem::snapshot() const {
    std::vector<NpcRecord> records;
    records.reserve(impl_->entries.size());
    for_each_record([&records](const NpcRecord& record) { records.push_back(record); });
    return records;
}

// Visits in ascending id order, since the map's own order is unspecified. Pointers are sorted
// instead of records to avoid copying them; the visitor must therefore not destroy NPCs during the
// walk.
void NpcSystem::for_each_record(const std::function<void(const NpcRecord&)>& visit) const {
    std::vector<const NpcEntry*> order;
    order.reserve(impl_->entries.size());
    for (const auto& [id, entry] : impl_->entries) order.push_back(&entry);
    std::sort(order.begin(), order.end(),
              [](const NpcEntry* a, const NpcEntry* b) { return a->record.id < b->record.id; });
    for (const NpcEntry* entry : order) visit(entry->record);
}

// Among the edits here it moves on spawn, destroy, teleport, dimension change and changed armor
// bonuses. Names, skins, weapons, routes and goals leave it alone, so it cannot serve as a general
// sign that a record changed.
std::uint64_t NpcSystem::change_counter() const { return impl_->changeCounter; }

// Adds to the list without clearing it and in no particular order; dead NPCs have no collider.
void NpcSystem::append_capsules(std::vector<ActorCapsule>& out) const {
    for (const auto& [id, entry] : impl_->entries) {
        const NpcRecord& r = entry.record;
        if (r.health > 0.0f) out.push_back(npc_capsule(id, r.x, r.y, r.z, r.dimension));
    }
}

// Like append_capsules, but with the caller's collider kind and in id order.
void NpcSystem::append_capsules_by_id(std::vector<ActorCapsule>& out, std::uint32_t kind) const {
    const std::size_t first = out.size();
    for (const auto& [id, entry] : impl_->entries) {
        const NpcRecord& r = entry.record;
        if (r.health > 0.0f)
            out.push_back(ActorCapsule{id, r.x, r.y, r.z, kNpcRadius, kNpcHalfHeight, kind, r.dimension});
    }
    // Sorts only the part added here, so capsules the caller had already put in the list keep
    // their places.
    std::sort(out.begin() + std::ptrdiff_t(first), out.end(),
              [](const ActorCapsule& a, const ActorCapsule& b) { return a.id < b.id; });
}

std::optional<std::uint8_t> NpcSystem::obstacle_behavior(std::uint32_t id) const {
    const NpcEntry* entry = impl_->entry(id);
    return entry ? std::optional(entry->record.obstacleBehavior) : std::nullopt;
}

std::optional<std::uint8_t> NpcSystem::navigation_mode(std::uint32_t id) const {
    const NpcEntry* entry = impl_->entry(id);
    return entry ? std::optional(entry->record.navigationMode) : std::nullopt;
}

std::optional<std::uint8_t> NpcSystem::navigation_collision_mode(std::uint32_t id) const {
    const NpcEntry* entry = impl_->entry(id);
    return entry ? std::optional(entry->record.navigationCollisionMode) : std::nullopt;
}

// Hands over the queued events in queue order and empties the queue, so each one is delivered
// once.
std::vector<NpcMoveEvent> NpcSystem::take_events() {
    std::vector<NpcMoveEvent> out(impl_->events.begin(), impl_->events.end());
    impl_->events.clear();
    return out;
}

namespace {

// Another live NPC of the dimension whose capsule overlaps one standing at the point.
bool overlaps_live_npc(const std::unordered_map<std::uint32_t, NpcEntry>& entries, std::uint32_t self, float x, float y,
                       float z, std::uint32_t dimension) {
    const ActorCapsule at = npc_capsule(self, x, y, z, dimension);
    for (const auto& [id, entry] : entries) {
        const NpcRecord& r = entry.record;
        // Skipping its own id lets an NPC be moved to a spot that overlaps where it stands now.
        // Spawn passes 0, as the new NPC has no id yet.
        if (id == self || r.health <= 0.0f || r.dimension != dimension) continue;
        if (capsules_overlap(at, npc_capsule(id, r.x, r.y, r.z, r.dimension))) return true;
    }
    return false;
}

}  // namespace

// Runs every check before touching any state, so a refused spawn uses up no id and leaves no
// entry. The world placement and overlap tests come after the cheap checks on owner, name and
// numbers.
NpcSystem::MaybeRecord NpcSystem::spawn(const NpcSpawnRequest& request, std::uint64_t now) {
    Impl& s = *impl_;
    if (s.entries.size() >= kMaxNpcs) return std::nullopt;
    if (request.ownerResource.empty() || request.ownerResource.size() > kMaxOwnerBytes) return std::nullopt;
    if (!valid_npc_name(request.name)) return std::nullopt;
    if (!finite3(request.x, request.y, request.z) || !finite(request.yaw)) return std::nullopt;
    // The range check has to come before the cast to the enum below.
    if (request.collisionMode > 2) return std::nullopt;
    const NavigationPosition at{request.x, request.y, request.z};
    if (!s.navigation->test_placement(at, static_cast<NavigationCollisionMode>(request.collisionMode), kNpcRadius,
                                      kNpcHalfHeight)) {
        return std::nullopt;
    }
    if (overlaps_live_npc(s.entries, 0, request.x, request.y, request.z, request.dimension)) return std::nullopt;
    if (!is_valid_npc_appearance(request.skin, request.armor, request.weapon)) return std::nullopt;

    // Searches upward from the last id handed out, skipping ids in use and wrapping from
    // UINT32_MAX to kFirstNpcId. Ids of destroyed NPCs therefore do not come back until the
    // counter has gone all the way round. The limit on the number of NPCs keeps free ids
    // available, so the search ends.
    std::uint32_t id = s.nextId;
    while (id < kFirstNpcId || s.entries.contains(id)) id = id == UINT32_MAX ? kFirstNpcId : id + 1;
    s.nextId = id == UINT32_MAX ? kFirstNpcId : id + 1;

    NpcEntry entry;
    NpcRecord& r = entry.record;
    r.id = id;
    r.updatedMs = now;
    r.ownerResource = request.ownerResource;
    r.name = request.name;
    r.skin = request.skin;
    r.armor = request.armor;
    r.weapon = request.weapon;
    r.x = request.x;
    r.y = request.y;
    r.z = request.z;
    r.yaw = reduce_npc_yaw(request.yaw);
    r.navigationCollisionMode = request.collisionMode;
    r.dimension = request.dimension;
    r.lifeState.set(Net::PlayerLifeStatePacket::player_id, id);
    r.lifeState.set(Net::PlayerLifeStatePacket::revision, 1);
    r.lifeState.set(Net::PlayerLifeStatePacket::server_time_ms, now);
    r.lifeState.set(Net::PlayerLifeStatePacket::health, r.health);
    r.lifeState.set(Net::PlayerLifeStatePacket::state, 0);
    r.lifeState.set(Net::PlayerLifeStatePacket::cause, 4);
    entry.lastStepMs = entry.lastTouchMs = now;
    // Needs the armor set above, and comes after the life state was filled so that a clamped
    // health overwrites the value there. Without any bonus it changes nothing and the record's
    // default totals stand.
    s.resolve_equipment(entry);
    // The copy is taken before the move because r refers into the entry that is about to be
    // emptied.
    const NpcRecord copy = r;
    s.entries.emplace(id, std::move(entry));
    ++s.changeCounter;
    return copy;
}

// Returns the final record, stamped with the removal time but with its revision unchanged. The
// record is moved out before the erase, which ends the entry's life.
NpcSystem::MaybeRecord NpcSystem::destroy(std::uint32_t id, std::uint64_t now) {
    const auto found = impl_->entries.find(id);
    if (found == impl_->entries.end()) return std::nullopt;
    NpcRecord last = std::move(found->second.record);
    last.updatedMs = now;
    impl_->remove_events(id);
    impl_->entries.erase(found);
    ++impl_->changeCounter;
    return last;
}

// Teleports the NPC and cancels the movement it was making: chase, queued events, route, goal and
// velocity. The combat target stays. The destination must pass the same placement and overlap
// tests as a spawn, with the NPC's own collision mode.
NpcSystem::MaybeRecord NpcSystem::set_position(std::uint32_t id, float x, float y, float z, float yaw,
                                               std::uint64_t now) {
    Impl& s = *impl_;
    NpcEntry* entry = s.entry(id);
    if (!entry || !finite3(x, y, z) || !finite(yaw)) return std::nullopt;
    NpcRecord& r = entry->record;
    if (!s.navigation->test_placement({x, y, z}, npc_collision_mode(r), kNpcRadius, kNpcHalfHeight)) {
        return std::nullopt;
    }
    if (overlaps_live_npc(s.entries, id, x, y, z, r.dimension)) return std::nullopt;
    r.x = x;
    r.y = y;
    r.z = z;
    r.yaw = reduce_npc_yaw(yaw);
    ++r.combatSyncRevision;
    cancel_chase(*entry);
    s.remove_events(id);
    clear_route_state(*entry);
    // clear_route_state keeps the index, so the teleport resets it separately.
    r.routeIndex = 0;
    clear_move_goal(*entry);
    clear_npc_velocity(r);
    entry->lastStepMs = entry->lastTouchMs = now;
    ++s.changeCounter;
    Impl::bump(*entry, now);
    return r;
}

// Moves the NPC to another dimension at the same coordinates and ends its fight, since its target
// was chosen in the old one. Route and move goal carry over. Asking for the current dimension
// returns the record without a new revision, so it does not interrupt combat.
NpcSystem::MaybeRecord NpcSystem::set_dimension(std::uint32_t id, std::uint32_t dimension, std::uint64_t now) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry) return std::nullopt;
    NpcRecord& r = entry->record;
    if (r.dimension == dimension) return r;
    r.dimension = dimension;
    r.combatTarget = 0;
    r.attackOnce = 0;
    r.combatState = "idle";
    cancel_chase(*entry);
    entry->interactionState = empty_npc_interaction();
    clear_npc_velocity(r);
    entry->lastStepMs = entry->lastTouchMs = now;
    ++impl_->changeCounter;
    Impl::bump(*entry, now);
    return r;
}

NpcSystem::MaybeRecord NpcSystem::set_name(std::uint32_t id, std::string_view name, std::uint64_t now) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry || !valid_npc_name(name)) return std::nullopt;
    entry->record.name = std::string(name);
    Impl::bump(*entry, now);
    return entry->record;
}

NpcSystem::MaybeRecord NpcSystem::set_skin(std::uint32_t id, std::string_view skin, std::uint64_t now) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry || !is_valid_npc_appearance(skin, "", "")) return std::nullopt;
    entry->record.skin = std::string(skin);
    Impl::bump(*entry, now);
    return entry->record;
}

// An empty name takes the armor off; any other must be found in the armor table, where index 0
// means unknown.
NpcSystem::MaybeRecord NpcSystem::set_armor(std::uint32_t id, std::string_view armor, std::uint64_t now) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry || (!armor.empty() && find_armor_index(armor) == 0)) return std::nullopt;
    NpcRecord& r = entry->record;
    // Compared before the new name is stored: upgrades go with the old armor, and setting the same
    // armor again keeps them.
    if (r.armor != armor) r.armorUpgradeSlots = {};
    r.armor = std::string(armor);
    // The revision below advances on every accepted call, but the change counter only when the
    // bonuses really differ.
    if (impl_->resolve_equipment(*entry)) ++impl_->changeCounter;
    Impl::bump(*entry, now);
    return r;
}

// Changing the weapon puts it away and drops the target, the chase and the current path; the
// route's points remain. Setting the weapon already held returns early, so a repeated call does
// not break off a fight.
NpcSystem::MaybeRecord NpcSystem::set_weapon(std::uint32_t id, std::string_view weapon, std::uint64_t now) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry || !is_valid_npc_appearance("default", "", weapon)) return std::nullopt;
    NpcRecord& r = entry->record;
    if (r.weapon == weapon) return r;
    r.weapon = std::string(weapon);
    r.weaponMode = kNpcModeNone;
    r.combatTarget = 0;
    cancel_chase(*entry);
    clear_npc_path(*entry);
    Impl::bump(*entry, now);
    return r;
}

NpcSystem::MaybeRecord NpcSystem::set_id_visible(std::uint32_t id, bool visible, std::uint64_t now) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry) return std::nullopt;
    const std::uint8_t value = visible ? 1 : 0;
    if (entry->record.nameplateIdVisible == value) return entry->record;
    entry->record.nameplateIdVisible = value;
    Impl::bump(*entry, now);
    return entry->record;
}

// Accepts a route only when every leg can be walked, and changes nothing before that is known. A
// looping route of three points takes four path searches: NPC to 0, 0 to 1, 1 to 2, and 2 back to
// 0. The cost grows with the number of points.
NpcSystem::MaybeRecord NpcSystem::set_route(std::uint32_t id, std::span<const NpcRoutePoint> points, bool loop,
                                            std::uint8_t obstacle_behavior, float speed, std::uint64_t now) {
    Impl& s = *impl_;
    NpcEntry* entry = s.entry(id);
    if (!entry || points.empty() || points.size() > kMaxRoutePoints || obstacle_behavior > 1) return std::nullopt;
    if (!finite(speed) || speed < kMinMoveSpeed || speed > kMaxMoveSpeed) return std::nullopt;
    for (const NpcRoutePoint& p : points) {
        // The yaw is checked only for points that use it, so an unset one may hold anything.
        if (!finite3(p.x, p.y, p.z) || (p.hasYaw && !finite(p.yaw)) || p.waitMs > kMaxRouteWaitMs) return std::nullopt;
    }
    NpcRecord& r = entry->record;
    const NavigationCollisionMode mode = npc_collision_mode(r);
    const auto leg = [&](const NavigationPosition& from, const NpcRoutePoint& to) {
        return s.navigation->find_path(from, {to.x, to.y, to.z}, mode, kNpcRadius, kNpcHalfHeight, kNpcStepHeight);
    };
    // Only this first leg's path is kept for walking; the other searches just prove that a way
    // exists.
    NavigationPathResult first = leg(npc_position(r), points[0]);
    if (first.status != NavigationPathStatus::found) return std::nullopt;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        if (leg({points[i].x, points[i].y, points[i].z}, points[i + 1]).status != NavigationPathStatus::found) {
            return std::nullopt;
        }
    }
    const NpcRoutePoint& last = points.back();
    if (loop && leg({last.x, last.y, last.z}, points[0]).status != NavigationPathStatus::found) return std::nullopt;

    s.remove_events(id);
    // A route puts the NPC back in mode 0, so set_move_goal refuses it until set_navigation_mode
    // selects 1 again.
    r.navigationMode = 0;
    clear_move_goal(*entry);
    entry->route.assign(points.begin(), points.end());
    r.routeIndex = 0;
    r.routeLoop = loop ? 1 : 0;
    r.routeActive = 1;
    r.obstacleBehavior = obstacle_behavior;
    entry->routeSpeed = speed;
    entry->waitUntilMs = 0;
    entry->lastStepMs = now;
    entry->path = std::move(first.waypoints);
    // Starts at the second waypoint when there is one, otherwise at the only one. The size is read
    // from the entry because first.waypoints was moved from just above.
    entry->pathCursor = entry->path.size() > 1 ? 1 : 0;
    // Remembers which set of blockers the path was planned against, so a later change can be
    // noticed by comparing revisions.
    entry->pathBlockerRevision = s.navigation->blocker_revision();
    entry->routeBlocked = 0;
    clear_npc_velocity(r);
    Impl::touch(*entry, now);
    return r;
}

// Ends the route alone: a move goal and events already queued stay, which is the difference from
// stop_movement.
NpcSystem::MaybeRecord NpcSystem::clear_route(std::uint32_t id, std::uint64_t now) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry) return std::nullopt;
    clear_route_state(*entry);
    clear_npc_velocity(entry->record);
    entry->record.routeIndex = 0;
    Impl::touch(*entry, now);
    return entry->record;
}

// Cancels route and goal together with their queued events. It leaves routeIndex where it was,
// while clear_route sets it to 0.
NpcSystem::MaybeRecord NpcSystem::stop_movement(std::uint32_t id, std::uint64_t now) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry) return std::nullopt;
    impl_->remove_events(id);
    clear_route_state(*entry);
    clear_move_goal(*entry);
    entry->lastStepMs = now;
    Impl::touch(*entry, now);
    return entry->record;
}

// Pausing drops a pending hit and the velocity, but keeps route, goal and chase so they are still
// there on resuming.
NpcSystem::MaybeRecord NpcSystem::set_paused(std::uint32_t id, bool paused, std::uint64_t now) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry) return std::nullopt;
    entry->record.paused = paused ? 1 : 0;
    if (paused) {
        entry->attackHitMs = 0;
        clear_npc_velocity(entry->record);
    }
    entry->lastStepMs = now;
    Impl::touch(*entry, now);
    return entry->record;
}

NpcSystem::MaybeRecord NpcSystem::set_obstacle_behavior(std::uint32_t id, std::uint8_t behavior, std::uint64_t now) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry || behavior > 1) return std::nullopt;
    if (entry->record.obstacleBehavior == behavior) return entry->record;
    entry->record.obstacleBehavior = behavior;
    Impl::bump(*entry, now);
    return entry->record;
}

// Mode 0 goes with routes and mode 1 with move goals, so a switch discards both along with queued
// events. Selecting the current mode returns before that and leaves a running route or goal
// intact.
NpcSystem::MaybeRecord NpcSystem::set_navigation_mode(std::uint32_t id, std::uint8_t mode, std::uint64_t now) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry || mode > 1) return std::nullopt;
    if (entry->record.navigationMode == mode) return entry->record;
    impl_->remove_events(id);
    clear_route_state(*entry);
    clear_move_goal(*entry);
    entry->record.navigationMode = mode;
    entry->lastStepMs = now;
    Impl::touch(*entry, now);
    return entry->record;
}

// Drops the planned path on a real change, since it was computed for the old mode; the route's
// points stay. The record's revision does not advance here, so a caller that wants the change
// reported must see to it.
bool NpcSystem::set_navigation_collision_mode(std::uint32_t id, std::uint8_t mode) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry || mode > 2) return false;
    if (entry->record.navigationCollisionMode != mode) clear_npc_path(*entry);
    entry->record.navigationCollisionMode = mode;
    return true;
}

// Sets a straight-line goal for an NPC in mode 1. It is refused when farther away than the
// navigation's path limit or when the world blocks the direct line; other actors are not
// considered at this point. Speed and accept radius may equal their limits.
NpcSystem::MaybeRecord NpcSystem::set_move_goal(std::uint32_t id, float x, float y, float z, float speed,
                                                float accept_radius, std::uint64_t now) {
    Impl& s = *impl_;
    NpcEntry* entry = s.entry(id);
    if (!entry || !finite3(x, y, z) || !finite(speed) || !finite(accept_radius)) return std::nullopt;
    if (speed < kMinMoveSpeed || speed > kMaxMoveSpeed) return std::nullopt;
    if (accept_radius < kMinAcceptRadius || accept_radius > kMaxAcceptRadius) return std::nullopt;
    NpcRecord& r = entry->record;
    if (r.navigationMode != 1) return std::nullopt;
    const NavigationPosition goal{x, y, z};
    const double distance = distance3(npc_position(r), goal);
    if (!std::isfinite(distance) || distance > s.navigation->settings().max_path_distance) return std::nullopt;
    if (!s.navigation->test_straight_move(npc_position(r), goal, npc_collision_mode(r), kNpcRadius, kNpcHalfHeight,
                                          kNpcStepHeight)) {
        return std::nullopt;
    }
    s.remove_events(id);
    clear_route_state(*entry);
    // Clears the old goal before the new fields are written; doing it afterwards would erase them.
    clear_move_goal(*entry);
    r.moveGoalActive = 1;
    r.goal = {x, y, z};
    r.goalSpeed = speed;
    r.goalAcceptRadius = accept_radius;
    entry->lastStepMs = now;
    Impl::touch(*entry, now);
    return r;
}

NpcActorGrid NpcSystem::build_actor_grid(std::span<const NpcPlayerPose> players,
                                         std::span<const ActorCapsule> extra) const {
    NpcActorGrid out;
    std::vector<ActorCapsule> capsules;
    build_actor_grid(players, extra, out, capsules);
    return out;
}

// Fills buffers supplied by the caller, so repeated builds can reuse their memory. Living NPCs
// come first in ascending id order, then players whose pose counts, then the extra capsules.
void NpcSystem::build_actor_grid(std::span<const NpcPlayerPose> players, std::span<const ActorCapsule> extra,
                                 NpcActorGrid& out, std::vector<ActorCapsule>& capsules) const {
    out.ids.clear();
    for (const auto& [id, entry] : impl_->entries) {
        if (entry.record.health > 0.0f) out.ids.push_back(id);
    }
    // The order ties ids to colliders: position i in ids is collider i in the grid. With two
    // living NPCs and one player, the NPCs are colliders 0 and 1 and the player is 2. Inserting
    // anything before the NPCs would make them test against the wrong collider.
    std::sort(out.ids.begin(), out.ids.end());
    capsules.clear();
    capsules.reserve(out.ids.size() + players.size() + extra.size());
    for (const std::uint32_t id : out.ids) {
        // The lookup cannot fail, as the ids were collected from the same map just above.
        const NpcRecord& r = impl_->entry(id)->record;
        capsules.push_back(npc_capsule(id, r.x, r.y, r.z, r.dimension));
    }
    for (const NpcPlayerPose& pose : players) {
        if (!npc_pose_counts(pose)) continue;
        capsules.push_back(ActorCapsule{pose.playerId, pose.x, pose.y, pose.z, pose.radius, pose.halfHeight,
                                        kColliderKindPlayer, pose.dimension});
    }
    capsules.insert(capsules.end(), extra.begin(), extra.end());
    // A rebuild starts the grid afresh; only another cell size needs the init.
    if (out.grid.cell_size() != kDefaultColliderCellSize) out.grid.init(kDefaultColliderCellSize);
    out.grid.rebuild(capsules);
}

// Answers 1 for an NPC that is unknown or dead, 2 for coordinates that are not finite and 3 for a
// target beyond the path limit; the remaining codes come from npc_test_move_step. It builds a
// fresh grid on every call, so its cost grows with the number of actors.
NpcMoveTestResult NpcSystem::test_move(std::uint32_t id, std::span<const NpcPlayerPose> players,
                                       std::span<const ActorCapsule> extra, std::uint64_t, float x, float y,
                                       float z) const {
    const NpcEntry* entry = impl_->entry(id);
    if (!entry) return {1, 0, 0};
    if (!finite3(x, y, z)) return {2, 0, 0};
    const NpcRecord& r = entry->record;
    const NavigationPosition target{x, y, z};
    if (distance3(npc_position(r), target) > impl_->navigation->settings().max_path_distance) return {3, 0, 0};
    const NpcActorGrid actors = build_actor_grid(players, extra);
    // The ids are sorted, so a binary search gives the NPC's collider index. Dead NPCs are left
    // out of the grid, which is why a known id may still be absent.
    const auto at = std::lower_bound(actors.ids.begin(), actors.ids.end(), id);
    if (at == actors.ids.end() || *at != id) return {1, 0, 0};
    const auto index = static_cast<std::uint64_t>(at - actors.ids.begin());
    return npc_test_move_step(*impl_->navigation, r, actors.grid, index, target);
}

// Distance is in script units and angle is the full width of the view cone in degrees, centred on
// the NPC's yaw. The cheap tests run first and the line of sight through the world last.
bool NpcSystem::can_see_player(std::uint32_t id, const NpcPlayerPose& pose, float distance, float angle) const {
    const NpcEntry* entry = impl_->entry(id);
    if (!entry) return false;
    const NpcRecord& r = entry->record;
    if (r.health <= 0.0f || r.dimension != pose.dimension || !npc_pose_counts(pose) || pose.fresh == 0) return false;
    if (!finite(distance) || distance <= 0.0f || distance > kMaxSightDistance) return false;
    if (!finite(angle) || angle <= 0.0f || angle > 360.0f) return false;
    const double dx = double(pose.x) - r.x, dy = double(pose.y) - r.y, dz = double(pose.z) - r.z;
    const double reach = double(distance) * kScriptUnit;
    // Compares squares to save a root. A distance of 10 reaches 1000 world units, so a player 600
    // and 800 away on two axes is exactly on the edge and still counts.
    if (dx * dx + dy * dy + dz * dz > reach * reach) return false;
    const double horizontal = std::sqrt(dx * dx + dy * dy);
    // A full circle needs no cone test, and a player straight above or below has no horizontal
    // direction, so the division is skipped.
    if (angle < 360.0f && horizontal > 1e-6) {
        const double heading = double(r.yaw) * M_PI / 180.0;
        // The cosine of the angle between the yaw and the player, compared with that of half the
        // cone. With yaw 0 and angle 90 the limit is about 0.707: a player at (200, 100) gives
        // 0.894 and is inside, one at (100, 200) gives 0.447 and is not. Cones wider than 180 work
        // too, as the limit turns negative.
        const double cosine = (std::cos(heading) * dx + std::sin(heading) * dy) / horizontal;
        if (cosine < std::cos(double(angle) / 2.0 * M_PI / 180.0)) return false;
    }
    // Looks from 65 units above the NPC's position to a point three quarters of the half height
    // above the player's, 60 units up for a half height of 80.
    return impl_->navigation->test_line_of_sight({r.x, r.y, r.z + kSightEyeHeight},
                                                 {pose.x, pose.y, pose.z + kSightTargetShare * pose.halfHeight}, 0.0f);
}

// Keeps mana between 0 and the maximum and stores the ammunition counts as given. Neither this nor
// set_combat_status advances the revision.
bool NpcSystem::set_cast_mana(std::uint32_t id, std::uint16_t arrows, std::uint16_t bolts, float mana) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry) return false;
    NpcRecord& r = entry->record;
    r.mana = mana < 0.0f ? 0.0f : std::min(mana, r.maxMana);
    r.arrows = arrows;
    r.bolts = bolts;
    return true;
}

bool NpcSystem::set_combat_status(std::uint32_t id, std::string_view text, std::uint8_t value) {
    NpcEntry* entry = impl_->entry(id);
    if (!entry) return false;
    entry->record.combatState = std::string(text);
    entry->record.combatStateValue = value;
    return true;
}

// Refreshes NPCs whose equipment was touched by an item stats change and returns their new records
// in id order. Returns nothing when the change failed or no registry is set.
std::vector<NpcRecord> NpcSystem::apply_item_stats(const ItemStats::Result& result, std::uint64_t now) {
    std::vector<NpcRecord> changed;
    const ItemTypeRegistry* registry = impl_->registry;
    if (registry == nullptr || !result.ok) return changed;
    // An item belongs to this change when its own revision equals the one the result carries.
    const auto changed_at_revision = [&](std::string_view code) {
        const ItemTypeEntry* item = registry->find_by_code(code);
        return item != nullptr && item->revision == result.revision;
    };
    for (auto& [id, entry] : impl_->entries) {
        const NpcRecord& r = entry.record;
        bool wears = !r.armor.empty() && changed_at_revision(r.armor);
        // An upgrade piece can change the bonuses even when the armor itself did not, so each slot
        // is checked as well.
        for (const std::uint8_t slot : r.armorUpgradeSlots) {
            const ArmorUpgradeRow* piece = find_armor_upgrade(slot);
            wears = wears || (piece != nullptr && changed_at_revision(piece->key));
        }
        // Wearing a changed item is not enough: resolve_equipment must also find a different
        // bonus, so edits to other stats of the item produce no update.
        if (!wears || !impl_->resolve_equipment(entry)) continue;
        ++impl_->changeCounter;
        Impl::touch(entry, now);
        changed.push_back(entry.record);
    }
    std::sort(changed.begin(), changed.end(), [](const NpcRecord& a, const NpcRecord& b) { return a.id < b.id; });
    return changed;
}

}  // namespace QELMP::Server
