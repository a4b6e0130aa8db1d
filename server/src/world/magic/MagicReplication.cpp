/*
 * Holds the server-side magic state of actors (mana, circle, known spells, equipped spell, current
 * cast, last pose) together with live projectiles and pending hits, and turns that state into
 * packets. Calls that change an actor mostly go through ensure_actor, which creates the record on
 * first use, while queries look it up and report its absence as an empty, false or zero result.
 * Nothing is sent from here: methods return results tagged with an audience, or note actor ids in
 * change lists that the caller collects through the take_ methods. Records live in a map with a
 * pointer index beside it, and both must change together. Spell definitions start from the
 * catalogue and are then overlaid with item stats from an optional registry.
 */
#include "world/magic/MagicReplication.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "protocol/items/ItemTypeRegistry.h"
#include "world/magic/MagicReplicationImpl.h"

namespace QELMP::Server {

namespace {

constexpr float kMaxManaValue = 1000000.0f;
constexpr std::uint8_t kHighestCircle = 6;
constexpr std::uint16_t kStateSyncFlags = 0x40;
constexpr std::uint8_t kRemovedWithOwner = 4;

// Item stat numbers of a rune's profile.
constexpr std::size_t kStatRequiredCircle = 31;
constexpr std::size_t kStatManaCost = 36;
constexpr std::size_t kStatCastDamage = 37;
constexpr std::size_t kStatCastRange = 38;
constexpr std::size_t kStatCastDuration = 39;
constexpr double kUnitsPerScriptUnit = 100.0;

// Applied before clamping because std::clamp lets NaN through: both of its comparisons are false
// for NaN, so the value would come back unchanged.
float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0f; }

// Sticks at the largest 64-bit value instead of wrapping, so an end time computed from a very late
// start cannot turn into a small number that looks long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// ---- Shared helpers ----

void reset_cast(MagicActor& actor) {
    // Puts the cast fields back to idle. The level returns to 1 rather than 0, the same value
    // shown_level gives an actor without a cast or an equipped spell. Target, charge and the phase
    // start and end times are left as they were.
    actor.active_cast_id = 0;
    actor.cast_spell = 0;
    actor.cast_level = 1;
    actor.quick = 0;
    actor.cast_start_ms = 0;
    actor.phase = CastPhase::kNone;
}

// A cast in progress wins over the equipped spell, because the equipped level may change while the
// cast keeps the level stored with it. With neither, the level is 1.
std::uint8_t shown_level(const MagicActor& actor) {
    if (actor.cast_spell != 0) return actor.cast_level;
    if (actor.has_equip) return actor.equip.get(Net::SpellEquipPacket::level);
    return 1;
}

// Bit 0x40 is present in every result; the other two depend on the record. An actor with a target
// and a quick cast gives 0x40 + 0x04 + 0x80 = 0xC4.
std::uint16_t cast_state_flags(const MagicActor& actor) {
    std::uint16_t flags = 0x40;
    if (actor.target_id != 0) flags |= 0x04;
    if (actor.quick != 0) flags |= 0x80;
    return flags;
}

// Phase, status, reason and target kind come from the caller, not the record, so one record can be
// reported as accepted or as cancelled. Everything else is read from the actor at the time of the
// call, so the packet must be built before the cast fields are cleared.
Net::SpellCastStatePacket cast_state_from_record(const MagicActor& actor, std::uint64_t now_ms, std::uint8_t phase,
                                                 std::uint8_t status, std::uint8_t reason, std::uint8_t target_kind) {
    Net::SpellCastStatePacket p;
    p.set(Net::SpellCastStatePacket::actor_id, actor.actor_id);
    p.set(Net::SpellCastStatePacket::cast_id, actor.active_cast_id);
    p.set(Net::SpellCastStatePacket::server_time_ms, now_ms);
    p.set(Net::SpellCastStatePacket::phase_start_ms, actor.phase_start_ms);
    // The times are unsigned, so an end at or before the start is turned into 0 here; a plain
    // subtraction would wrap to a huge span. A start of 5000 and an end of 5800 give 800.
    const std::uint64_t span = actor.phase_end_ms > actor.phase_start_ms ? actor.phase_end_ms - actor.phase_start_ms
                                                                         : 0;
    // The packet field has 32 bits, so a longer span is capped rather than cut to its low bits.
    p.set(Net::SpellCastStatePacket::phase_duration_ms,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(span, 0xFFFFFFFFu)));
    p.set(Net::SpellCastStatePacket::spell_id, actor.cast_spell);
    p.set(Net::SpellCastStatePacket::phase, phase);
    p.set(Net::SpellCastStatePacket::status, status);
    p.set(Net::SpellCastStatePacket::reason, reason);
    p.set(Net::SpellCastStatePacket::target_kind, target_kind);
    p.set(Net::SpellCastStatePacket::level, shown_level(actor));
    p.set(Net::SpellCastStatePacket::flags, cast_state_flags(actor));
    p.set(Net::SpellCastStatePacket::target_actor_id, actor.target_id);
    p.set(Net::SpellCastStatePacket::mana, actor.mana);
    p.set(Net::SpellCastStatePacket::max_mana, actor.max_mana);
    write_vec(p, Net::SpellCastStatePacket::origin, actor.origin);
    write_vec(p, Net::SpellCastStatePacket::direction, actor.direction);
    write_vec(p, Net::SpellCastStatePacket::aim, actor.aim);
    p.set(Net::SpellCastStatePacket::charge, actor.charge);
    return p;
}

