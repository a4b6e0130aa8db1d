/*
 * Keeps one ranged record for each actor and a map of live projectiles, and turns weapon input,
 * poses and passing time into packets that are returned, not sent. Weapon input ends in
 * set_weapon_state or clear_ranged_weapon, which change the record and stop its timer, after which
 * a packet is built from the record. The main loop calls update, which runs due draw timers before
 * it moves projectiles, then marks its results with the actor's dimension. Hits pile up in shared
 * state during that step and last only until the next update, so take_hits belongs between two
 * updates. Records are found or created through Impl::ensure, and changes to poses are noted so
 * that readers can compare revisions.
 */
#include "world/ranged/RangedReplication.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "world/ranged/RangedReplicationImpl.h"

namespace QELMP::Server {

namespace {

// In weapon input, this kind with no item and nothing equipped counts as empty-handed, the same as
// kind 0.
constexpr std::uint8_t kEquipmentKindSpell = 9;

// Upper bound for a single protection value; a pose with one value above it is dropped whole.
constexpr float kMaxProtection = 1000000.0f;
constexpr std::uint64_t kProjectileFlags = 192;

bool is_ranged_mode(std::uint8_t mode) { return mode == kRangedModeBow || mode == kRangedModeCrossbow; }

// Decides flag 0x04. States 5 and 7 have a duration in draw_state_duration but do not count as
// aiming.
bool aiming(std::uint8_t draw_state) {
    return draw_state == 3 || draw_state == 4 || draw_state == 6 || draw_state == 8 || draw_state == 9;
}

// NaN has to be caught here, because comparisons with it are false and std::clamp would hand it on
// unchanged.
bool finite_all(std::initializer_list<float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Tells whether there is anything to clear. Arrow and bolt counts do not matter, and a record
// fresh from clear_ranged_weapon gives false, so repeated empty-handed input sends no second
// packet.
bool has_weapon_state(const RangedActor& actor) {
    return is_ranged_mode(actor.weapon_mode) || actor.weapon_item != 0 || actor.weapon_flags != 0 ||
           actor.draw_id != 0 || actor.loaded != 0 ||
           (actor.draw_state != DrawState::kNone && actor.draw_state != DrawState::kPutAway);
}

// The draw state a (re)drawn or holstered weapon takes; a holstered bow loses its load.
void settle_drawn_state(RangedActor& actor, bool drawn) {
    if (drawn) {
        // A crossbow keeps its bolt while holstered, so drawing it again goes straight to kLoaded;
        // an unloaded one, or a bow, comes out as kDrawn.
        actor.draw_state = actor.weapon_mode == kRangedModeCrossbow && actor.loaded != 0 ? DrawState::kLoaded
                                                                                         : DrawState::kDrawn;
    } else {
        actor.draw_state = DrawState::kReady;
        if (actor.weapon_mode == kRangedModeBow) actor.loaded = 0;
    }
}

std::uint32_t duration_between(std::uint64_t start, std::uint64_t end) {
    // An end of 0 means no timer, and the unsigned subtraction would wrap. Start 5000 with end 0
    // gives 0, start 5000 with end 5260 gives 260.
    if (end <= start) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(end - start, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// ---- Shared builders ----

std::uint8_t RangedActor::talent() const {
    if (weapon_mode == kRangedModeBow) return pose.bow_talent;
    if (weapon_mode == kRangedModeCrossbow) return pose.crossbow_talent;
    return 0;
}

// The two counts are stored apart, so changing weapons loses neither; with no ranged weapon held,
// packets report 0.
std::uint16_t RangedActor::ammo_count() const {
    if (weapon_mode == kRangedModeBow) return arrows;
    if (weapon_mode == kRangedModeCrossbow) return bolts;
    return 0;
}

std::uint16_t ranged_state_flags(const RangedActor& actor) {
    // A drawn, loaded crossbow in state kLoaded without a target gives 0x80 + 0x01 + 0x02 + 0x08 =
    // 0x8B.
    std::uint16_t flags = 0x80;
    if (is_ranged_mode(actor.weapon_mode)) flags |= 0x01;
    if (actor.drawn()) flags |= 0x02;
    if (aiming(actor.draw_state)) flags |= 0x04;
    if (actor.loaded != 0) flags |= 0x08;
    if (actor.aim_target != 0) flags |= 0x20;
    return flags;
}

std::uint64_t draw_state_duration(std::uint8_t kind, std::uint8_t mode, std::uint8_t talent) {
    // Signed, so that a high talent takes the difference below zero, where the floor catches it,
    // instead of wrapping to a huge duration.
    const std::int64_t t = talent;
    switch (kind) {
        case 3: return 140;
        // Talents 0, 1 and 2 give 420, 340 and 260 ms; the floor of 220 first applies at 3, where
        // the formula would give 180.
        case 5: return static_cast<std::uint64_t>(std::max<std::int64_t>(420 - 80 * t, 220));
        case 7: return static_cast<std::uint64_t>(std::max<std::int64_t>(320 - 60 * t, 180));
        case DrawState::kFire:
        case DrawState::kFireAnyStrength:
        // Any mode other than crossbow takes the shorter time, including no weapon at all.
        case DrawState::kRecovery: return mode == kRangedModeCrossbow ? 360 : 260;
        case DrawState::kReloadStart:
        // Talents 0, 1 and 2 give 1050, 870 and 690 ms, all above the floor of 650.
        case DrawState::kReloading: return static_cast<std::uint64_t>(std::max<std::int64_t>(1050 - 180 * t, 650));
        default: return 0;
    }
}

// Copies the record without changing it, so callers must finish their changes first. Status and
// reason come from the caller, as the record stores neither.
Net::RangedActorStatePacket ranged_actor_state(const RangedActor& a, std::uint64_t now_ms, std::uint8_t status,
                                               std::uint8_t reason) {
    Net::RangedActorStatePacket p;
    p.set(Net::RangedActorStatePacket::actor_id, a.actor_id);
    p.set(Net::RangedActorStatePacket::draw_id, a.draw_id);
    p.set(Net::RangedActorStatePacket::shot_id, a.last_shot_id);
    p.set(Net::RangedActorStatePacket::server_time_ms, now_ms);
    p.set(Net::RangedActorStatePacket::state_start_ms, a.state_start_ms);
    // Sent as a length, 0 when no timer runs, while the weapon packet carries the absolute end
    // time.
    p.set(Net::RangedActorStatePacket::state_duration_ms, duration_between(a.state_start_ms, a.state_end_ms));
    p.set(Net::RangedActorStatePacket::weapon_mode, a.weapon_mode);
    p.set(Net::RangedActorStatePacket::draw_state, a.draw_state);
    p.set(Net::RangedActorStatePacket::status, status);
    p.set(Net::RangedActorStatePacket::reason, reason);
    p.set(Net::RangedActorStatePacket::talent_level, a.talent());
    p.set(Net::RangedActorStatePacket::flags, ranged_state_flags(a));
    p.set(Net::RangedActorStatePacket::weapon_item_id, a.weapon_item);
    p.set(Net::RangedActorStatePacket::ammunition_item_id, a.ammo_item);
    p.set(Net::RangedActorStatePacket::aim_target_id, a.aim_target);
    p.set(Net::RangedActorStatePacket::ammunition_count, a.ammo_count());
    p.set(Net::RangedActorStatePacket::origin, a.aim_origin);
    p.set(Net::RangedActorStatePacket::direction, a.aim_direction);
    p.set(Net::RangedActorStatePacket::draw_strength, a.draw_strength);
    return p;
}

// Needs no open draw and has no status, so it can describe an actor that holds nothing. It also
// carries the earliest time of the next shot, which the actor state packet leaves out.
Net::RangedWeaponStatePacket ranged_weapon_state(const RangedActor& a, std::uint64_t now_ms) {
    Net::RangedWeaponStatePacket p;
    p.set(Net::RangedWeaponStatePacket::actor_id, a.actor_id);
    p.set(Net::RangedWeaponStatePacket::draw_id, a.draw_id);
    p.set(Net::RangedWeaponStatePacket::shot_id, a.last_shot_id);
    p.set(Net::RangedWeaponStatePacket::server_time_ms, now_ms);
    p.set(Net::RangedWeaponStatePacket::state_start_ms, a.state_start_ms);
    p.set(Net::RangedWeaponStatePacket::state_end_ms, a.state_end_ms);
    p.set(Net::RangedWeaponStatePacket::next_shot_ms, a.earliest_next_shot_ms);
    p.set(Net::RangedWeaponStatePacket::weapon_mode, a.weapon_mode);
    p.set(Net::RangedWeaponStatePacket::draw_state, a.draw_state);
    p.set(Net::RangedWeaponStatePacket::talent_level, a.talent());
    p.set(Net::RangedWeaponStatePacket::flags, ranged_state_flags(a));
    p.set(Net::RangedWeaponStatePacket::ammunition_count, a.ammo_count());
    p.set(Net::RangedWeaponStatePacket::weapon_item_id, a.weapon_item);
    p.set(Net::RangedWeaponStatePacket::ammunition_item_id, a.ammo_item);
    p.set(Net::RangedWeaponStatePacket::origin, a.aim_origin);
    p.set(Net::RangedWeaponStatePacket::direction, a.aim_direction);
    p.set(Net::RangedWeaponStatePacket::draw_strength, a.draw_strength);
    return p;
}

Net::RangedProjectilePacket ranged_projectile_packet(const RangedProjectile& r, std::uint64_t now_ms) {
    Net::RangedProjectilePacket p;
    p.set(Net::RangedProjectilePacket::projectile_id, r.projectile_id);
    p.set(Net::RangedProjectilePacket::owner_id, r.owner_id);
    p.set(Net::RangedProjectilePacket::draw_id, r.draw_id);
    p.set(Net::RangedProjectilePacket::shot_id, r.shot_id);
    p.set(Net::RangedProjectilePacket::server_time_ms, now_ms);
    p.set(Net::RangedProjectilePacket::weapon_mode, r.mode);
    p.set(Net::RangedProjectilePacket::talent_level, r.talent);
    // The value 192 fits the 16-bit field, so the narrowing from the 64-bit constant loses
    // nothing.
    p.set(Net::RangedProjectilePacket::flags, static_cast<std::uint16_t>(kProjectileFlags));
    p.set(Net::RangedProjectilePacket::weapon_item_id, r.weapon_item);
    p.set(Net::RangedProjectilePacket::ammunition_item_id, r.ammo_item);
    p.set(Net::RangedProjectilePacket::position, r.position);
    p.set(Net::RangedProjectilePacket::velocity, r.velocity);
    p.set(Net::RangedProjectilePacket::gravity, r.gravity);
    p.set(Net::RangedProjectilePacket::radius, r.radius);
    // The check prevents unsigned wrap once the projectile has expired. Expiry 12500 at time 12000
    // leaves 500 ms, sent as 0.5 seconds; at time 13000 it sends 0.
    const std::uint64_t left = r.expiry_ms > now_ms ? r.expiry_ms - now_ms : 0;
    p.set(Net::RangedProjectilePacket::expires_in_s, static_cast<float>(left) / 1000.0f);
    p.set(Net::RangedProjectilePacket::damage, r.damage);
    p.set(Net::RangedProjectilePacket::seed, r.seed);
    return p;
}

Net::RangedProjectileRemovePacket ranged_remove_packet(std::uint32_t projectile_id, std::uint64_t now_ms,
                                                       std::uint8_t reason) {
    Net::RangedProjectileRemovePacket p;
    p.set(Net::RangedProjectileRemovePacket::projectile_id, projectile_id);
    p.set(Net::RangedProjectileRemovePacket::server_time_ms, now_ms);
    p.set(Net::RangedProjectileRemovePacket::reason, reason);
    return p;
}

// The other id, channel and dimension keep their defaults, so a result is reliable and not bound
// to a dimension until update or a caller sets one.
RangedResult ranged_result(std::uint8_t audience, std::uint32_t actor_id, RangedPacket packet) {
    RangedResult result;
    result.audience = audience;
    result.actor_id = actor_id;
    result.packet = std::move(packet);
    return result;
}

// Ammunition counts, input sequences, the last shot id and the earliest next shot time stay as
// they are, so putting a weapon away neither costs ammunition nor shortens the wait for the next
// shot.
void clear_ranged_weapon(RangedActor& a, std::uint64_t now_ms) {
    a.weapon_mode = kRangedModeNone;
    a.weapon_item = 0;
    a.ammo_item = 0;
    a.weapon_flags = 0;
    a.draw_id = 0;
    a.draw_state = DrawState::kPutAway;
    a.state_start_ms = now_ms;
    // Stops a running timer, so an interrupted reload cannot complete after the weapon is gone.
    a.state_end_ms = 0;
    a.loaded = 0;
    a.draw_strength = 0.0f;
    a.aim_target = 0;
}

// ---- Impl ----

RangedActor& RangedReplication::Impl::ensure(std::uint32_t actor_id, std::uint64_t now_ms) {
    // An existing record comes back untouched; now_ms matters only when one is created.
    if (RangedActor* found = find(actor_id)) return *found;
    RangedActor& actor = actors.try_emplace(actor_id).first->second;
    // The index points at the element inside the actors map, so the two entries must be removed
    // together, as remove_actor does.
    actor_index.set(actor_id, &actor);
    actor.actor_id = actor_id;
    actor.created_ms = now_ms;
    changed_record(actor);
    // Granted once per record: an existing actor is not refilled, but one that is removed and
    // created again gets the full amount.
    if (config.grantDevelopmentAmmo) {
        actor.arrows = config.developmentArrowCount;
        actor.bolts = config.developmentBoltCount;
    }
    return actor;
}

std::uint32_t RangedReplication::Impl::take_projectile_id() {
    // Id 0 is never handed out: after 4294967295 the counter wraps to 0, and the next call starts
    // again at 1.
    if (next_projectile_id == 0) next_projectile_id = 1;
    return next_projectile_id++;
}

// Works by owner id alone and needs no actor record, so projectiles are also ended for an owner
// whose record is missing.
void RangedReplication::Impl::remove_projectiles_of(std::uint32_t owner_id, std::uint64_t now_ms, RangedResults& out) {
    for (auto it = projectiles.begin(); it != projectiles.end();) {
        if (it->second.owner_id != owner_id) {
            ++it;
            continue;
        }
        // The packet takes its id from the iterator, so it has to be built before the erase below
        // invalidates it.
        out.push_back(ranged_result(kRangedAudienceActorAndViewers, owner_id,
                                    ranged_remove_packet(it->first, now_ms, kRangedRemoveOwnerRemoved)));
        it = projectiles.erase(it);
    }
}

// ---- Object ----

RangedReplication::RangedReplication() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl type to destroy it, and the public
// header only declares it.
RangedReplication::~RangedReplication() = default;

// Replaces the whole Impl: actors, projectiles, item types and line-of-sight test all go, so the
// two setters must be called after init, and references to older records must not be kept.
void RangedReplication::init(RangedConfig config) {
    *impl_ = Impl{};
    impl_->config = std::move(config);
}

// Only the pointer is stored, so the registry must outlive its use here.
void RangedReplication::set_item_types(const ItemTypeRegistry* registry) { impl_->registry = registry; }
void RangedReplication::set_ranged_line_of_sight_test(LineOfSightTest test) { impl_->line_of_sight = std::move(test); }
bool RangedReplication::enabled() const { return impl_->config.enabled; }
const RangedConfig& RangedReplication::config() const { return impl_->config; }
std::size_t RangedReplication::projectile_count() const { return impl_->projectiles.size(); }

// The caller may change anything in the record.
RangedActor& RangedReplication::ensure_actor(std::uint32_t actor_id, std::uint64_t now_ms) {
    RangedActor& actor = impl_->ensure(actor_id, now_ms);
    // An existing record is not marked by ensure, so it is marked here. The revision is taken
    // before the caller writes; a reference kept and written to later brings no new one.
    impl_->changed_record(actor);
    return actor;
}

void RangedReplication::add_actor(std::uint32_t actor_id, std::uint64_t now_ms) {
    if (actor_id != 0) impl_->ensure(actor_id, now_ms);
}

RangedResults RangedReplication::remove_actor(std::uint32_t actor_id, std::uint64_t now_ms) {
    RangedResults results;
    impl_->remove_projectiles_of(actor_id, now_ms, results);
    // An unknown actor erases nothing and is not noted as changed. For a removed one the id is
    // noted, and actor_revision then answers 0.
    if (impl_->actors.erase(actor_id) != 0) {
        impl_->actor_index.erase(actor_id);
        impl_->changed.note(actor_id);
    }
    return results;
}

RangedResults RangedReplication::change_dimension(std::uint32_t actor_id, std::uint32_t new_dimension,
                                                  std::uint64_t now_ms) {
    RangedResults results;
    impl_->remove_projectiles_of(actor_id, now_ms, results);
    if (RangedActor* found = impl_->find(actor_id)) {
        // The changes are made on a copy that is written back at the end, because the reset packet
        // must still show the old draw id, aim and strength.
        RangedActor copy = *found;
        if (copy.draw_id != 0) {
            copy.draw_state = DrawState::kReset;
            results.push_back(ranged_result(kRangedAudienceActorAndViewers, actor_id,
                                            ranged_actor_state(copy, now_ms, kRangedStatusAccepted, 0)));
        }
        copy.pose.dimension = new_dimension;
        // The previous pose was taken in the old dimension, so it no longer counts.
        copy.previous_valid = false;
        // Set on the copy, since writing it back would overwrite a revision given to the stored
        // record.
        copy.revision = next_record_revision();
        impl_->changed.note(actor_id);
        copy.draw_id = 0;
        // Weapon and ammunition are kept. A timer still running is not stopped here; when it is
        // due, run_draw_timer finds kNone and drops it without a packet.
        copy.draw_state = DrawState::kNone;
        copy.draw_strength = 0.0f;
        copy.aim_target = 0;
        *found = copy;
    }
    // Hits by this actor that still wait for take_hits belong to the old dimension and are
    // dropped, whether or not it has a record.
    std::erase_if(impl_->hits, [actor_id](const MonsterProjectileHit& hit) { return hit.attacker_id == actor_id; });
    return results;
}

bool RangedReplication::has_actor(std::uint32_t actor_id) const { return impl_->find(actor_id) != nullptr; }
std::size_t RangedReplication::actor_count() const { return impl_->actors.size(); }

const RangedActor* RangedReplication::find_actor(std::uint32_t actor_id) const { return impl_->find(actor_id); }

void RangedReplication::update_actor_pose(const RangedActorPose& pose) {
    // The checks come before ensure, so a rejected pose neither creates a record nor alters one.
    if (pose.actor_id == 0 ||
        !finite_all({pose.x, pose.y, pose.z, pose.health, pose.max_health, pose.dexterity, pose.point_protection})) {
        return;
    }
    for (const float protection : pose.protections) {
        // A negative entry rejects the whole pose, whereas a negative point_protection is raised
        // to 0 further down.
        if (!std::isfinite(protection) || protection < 0.0f || protection > kMaxProtection) return;
    }
    RangedActor& actor = impl_->ensure(pose.actor_id, pose.time_ms);
    // A late pose still becomes the current one but does not shift the previous one. After poses
    // at 100 and 150, one at 120 leaves 100 as previous and makes 120 current. Equal times count
    // as newer.
    const bool newer = actor.pose_valid && pose.time_ms >= actor.pose.time_ms;
    if (newer) {
        actor.previous_pose = actor.pose;
        actor.previous_valid = true;
    }
    actor.pose = pose;
    // Must come before the health clamp, which uses it as its upper bound. Health 50 with maximum
    // 0 ends as 1 of 1.
    actor.pose.max_health = std::max(pose.max_health, 1.0f);
    actor.pose.health = std::clamp(pose.health, 0.0f, actor.pose.max_health);
    actor.pose.dexterity = std::max(pose.dexterity, 0.0f);
    actor.pose.point_protection = std::max(pose.point_protection, 0.0f);
    // Index 2 is point protection; the separate field wins, so the two cannot disagree.
    actor.pose.protections[2] = actor.pose.point_protection;
    actor.pose_valid = true;
    impl_->changed_record(actor);
}

bool RangedReplication::take_changed_actors(std::vector<std::uint32_t>& out) { return impl_->changed.take(out); }

std::uint64_t RangedReplication::actor_revision(std::uint32_t actor_id) const {
    const RangedActor* actor = find_actor(actor_id);
    return actor == nullptr ? 0 : actor->revision;
}

bool RangedReplication::set_ammo(std::uint32_t actor_id, std::uint8_t mode, std::uint16_t count) {
    if (actor_id == 0 || !is_ranged_mode(mode)) return false;
    // The call brings no clock, so a record created here has creation time 0.
    RangedActor& actor = impl_->ensure(actor_id, 0);
    (mode == kRangedModeBow ? actor.arrows : actor.bolts) = count;
    // Unloads only the weapon that uses this ammunition: setting arrows to 0 while a crossbow is
    // held leaves its bolt in place.
    if (count == 0 && actor.weapon_mode == mode) actor.loaded = 0;
    return true;
}

std::optional<std::uint16_t> RangedReplication::ammo(std::uint32_t actor_id, std::uint8_t mode) const {
    const RangedActor* actor = find_actor(actor_id);
    // No value means no record or no ranged mode, which differs from a count of 0.
    if (actor == nullptr || !is_ranged_mode(mode)) return std::nullopt;
    return mode == kRangedModeBow ? actor->arrows : actor->bolts;
}

// ---- Weapons ----

RangedResults RangedReplication::set_weapon_state(std::uint32_t actor_id, std::uint8_t mode, std::uint32_t weapon_item,
                                                  bool drawn, std::uint64_t now_ms) {
    // An empty result means either that the arguments were refused or that nothing changed;
    // handle_weapon_input answers both with the current state.
    if (actor_id == 0 || weapon_item == 0 || !is_ranged_mode(mode)) return {};
    RangedActor& a = impl_->ensure(actor_id, now_ms);
    // Both comparisons must be made before the fields below are overwritten.
    const bool was_drawn = a.drawn();
    const bool changed = a.weapon_mode != mode || a.weapon_item != weapon_item;
    a.weapon_mode = mode;
    a.weapon_item = weapon_item;
    a.ammo_item = mode == kRangedModeCrossbow ? kBoltItemId : kArrowItemId;
    a.weapon_flags = drawn ? kRangedWeaponEquippedAndDrawn : kRangedWeaponEquipped;
    if (changed) {
        // The load belonged to the former weapon, so a newly taken crossbow has to be reloaded.
        a.loaded = 0;
        settle_drawn_state(a, drawn);
    } else if (drawn == was_drawn) {
        // A repeat of the same weapon and stance leaves a draw or reload in progress alone; going
        // on would stop its timer. Only a record with no state yet, or one put away, gets a
        // starting state.
        if (a.draw_state != DrawState::kNone && a.draw_state != DrawState::kPutAway) return {};
        a.draw_state = drawn ? DrawState::kDrawn : DrawState::kReady;
    } else {
        settle_drawn_state(a, drawn);
    }
    a.state_start_ms = now_ms;
    // The new stance ends any timer. Holstering a crossbow in mid-reload stops the reload, and
    // drawing it again gives kDrawn, not kLoaded.
    a.state_end_ms = 0;
    RangedResults results;
    results.push_back(ranged_result(kRangedAudienceActorAndViewers, actor_id, ranged_weapon_state(a, now_ms)));
    return results;
}

RangedResults RangedReplication::handle_weapon_input(std::uint32_t actor_id, const Net::EquipmentStatePacket& packet,
                                                     std::uint64_t now_ms) {
    RangedActor& a = impl_->ensure(actor_id, now_ms);
    const std::uint32_t sequence = packet.get(Net::EquipmentStatePacket::sequence);
    const std::uint16_t flags = packet.get(Net::EquipmentStatePacket::flags);
    // Sequences must rise strictly, so duplicates and late packets are dropped, and 0 is never
    // accepted as the record starts at 0. Flags from 8 up have bits beyond the three in use.
    if (sequence <= a.equipment_sequence || flags >= 8) return {};
    // Taken before the content is judged, so a packet that changes nothing still uses up its
    // sequence.
    a.equipment_sequence = sequence;
    const std::uint8_t weapon_kind = packet.get(Net::EquipmentStatePacket::weapon_kind);
    const std::uint8_t equipped_kind = packet.get(Net::EquipmentStatePacket::equipped_kind);
    const std::uint32_t item = packet.get(Net::EquipmentStatePacket::item_id);
    RangedResults results;
    // Flags below 4 mean the equipped bit is clear; together with no item and no ranged kind this
    // is empty-handed.
    if (flags < 4 && item == 0 && equipped_kind == 0 && (weapon_kind == 0 || weapon_kind == kEquipmentKindSpell)) {
        if (!has_weapon_state(a)) return results;
        clear_ranged_weapon(a, now_ms);
        results.push_back(ranged_result(kRangedAudienceActorAndViewers, actor_id, ranged_weapon_state(a, now_ms)));
        return results;
    }
    // The weapon in hand goes first; the equipped kind serves only when the first is not ranged,
    // and then the weapon counts as holstered. Weapon kind 0 with equipped kind 7 gives a bow that
    // is not drawn, whatever the drawn bit says.
    const std::uint8_t mode =
        is_ranged_mode(weapon_kind) ? weapon_kind : (is_ranged_mode(equipped_kind) ? equipped_kind : kRangedModeNone);
    if (mode == kRangedModeNone) return results;
    const bool drawn = is_ranged_mode(weapon_kind) && (flags & kRangedWeaponDrawn) != 0;
    results = set_weapon_state(actor_id, mode, item, drawn, now_ms);
    // Input that changed nothing is still answered with the state as it stands, which also covers
    // a ranged kind sent without an item.
    if (results.empty()) {
        results.push_back(ranged_result(kRangedAudienceActorAndViewers, actor_id,
                                        ranged_weapon_state(impl_->ensure(actor_id, now_ms), now_ms)));
    }
    return results;
}

RangedResults RangedReplication::handle_weapon_mode(std::uint32_t actor_id, std::uint8_t mode,
                                                    std::uint32_t weapon_item, std::uint64_t now_ms) {
    if (actor_id == 0) return {};
    RangedActor& a = impl_->ensure(actor_id, now_ms);
    if (mode != 0 || weapon_item != 0) {
        // The stance carries over only for the very same weapon; a different one starts holstered.
        // A mode without an item, or the reverse, is refused by set_weapon_state.
        const bool drawn = mode == a.weapon_mode && weapon_item == a.weapon_item && a.drawn();
        return set_weapon_state(actor_id, mode, weapon_item, drawn, now_ms);
    }
    // Sends a packet even when nothing was held, unlike the empty-handed case of
    // handle_weapon_input.
    clear_ranged_weapon(a, now_ms);
    RangedResults results;
    results.push_back(ranged_result(kRangedAudienceActorAndViewers, actor_id, ranged_weapon_state(a, now_ms)));
    return results;
}

// ---- Builders ----

std::optional<Net::RangedActorStatePacket> RangedReplication::build_actor_state_packet(std::uint32_t actor_id,
                                                                                       std::uint64_t now_ms) const {
    const RangedActor* actor = find_actor(actor_id);
    // Draw id 0 means no open draw, so there is nothing to report even if a weapon is held.
    if (actor == nullptr || actor->draw_id == 0 || !is_ranged_mode(actor->weapon_mode)) return std::nullopt;
    return ranged_actor_state(*actor, now_ms, kRangedStatusAccepted, 0);
}

std::optional<Net::RangedWeaponStatePacket> RangedReplication::build_weapon_state_packet(std::uint32_t actor_id,
                                                                                         std::uint64_t now_ms) const {
    const RangedActor* actor = find_actor(actor_id);
    if (actor == nullptr) return std::nullopt;
    return ranged_weapon_state(*actor, now_ms);
}

std::vector<Net::RangedProjectilePacket> RangedReplication::build_projectile_snapshot(std::uint32_t owner_id,
                                                                                      std::uint64_t now_ms) const {
    std::vector<Net::RangedProjectilePacket> packets;
    for (const auto& [id, projectile] : impl_->projectiles) {
        // Leaves out those past their expiry that are still in the map, so the remaining time sent
        // is above 0.
        if (projectile.owner_id == owner_id && now_ms < projectile.expiry_ms) {
            packets.push_back(ranged_projectile_packet(projectile, now_ms));
        }
    }
    return packets;
}

// ---- Step ----

namespace {

// A timer that ran out: recovery and reset end drawn again, a reload with bolts ends loaded.
void run_draw_timer(RangedActor& a, std::uint64_t now_ms, RangedResults& out) {
    // A timer is due in the very millisecond it ends: an end of 5260 runs at 5260, not at 5259.
    if (a.state_end_ms == 0 || a.state_end_ms > now_ms) return;
    if (a.draw_state == DrawState::kRecovery || a.draw_state == DrawState::kReset) {
        a.draw_state = DrawState::kDrawn;
        a.draw_strength = 0.0f;
    } else if (a.draw_state == DrawState::kReloading && a.weapon_mode == kRangedModeCrossbow && a.bolts > 0) {
        a.draw_state = DrawState::kLoaded;
        // The bolt count is only tested, not lowered, when the reload completes.
        a.loaded = 1;
    } else {
        // Other states stay as they are and send nothing, including a reload with no bolts left;
        // clearing the end keeps the timer from being handled again.
        a.state_end_ms = 0;
        return;
    }
    a.state_start_ms = now_ms;
    a.state_end_ms = 0;
    out.push_back(ranged_result(kRangedAudienceActorAndViewers, a.actor_id,
                                ranged_actor_state(a, now_ms, kRangedStatusCompleted, 0)));
}

void run_draw_timers(RangedReplication::Impl& s, std::uint64_t now_ms, RangedResults& out) {
    // Rebuilt from scratch on each pass. Since update skips the timers until this time, code that
    // starts a timer must report it, or it would be noticed late or not at all.
    s.next_timer_ms = std::numeric_limits<std::uint64_t>::max();
    for (auto& [id, actor] : s.actors) {
        run_draw_timer(actor, now_ms, out);
        // Read after the timer has run, because running it may have cleared the end time.
        s.note_timer(actor.state_end_ms);
    }
}

}  // namespace

RangedResults RangedReplication::update(std::uint64_t now_ms, const ActorCapsule* capsules, std::size_t count) {
    Impl& s = *impl_;
    // Comes before the enabled check, so hits nobody took are lost even while the system is
    // disabled.
    s.hits.clear();
    RangedResults results;
    if (!s.config.enabled) return results;
    if (now_ms >= s.next_timer_ms) run_draw_timers(s, now_ms, results);
    // Targets are gathered only when something is in flight, which spares the work on idle passes.
    if (!s.projectiles.empty()) {
        s.collect_targets(capsules, count, true);
        s.step_projectiles(now_ms, results);
    }
    s.last_update_ms = now_ms;
    for (RangedResult& result : results) {
        // Looked up after the step, so it is the actor's present dimension. Without a record the
        // field stays unset and the result is not limited to one.
        if (const RangedActor* actor = find_actor(result.actor_id)) result.dimension = actor->pose.dimension;
    }
    return results;
}

// Leaves an empty list behind, so a second call before the next update gives nothing and no hit is
// handed out twice.
std::vector<MonsterProjectileHit> RangedReplication::take_hits() { return std::exchange(impl_->hits, {}); }

}  // namespace QELMP::Server