MagicResult magic_result(std::uint8_t audience, std::uint32_t actor_id, std::uint32_t other_id, MagicPacket packet,
                         std::uint8_t channel) {
    MagicResult result;
    result.audience = audience;
    result.actor_id = actor_id;
    result.other_id = other_id;
    result.channel = channel;
    result.packet = std::move(packet);
    return result;
}

Net::SpellProjectileRemovePacket projectile_remove_packet(std::uint32_t projectile_id, std::uint64_t now_ms,
                                                          std::uint8_t reason) {
    Net::SpellProjectileRemovePacket p;
    p.set(Net::SpellProjectileRemovePacket::projectile_id, projectile_id);
    p.set(Net::SpellProjectileRemovePacket::server_time_ms, now_ms);
    p.set(Net::SpellProjectileRemovePacket::reason, reason);
    return p;
}

// ---- Impl ----

MagicActor& MagicReplication::Impl::ensure_actor(std::uint32_t actor_id, std::uint64_t now_ms) {
    // An existing record is returned untouched, so now_ms matters only when the record is created.
    if (MagicActor* found = actor_index.find(actor_id)) return *found;
    MagicActor& actor = actors.try_emplace(actor_id).first->second;
    // The index stores the address of the record inside the actors map. Any code that erases from
    // one must erase from the other, as remove_actor and init do, or a lookup would return a
    // dangling pointer.
    actor_index.set(actor_id, &actor);
    actor.actor_id = actor_id;
    changed_record(actor);
    actor.phase_start_ms = now_ms;
    actor.equip.set(Net::SpellEquipPacket::level, 1);
    actor.equip.set(Net::SpellEquipPacket::catalog_hash, kSpellCatalogHash);
    if (config.grantDevelopmentSpells) {
        for (const Magic::SpellCatalogueRow& row : Magic::spell_catalogue()) {
            // Spell ids start at 1 and map to bit id - 1, so spell 5 sets bit 4 (0x10). The 64-bit
            // one is needed for ids above 32, and the mask has room for ids up to 64.
            if ((row.flags & Magic::kSpellImplemented) != 0) actor.known_spells |= std::uint64_t{1} << (row.id - 1);
        }
    }
    return actor;
}

MagicActor* MagicReplication::Impl::find(std::uint32_t actor_id) { return actor_index.find(actor_id); }

const MagicActor* MagicReplication::Impl::find(std::uint32_t actor_id) const { return actor_index.find(actor_id); }

// Hands out ids in rising order and skips 0 when the counter wraps: the call that draws 0 returns
// 1 instead and leaves 2 as the next id.
std::uint32_t MagicReplication::Impl::take_projectile_id() {
    std::uint32_t id = next_projectile_id++;
    if (id == 0) {
        id = 1;
        next_projectile_id = 2;
    }
    return id;
}

bool MagicReplication::Impl::pose_fresh(const MagicActor& actor, std::uint64_t now_ms) const {
    // The middle test must come before the subtraction, since a pose time ahead of now_ms would
    // make the unsigned difference wrap. Such a pose counts as not fresh, while an age exactly
    // equal to the limit still does.
    return actor.pose_valid && now_ms >= actor.pose.time_ms && now_ms - actor.pose.time_ms <= config.maxSnapshotAgeMs;
}

// Appends one removal result for each projectile of the owner to out and keeps whatever is already
// there.
void MagicReplication::Impl::remove_projectiles_of(std::uint32_t owner_id, std::uint64_t now_ms, std::uint8_t reason,
                                                   MagicResults& out) {
    for (auto at = projectiles.begin(); at != projectiles.end();) {
        if (at->second.owner_id != owner_id) {
            ++at;
            continue;
        }
        // The packet takes the id from the map entry, so it has to be built before the erase. The
        // iterator returned by erase already points at the next entry, which is why this branch
        // does not advance it.
        out.push_back(
            magic_result(kMagicAudienceViewers, owner_id, 0, projectile_remove_packet(at->first, now_ms, reason)));
        at = projectiles.erase(at);
    }
}

// ---- Public ----

MagicReplication::MagicReplication() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because destroying the unique_ptr needs the full definition of Impl, which this
// file includes.
MagicReplication::~MagicReplication() = default;

// Starts over with a new configuration and projectile ids from 1. The item registry and the line
// of sight test are kept, so they need not be set again.
void MagicReplication::init(MagicConfig config) {
    impl_->config = std::move(config);
    // Must run before the actors are cleared, as the ids are gone afterwards. It lets whoever
    // collects equip changes learn that these actors no longer have an equipped spell.
    for (const auto& [actor_id, actor] : impl_->actors) {
        if (actor.has_equip) impl_->equip_changed.note(actor_id);
    }
    impl_->actors.clear();
    impl_->actor_index.clear();
    impl_->projectiles.clear();
    impl_->hits.clear();
    impl_->next_projectile_id = 1;
    impl_->changed = {};
}

bool MagicReplication::take_changed_actors(std::vector<std::uint32_t>& out) { return impl_->changed.take(out); }
bool MagicReplication::take_changed_spell_equips(std::vector<std::uint32_t>& out) {
    return impl_->equip_changed.take(out);
}

// Only the pointer is kept and resolve_spell_definition reads through it later, so the registry
// must outlive its use here or be replaced first. Null is allowed and means that catalogue values
// apply without item overrides.
void MagicReplication::set_item_types(const ItemTypeRegistry* registry) { impl_->item_types = registry; }
void MagicReplication::set_magic_line_of_sight_test(LineOfSightTest test) { impl_->line_of_sight = std::move(test); }
bool MagicReplication::enabled() const { return impl_->config.enabled; }
const MagicConfig& MagicReplication::config() const { return impl_->config; }
std::size_t MagicReplication::projectile_count() const { return impl_->projectiles.size(); }
bool MagicReplication::has_actor(std::uint32_t actor_id) const { return impl_->find(actor_id) != nullptr; }
std::size_t MagicReplication::actor_count() const { return impl_->actors.size(); }

void MagicReplication::add_actor(std::uint32_t actor_id, std::uint64_t now_ms) {
    impl_->ensure_actor(actor_id, now_ms);
}

// Projectiles are removed even when the actor has no record. The change lists are noted only if a
// record was really erased, so removing an unknown actor gives no change notice.
MagicResults MagicReplication::remove_actor(std::uint32_t actor_id, std::uint64_t now_ms) {
    MagicResults results;
    impl_->remove_projectiles_of(actor_id, now_ms, kRemovedWithOwner, results);
    if (impl_->actors.erase(actor_id) != 0) {
        impl_->actor_index.erase(actor_id);
        impl_->changed.note(actor_id);
        impl_->equip_changed.note(actor_id);
    }
    return results;
}

// Ends what the actor had going in the old dimension: its projectiles, its running cast and its
// uncollected hits. Projectiles and hits are handled even without a record, and no record is
// created for an unknown actor.
MagicResults MagicReplication::change_dimension(std::uint32_t actor_id, std::uint32_t new_dimension,
                                                std::uint64_t now_ms) {
    MagicResults results;
    impl_->remove_projectiles_of(actor_id, now_ms, kRemovedWithOwner, results);
    MagicActor* actor = impl_->find(actor_id);
    if (actor != nullptr) {
        if (actor->active_cast_id != 0) {
            actor->phase = CastPhase::kCancel;
            // Built before the fields below are cleared, because the packet reads the cast id,
            // spell, target and charge from the record. Cleared first, it would announce the
            // cancellation of cast 0.
            results.push_back(magic_result(kMagicAudienceViewers, actor_id, 0,
                                           cast_state_from_record(*actor, now_ms, CastPhase::kCancel,
                                                                  CastStatus::kCancelled, CastReason::kNone, 0)));
        }
        actor->pose.dimension = new_dimension;
        impl_->changed_record(*actor);
        actor->active_cast_id = 0;
        actor->cast_spell = 0;
        actor->quick = 0;
        actor->phase = CastPhase::kNone;
        actor->target_id = 0;
        actor->charge = 0.0f;
    }
    // Drops hits that take_hits has not yet collected, so a hit scored before the change is not
    // handed out after it.
    std::erase_if(impl_->hits, [actor_id](const MonsterProjectileHit& hit) { return hit.attacker_id == actor_id; });
    return results;
}

// A pose with actor id 0 or a non-finite position or health value is dropped as a whole, leaving
// the previous pose in place and creating no record.
void MagicReplication::update_actor_pose(const ActorPose& pose) {
    if (pose.actor_id == 0 || !std::isfinite(pose.x) || !std::isfinite(pose.y) || !std::isfinite(pose.z) ||
        !std::isfinite(pose.health) || !std::isfinite(pose.max_health)) {
        return;
    }
    MagicActor& actor = impl_->ensure_actor(pose.actor_id, pose.time_ms);
    actor.pose = pose;
    // A server-driven actor keeps its equip state fresh through its poses.
    if (pose.server_driven == 1 && actor.has_equip) {
        actor.equip.set(Net::SpellEquipPacket::time_ms, pose.time_ms);
        impl_->equip_changed.note(actor.actor_id);
    }
    // The maximum is raised to at least 1 first, which keeps the bounds of the next clamp in
    // order. A pose with health 50 and maximum 0 is stored as 1 of 1.
    actor.pose.max_health = std::max(pose.max_health, 1.0f);
    actor.pose.health = std::clamp(pose.health, 0.0f, actor.pose.max_health);
    actor.pose_valid = true;
    impl_->changed_record(actor);
}

// Returns 0 for an unknown actor.
std::uint64_t MagicReplication::actor_revision(std::uint32_t actor_id) const {
    const MagicActor* actor = impl_->find(actor_id);
    return actor == nullptr ? 0 : actor->revision;
}

// Empty both for an unknown actor and for one whose record exists without a valid pose, for
// example when a grant created it before any pose came in.
std::optional<ActorPose> MagicReplication::find_actor_pose(std::uint32_t actor_id) const {
    const MagicActor* actor = impl_->find(actor_id);
    if (actor == nullptr || !actor->pose_valid) return std::nullopt;
    return actor->pose;
}

// The maximum is settled first because it is the upper bound for mana. Mana 150 with maximum 100
// is stored as 100, a NaN maximum becomes 0 and takes mana down to 0 with it, and circle 9 is
// stored as 6.
void MagicReplication::set_mana(std::uint32_t actor_id, std::uint8_t circle, float mana, float max_mana) {
    MagicActor& actor = impl_->ensure_actor(actor_id, 0);
    actor.max_mana = std::clamp(finite_or_zero(max_mana), 0.0f, kMaxManaValue);
    actor.mana = std::clamp(finite_or_zero(mana), 0.0f, actor.max_mana);
    actor.circle = std::min(circle, kHighestCircle);
    impl_->changed_record(actor);
}

// The id is checked before the shift and before ensure_actor, so a bad id neither shifts by a
// wrong amount nor creates a record. True means the id was accepted, even if the spell was already
// in the requested state.
bool MagicReplication::set_spell_granted(std::uint32_t actor_id, Magic::SpellId spell, bool granted) {
    if (spell < 1 || spell > Magic::kSpellCount) return false;
    MagicActor& actor = impl_->ensure_actor(actor_id, 0);
    const std::uint64_t bit = std::uint64_t{1} << (spell - 1);
    actor.known_spells = granted ? actor.known_spells | bit : actor.known_spells & ~bit;
    return true;
}

// A positive count adds stock and a negative one uses it up. The change is applied whole or not at
// all: with 5 in stock, a count of -6 is refused and the 5 remain.
bool MagicReplication::grant_consumable(std::uint32_t actor_id, std::uint32_t item_id, std::int32_t count) {
    if (actor_id == 0 || count == 0 || item_id != kManaPotionId) return false;
    MagicActor& actor = impl_->ensure_actor(actor_id, 0);
    // Summed in 64 bits so that a large count cannot overflow before the range check, which keeps
    // the result within the 16-bit field.
    const std::int64_t sum = static_cast<std::int64_t>(actor.consumable_stock) + count;
    if (sum < 0 || sum > 65535) return false;
    actor.consumable_stock = static_cast<std::uint16_t>(sum);
    return true;
}

std::optional<std::uint16_t> MagicReplication::consumable_stock(std::uint32_t actor_id) const {
    const MagicActor* actor = impl_->find(actor_id);
    if (actor == nullptr) return std::nullopt;
    return actor->consumable_stock;
}

// Accepts an equip request and returns it as one result for viewers; a refused request returns no
// results and leaves the equip state as it was.
MagicResults MagicReplication::handle_spell_equip(std::uint32_t actor_id, const Net::SpellEquipPacket& packet,
                                                  std::uint64_t now_ms) {
    MagicActor& actor = impl_->ensure_actor(actor_id, now_ms);
    const std::uint32_t sequence = packet.get(Net::SpellEquipPacket::sequence);
    // The sequence must rise strictly, so repeated and late packets are dropped. It is stored only
    // on acceptance, which means a request refused for an unknown spell does not use up its
    // number.
    if (sequence <= actor.last_equip_sequence || packet.get(Net::SpellEquipPacket::catalog_hash) != kSpellCatalogHash ||
        packet.get(Net::SpellEquipPacket::flags) >= 256) {
        return {};
    }
    const Magic::SpellId spell = packet.get(Net::SpellEquipPacket::spell_id);
    std::uint8_t level = 1;
    // Spell id 0 skips the catalogue and knowledge checks and is stored with level 1, which leaves
    // the actor with no spell selected but with has_equip set.
    if (spell != 0) {
        const SpellDefinition definition = resolve_spell_definition(spell);
        if (!definition.valid || !actor.knows(spell)) return {};
        level = spell_level(definition, packet.get(Net::SpellEquipPacket::level));
    }
    actor.last_equip_sequence = sequence;
    actor.equip = packet;
    // The server's actor id, time and resolved level replace those in the received packet, so
    // viewers get the values kept here and not the sender's.
    actor.equip.set(Net::SpellEquipPacket::actor_id, actor_id);
    actor.equip.set(Net::SpellEquipPacket::time_ms, now_ms);
    actor.equip.set(Net::SpellEquipPacket::level, level);
    actor.has_equip = true;
    impl_->equip_changed.note(actor_id);
    MagicResults results;
    results.push_back(magic_result(kMagicAudienceViewers, actor_id, 0, actor.equip));
    return results;
}

bool MagicReplication::has_spell(std::uint32_t actor_id, Magic::SpellId spell) const {
    const MagicActor* actor = impl_->find(actor_id);
    // The range test comes before knows because ids outside 1 to kSpellCount have no bit in the
    // known spells mask.
    return actor != nullptr && spell >= 1 && spell <= Magic::kSpellCount && actor->knows(spell);
}

std::optional<std::uint8_t> MagicReplication::magic_circle(std::uint32_t actor_id) const {
    const MagicActor* actor = impl_->find(actor_id);
    if (actor == nullptr) return std::nullopt;
    return actor->circle;
}

std::optional<Net::SpellEquipPacket> MagicReplication::find_spell_equip_state(std::uint32_t actor_id) const {
    const MagicActor* actor = impl_->find(actor_id);
    if (actor == nullptr || !actor->has_equip) return std::nullopt;
    return actor->equip;
}

// Describes equip, cast, cooldown and mana in one packet. Unlike the cast state packet, it carries
// the end time of the phase and not its duration.
std::optional<Net::MagicStateSyncPacket> MagicReplication::build_state_sync_packet(std::uint32_t actor_id,
                                                                                   std::uint64_t now_ms) const {
    const MagicActor* actor = impl_->find(actor_id);
    if (actor == nullptr) return std::nullopt;
    Net::MagicStateSyncPacket p;
    p.set(Net::MagicStateSyncPacket::actor_id, actor_id);
    p.set(Net::MagicStateSyncPacket::active_cast_id, actor->active_cast_id);
    p.set(Net::MagicStateSyncPacket::server_time_ms, now_ms);
    p.set(Net::MagicStateSyncPacket::phase_start_ms, actor->phase_start_ms);
    p.set(Net::MagicStateSyncPacket::phase_end_ms, actor->phase_end_ms);
    p.set(Net::MagicStateSyncPacket::cooldown_end_ms, actor->cooldown_end_ms);
    std::uint16_t flags = kStateSyncFlags;
    if (actor->has_equip) {
        p.set(Net::MagicStateSyncPacket::equipped_spell_id, actor->equip.get(Net::SpellEquipPacket::spell_id));
        p.set(Net::MagicStateSyncPacket::equipped_level, actor->equip.get(Net::SpellEquipPacket::level));
        // Only the two lowest equip flag bits are passed on: equip flags of 7 give 0x40 | 3 =
        // 0x43.
        flags |= actor->equip.get(Net::SpellEquipPacket::flags) & 3u;
    } else {
        p.set(Net::MagicStateSyncPacket::equipped_level, 1);
    }
    p.set(Net::MagicStateSyncPacket::cast_spell_id, actor->cast_spell);
    p.set(Net::MagicStateSyncPacket::cast_phase, actor->phase);
    p.set(Net::MagicStateSyncPacket::flags, flags);
    p.set(Net::MagicStateSyncPacket::catalog_hash, kSpellCatalogHash);
    p.set(Net::MagicStateSyncPacket::mana, actor->mana);
    p.set(Net::MagicStateSyncPacket::max_mana, actor->max_mana);
    return p;
}

std::optional<Net::SpellCastStatePacket> MagicReplication::find_active_effect(std::uint32_t actor_id,
                                                                              std::uint64_t now_ms) const {
    const MagicActor* actor = impl_->find(actor_id);
    if (actor == nullptr || !actor->effect_active) return std::nullopt;
    const std::uint32_t duration = actor->effect.get(Net::SpellCastStatePacket::phase_duration_ms);
    // A duration of 0 means the effect does not run out by time. Otherwise the end is exclusive:
    // with start 1000 and duration 500 the effect is still returned at 1499 and no longer at 1500.
    if (duration != 0 &&
        now_ms >= saturating_add(actor->effect.get(Net::SpellCastStatePacket::phase_start_ms), duration)) {
        return std::nullopt;
    }
    // The copy gets the current server time while the phase start stays as stored, so a receiver
    // can work out how much of the effect has passed.
    Net::SpellCastStatePacket effect = actor->effect;
    effect.set(Net::SpellCastStatePacket::server_time_ms, now_ms);
    return effect;
}

std::optional<Net::SpellCastStatePacket> MagicReplication::build_cast_state_packet(std::uint32_t actor_id,
                                                                                   std::uint64_t now_ms) const {
    const MagicActor* actor = impl_->find(actor_id);
    if (actor == nullptr || actor->active_cast_id == 0 || actor->cast_spell == 0) return std::nullopt;
    // Just these three phases count as a running cast; in any other phase the result is empty even
    // if a cast id is still set.
    if (actor->phase != CastPhase::kCastStart && actor->phase != CastPhase::kCharging &&
        actor->phase != CastPhase::kRecovery) {
        return std::nullopt;
    }
    return cast_state_from_record(*actor, now_ms, actor->phase, CastStatus::kAccepted, CastReason::kNone,
                                  actor->definition.row.target_kind);
}

// Walks all live projectiles and picks those of the owner, so the cost grows with the total number
// and not with the owner's share. No match gives an empty list.
std::vector<Net::SpellProjectilePacket> MagicReplication::build_projectile_snapshot(std::uint32_t owner_id,
                                                                                    std::uint64_t now_ms) const {
    std::vector<Net::SpellProjectilePacket> packets;
    for (const auto& [id, projectile] : impl_->projectiles) {
        if (projectile.owner_id == owner_id) packets.push_back(projectile_packet(projectile, now_ms));
    }
    return packets;
}

// Copies the catalogue row and then replaces single values with those set on the spell's rune,
// leaving the shared catalogue unchanged. Callers must check valid, since an unusable id returns a
// definition before that flag is set.
SpellDefinition MagicReplication::resolve_spell_definition(Magic::SpellId spell) const {
    SpellDefinition definition;
    if (spell < 1 || spell > Magic::kSpellCount) return definition;
    const Magic::SpellCatalogueRow& row = Magic::spell_catalogue()[spell - 1];
    // The row is found by position, id - 1, so this confirms that the catalogue really holds the
    // spell there.
    if (row.id != spell) return definition;
    definition.row = row;
    definition.valid = true;
    const ItemTypeEntry* rune = impl_->item_types != nullptr ? impl_->item_types->spell_entry(spell) : nullptr;
    // No registry or no rune for the spell is a normal case: the definition is valid with plain
    // catalogue values.
    if (rune == nullptr) return definition;
    const ItemStatBlock& set = rune->overrides;
    if (set.has(kStatRequiredCircle)) {
        // Truncated and clamped before the cast, because converting a double outside the target
        // range is undefined: 3.9 becomes 3 and 300 becomes 255.
        definition.row.required_circle =
            static_cast<std::uint8_t>(std::clamp(std::trunc(set.values[kStatRequiredCircle]), 0.0, 255.0));
    }
    if (set.has(kStatCastDamage)) definition.row.damage = static_cast<float>(set.values[kStatCastDamage]);
    if (set.has(kStatCastRange)) {
        // The rune gives its range in script units, so 15 becomes 1500 here.
        definition.row.range = static_cast<float>(set.values[kStatCastRange] * kUnitsPerScriptUnit);
    }
    // Mana cost and duration go into separate override fields, so the row keeps its catalogue
    // values for them; circle, damage and range overwrite the row itself.
    if (set.has(kStatManaCost)) definition.mana_cost_override = static_cast<float>(set.values[kStatManaCost]);
    if (set.has(kStatCastDuration)) {
        // The stat is in seconds and is stored in milliseconds, so 2.5 becomes 2500. A negative
        // value becomes 0 and a huge one stops at the 32-bit maximum.
        definition.duration_override_ms =
            static_cast<std::uint32_t>(std::clamp(set.values[kStatCastDuration] * 1000.0, 0.0, 4294967295.0));
    }
    return definition;
}

// Leaves an empty list behind, so a hit is handed out once and the caller must process what it
// receives.
std::vector<MonsterProjectileHit> MagicReplication::take_hits() { return std::exchange(impl_->hits, {}); }

}  // namespace QELMP::Server
