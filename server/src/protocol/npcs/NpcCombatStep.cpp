/*
 * A call of update_npc_magic_and_ranged copies the records of NPCs that have a ranged weapon, a
 * spell or an existing state, and runs each copy through step_npc. That registers the NPC, pushes
 * its pose, cancels under the old synced mode, resyncs, checks the target and only then lets shoot
 * or cast send the next stage's request. NpcCombatState carries the request, stage and deadlines
 * from step to step. Results collect behind step.out in call order, and NpcCombat::run_step sends
 * them once all NPCs are done. States of NPCs that are gone are removed last.
 */
#include "protocol/npcs/NpcCombatStep.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>
#include <variant>

#include "core/foundation/WireId.h"
#include "protocol/combat/MagicResults.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/ItemRecords.h"
#include "world/magic/MagicReplication.h"
#include "world/magic/SpellCatalogue.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

namespace {

// The circle every NPC casts in: it reaches every spell an NPC may hold.
constexpr std::uint8_t kNpcMagicCircle = 6;
constexpr std::uint8_t kSpellEquipped = 1;
constexpr std::uint8_t kSpellInHand = 2;
constexpr std::uint8_t kTargetKindDirection = 2;
constexpr std::uint8_t kCastLevel = 1;

// Where shots leave and what they aim at, above the NPC's and the target's feet.
constexpr float kMuzzleHeight = 45.0f;
constexpr float kAimPointHeight = 30.0f;
constexpr float kAimHeightOffset = 15.0f;  // muzzle height less the aim point height
constexpr float kSightRadius = 4.0f;
// Engine units in one unit of NpcRecord::range, so a range of 20 reaches 2000 engine units.
constexpr float kScriptUnit = 100.0f;
// The aim is raised against the arrow's drop over the flight.
constexpr float kArrowDropTerm = 367.5f;
constexpr float kArrowSpeed = 5200.0f;
// Each skill tier adds this to the assumed arrow speed: tier 2 gives 5200 + 2 * 250 = 5700, which
// shortens the flight and so lowers the raise.
constexpr float kArrowSpeedPerTier = 250.0f;

// Shot request states by stage, bow and crossbow.
constexpr std::array<std::uint8_t, 4> kBowStates{5, 7, 3, DrawState::kFire};
// Indexed by NpcCombatState::stage, like the bow table and the status words below. Shot stages run
// from 0 to 3, so a new stage needs an entry in all three tables and a case in advance_shot.
constexpr std::array<std::uint8_t, 4> kCrossbowStates{DrawState::kReloadStart, 3, 3, DrawState::kFire};
constexpr std::array<std::string_view, 4> kShotStatusWords{"prepare", "draw-or-loaded", "aim", "recovery"};
constexpr std::uint16_t kShotFlags = 3;
constexpr std::uint64_t kBowDrawMs = 450;
constexpr std::uint64_t kCrossbowLoadMs = 1100;
constexpr std::uint64_t kAimSettleMs = 350;
constexpr std::uint64_t kCastGraceMs = 1000;
constexpr std::uint64_t kChargeHoldMs = 50;

using Vec3 = std::array<float, 3>;

// Counters hand out 1 first and never 0, which the handlers read as "none".
std::uint32_t next(std::uint32_t& counter) {
    // The wrap from 4294967295 gives 0, which is skipped, so the next number is 1.
    if (++counter == 0) counter = 1;
    return counter;
}

// Written as a negated comparison so that a NaN health counts as dead as well as zero and below.
bool is_dead(const NpcRecord& npc) { return !(npc.health > 0.0f); }

// While this holds, step_npc cancels a running action and starts no new one. The hit reaction ends
// exactly at hitReactionUntilMs: at that millisecond the NPC may act again.
bool held_back(const NpcRecord& npc, std::uint64_t now) {
    return npc.paused != 0 || is_dead(npc) || now < npc.hitReactionUntilMs;
}

bool in_combat_mode(const NpcRecord& npc) {
    return npc.weaponMode == kNpcModeBow || npc.weaponMode == kNpcModeCrossbow || npc.weaponMode == kNpcModeMagic;
}

// Spell ids start at 1 and row N sits at index N - 1, so spell 1 reads index 0. Id 0 (no spell)
// and ids past the catalogue give null, as does a row whose own id disagrees with its place.
const Magic::SpellCatalogueRow* catalogue_row(std::uint16_t spell) {
    if (spell < 1 || spell > Magic::kSpellCount) return nullptr;
    const Magic::SpellCatalogueRow& row = Magic::spell_catalogue()[spell - 1];
    return row.id == spell ? &row : nullptr;
}

// An implemented projectile spell.
const Magic::SpellCatalogueRow* castable_row(std::uint16_t spell) {
    const Magic::SpellCatalogueRow* row = catalogue_row(spell);
    const std::uint8_t needed = Magic::kSpellImplemented | Magic::kSpellProjectile;
    // Both flags have to be set; a row with just one of them gives null, and cast then sends no
    // request.
    return row != nullptr && (row->flags & needed) == needed ? row : nullptr;
}

// An NPC that already has a state stays in the step after losing its weapon and spell. Otherwise
// its running action would never be cancelled and the systems would keep the old equipment.
bool is_combat_npc(const NpcCombatStates& states, const NpcRecord& npc) {
    return find_ranged_weapon(npc.weapon) != nullptr || npc.spell != 0 || states.contains(npc.id);
}

Vec3 muzzle_of(const NpcRecord& npc) { return {npc.x, npc.y, npc.z + kMuzzleHeight}; }

// The players by id; a target counts only valid, fresh and in the NPC's dimension.
class TargetPoses {
public:
    // Keeps only a view of the caller's poses, so that array must outlive this object and every
    // pointer find returns. Sorting (id, index) pairs leaves the poses in place and puts entries
    // with the same id in input order.
    explicit TargetPoses(std::span<const NpcPlayerPose> players) : players_(players) {
        order_.reserve(players.size());
        for (std::size_t i = 0; i < players.size(); ++i) order_.emplace_back(players[i].playerId, i);
        std::sort(order_.begin(), order_.end());
    }

    const NpcPlayerPose* find(std::uint32_t player, std::uint32_t dimension) const {
        // Index 0 in the key places the search at the first entry of this player. The loop then
        // walks duplicates, so a stale pose or one from another dimension does not hide a usable
        // one behind it.
        auto it = std::lower_bound(order_.begin(), order_.end(), std::pair<std::uint32_t, std::size_t>{player, 0});
        for (; it != order_.end() && it->first == player; ++it) {
            const NpcPlayerPose& pose = players_[it->second];
            if (pose.valid == 1 && pose.fresh == 1 && pose.dimension == dimension) return &pose;
        }
        return nullptr;
    }

private:
    std::span<const NpcPlayerPose> players_;
    std::vector<std::pair<std::uint32_t, std::size_t>> order_;
};

// Takes the source as an rvalue only: both parameters deduce the same type, so passing a named
// list without std::move does not compile. The packets are moved out, so read them before calling
// this.
template <class Results>
void append(Results& to, Results&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// ---- Keeping the systems in step ----

void register_npc(const NpcCombatStep& step, NpcCombatState& state, const NpcRecord& npc) {
    // Runs once in the life of a state, before the first pose push. All spell grants start off;
    // resync later switches on the one the NPC holds.
    step.ranged.add_actor(npc.id, step.now);
    step.magic.add_actor(npc.id, step.now);
    for (const Magic::SpellCatalogueRow& row : Magic::spell_catalogue())
        step.magic.set_spell_granted(npc.id, row.id, false);
    state.registered = 1;
}

// Called in every step before any request, so the handlers judge a shot or cast against this
// step's position and health. The same time and position go to both systems, whichever mode the
// NPC is in.
void push_poses(const NpcCombatStep& step, const NpcRecord& npc) {
    RangedActorPose ranged;
    ranged.actor_id = npc.id;
    ranged.time_ms = step.now;
    ranged.x = npc.x;
    ranged.y = npc.y;
    ranged.z = npc.z;
    ranged.yaw = npc.yaw;
    ranged.health = npc.health;
    ranged.max_health = npc.maxHealth;
    ranged.dexterity = npc.dexterity;
    // One skill tier stands in for both talents, since the record holds a single value for bow and
    // crossbow.
    ranged.bow_talent = ranged.crossbow_talent = npc.skillTier;
    ranged.server_driven = 1;
    ranged.dimension = npc.dimension;
    step.ranged.update_actor_pose(ranged);

    ActorPose magic;
    magic.actor_id = npc.id;
    magic.time_ms = step.now;
    magic.x = npc.x;
    magic.y = npc.y;
    magic.z = npc.z;
    magic.yaw = npc.yaw;
    magic.health = npc.health;
    magic.max_health = npc.maxHealth;
    magic.server_driven = 1;
    magic.dimension = npc.dimension;
    step.magic.update_actor_pose(magic);
}

// The mode, weapon and spell are compared directly, so a change in them is caught even when the
// revision stayed the same. A new statsRevision is left out on purpose of this test: step_npc
// handles it without cancelling the running action.
bool resync_needed(const NpcCombatState& state, const NpcRecord& npc) {
    return npc.combatSyncRevision != state.syncedCombatRevision || npc.weaponMode != state.syncedWeaponMode ||
           npc.weapon != state.syncedWeapon || npc.spell != state.syncedSpell;
}

// Ammunition, mana, the weapon in hand and the equipped spell, as the NPC record has them now.
void resync(const NpcCombatStep& step, NpcCombatState& state, const NpcRecord& npc) {
    // From here on the synced mode names the new mode, so a running action must already have been
    // cancelled; step_npc does that just before calling this.
    state.syncedCombatRevision = npc.combatSyncRevision;
    state.syncedWeaponMode = npc.weaponMode;
    state.syncedWeapon = npc.weapon;
    state.syncedSpell = npc.spell;
    step.ranged.set_ammo(npc.id, kRangedAmmoArrows, npc.arrows);
    step.ranged.set_ammo(npc.id, kRangedAmmoBolts, npc.bolts);
    step.magic.set_mana(npc.id, kNpcMagicCircle, npc.mana, npc.maxMana);
    if (const RangedWeaponRow* weapon = find_ranged_weapon(npc.weapon)) {
        // The mode follows the weapon's own row, while drawn follows the NPC's mode: an NPC in
        // magic mode that carries a bow is sent as bow mode, not drawn.
        const std::uint8_t mode = weapon->crossbow != 0 ? kRangedModeCrossbow : kRangedModeBow;
        const bool drawn = npc.weaponMode == kNpcModeBow || npc.weaponMode == kNpcModeCrossbow;
        append(step.out.ranged, step.ranged.set_weapon_state(npc.id, mode, wire_id(npc.weapon), drawn, step.now));
    } else {
        // With no ranged weapon in the record, an equipment packet carrying just the id and a
        // sequence number goes through the normal input handler. The sequence comes from the
        // counter that shots, casts and spell equips also use, so each system sees rising numbers
        // with gaps.
        Net::EquipmentStatePacket empty;
        empty.set(Net::EquipmentStatePacket::player_id, npc.id);
        empty.set(Net::EquipmentStatePacket::sequence, next(state.requestSequence));
        append(step.out.ranged, step.ranged.handle_weapon_input(npc.id, empty, step.now));
    }
    // Going over the whole catalogue also revokes the previous spell, so there is no need to
    // remember which one it was.
    for (const Magic::SpellCatalogueRow& row : Magic::spell_catalogue()) {
        step.magic.set_spell_granted(npc.id, row.id, row.id == npc.spell);
    }
    const bool in_hand = npc.weaponMode == kNpcModeMagic;
    Net::SpellEquipPacket equip;
    equip.set(Net::SpellEquipPacket::actor_id, npc.id);
    equip.set(Net::SpellEquipPacket::sequence, next(state.requestSequence));
    equip.set(Net::SpellEquipPacket::time_ms, step.now);
    equip.set(Net::SpellEquipPacket::spell_id, npc.spell);
    equip.set(Net::SpellEquipPacket::level, kCastLevel);
    // A spell carried in bow mode gives 1, the same spell in magic mode gives 3, and magic mode
    // without a spell gives 2.
    equip.set(Net::SpellEquipPacket::flags,
              static_cast<std::uint16_t>((npc.spell != 0 ? kSpellEquipped : 0) | (in_hand ? kSpellInHand : 0)));
    equip.set(Net::SpellEquipPacket::catalog_hash, MagicReplication::kSpellCatalogHash);
    append(step.out.magic, step.magic.handle_spell_equip(npc.id, equip, step.now));
}

// The counts and mana the systems hold after an accepted request go back into the record.
void write_back(const NpcCombatStep& step, const NpcRecord& npc) {
    // The systems hold the counts after the request, so the record takes theirs. An ammunition
    // kind the ranged system has no count for is written as 0, while mana keeps the record's value
    // when there is no sync packet.
    const std::uint16_t arrows = step.ranged.ammo(npc.id, kRangedAmmoArrows).value_or(0);
    const std::uint16_t bolts = step.ranged.ammo(npc.id, kRangedAmmoBolts).value_or(0);
    float mana = npc.mana;
    if (const auto sync = step.magic.build_state_sync_packet(npc.id, step.now))
        mana = sync->get(Net::MagicStateSyncPacket::mana);
    step.npcs.set_cast_mana(npc.id, arrows, bolts, mana);
}

// ---- Reach ----

float reach_of(const NpcRecord& npc) {
    // In magic mode the shorter of the two ranges wins: an NPC range of 30 is 3000 units, and a
    // spell row with a range of 2000 cuts it to 2000.
    float reach = npc.range * kScriptUnit;
    if (npc.weaponMode == kNpcModeMagic) {
        if (const Magic::SpellCatalogueRow* row = catalogue_row(npc.spell)) reach = std::min(reach, row->range);
    }
    return reach;
}

bool target_reachable(const NpcRecord& npc, const NpcPlayerPose& target, const NpcSegmentTest& segment_test) {
    const double dx = double(target.x) - npc.x, dy = double(target.y) - npc.y, dz = double(target.z) - npc.z;
    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The distance runs from feet to feet, while the sight line below runs from the muzzle to the
    // aim point. A NaN or infinite position fails here, as does a target closer than one unit. A
    // range of 0 therefore reaches nobody.
    if (!std::isfinite(d) || d < 1.0 || d > reach_of(npc)) return false;
    const Vec3 from = muzzle_of(npc);
    return !segment_test ||
           segment_test(from[0], from[1], from[2], target.x, target.y, target.z + kAimPointHeight, kSightRadius);
}

// ---- The shot ----

// Toward the target, raised against the drop over the flight; not finite straight above.
Vec3 shot_direction(const NpcRecord& npc, const NpcPlayerPose& target) {
    const float dx = target.x - npc.x, dy = target.y - npc.y;
    const float h = std::sqrt(dx * dx + dy * dy);
    const float speed = kArrowSpeed + kArrowSpeedPerTier * float(npc.skillTier);
    const float flight = h / speed;
    // Over a horizontal 2600 units at tier 0 the flight takes 0.5 s, so the raise is 367.5 * 0.25
    // = 91.875. With both at the same height the 15 units between muzzle and aim point come off,
    // leaving vz = 76.875 against h = 2600.
    const float vz = kArrowDropTerm * flight * flight + (target.z - npc.z - kAimHeightOffset);
    const float length = std::sqrt(vz * vz + h * h);
    return {dx / length, dy / length, vz / length};
}

// Builds the part of the request that stays the same through all four stages. The packet lives in
// the state, so later stages and a cancel carry the same draw and shot id; shoot fills in the rest
// each time.
void start_shot_request(NpcCombatState& state, const NpcRecord& npc, bool crossbow) {
    Net::RangedShotRequestPacket& r = state.shotRequest;
    r = Net::RangedShotRequestPacket{};
    r.set(Net::RangedShotRequestPacket::actor_id, npc.id);
    const std::uint32_t shot = next(state.actionId);
    r.set(Net::RangedShotRequestPacket::draw_id, shot);
    r.set(Net::RangedShotRequestPacket::shot_id, shot);
    r.set(Net::RangedShotRequestPacket::weapon_mode, crossbow ? kRangedAmmoBolts : kRangedAmmoArrows);
    r.set(Net::RangedShotRequestPacket::npc_tier, npc.skillTier);
    r.set(Net::RangedShotRequestPacket::flags, kShotFlags);
    r.set(Net::RangedShotRequestPacket::weapon_item_id, wire_id(npc.weapon));
}

// The results' type 41 states set the combat status; true when one accepted the request.
bool take_shot_states(const NpcCombatStep& step, const NpcCombatState& state, const NpcRecord& npc,
                      const RangedResults& results) {
    // One accepted state is enough, even beside a rejected one, and the last state in the list
    // decides the status that stays. Results without any actor state return false, so the caller
    // treats silence like a refusal.
    bool accepted = false;
    for (const RangedResult& result : results) {
        const auto* packet = std::get_if<Net::RangedActorStatePacket>(&result.packet);
        if (packet == nullptr) continue;
        const std::uint8_t status = packet->get(Net::RangedActorStatePacket::status);
        // The word depends on the stage the request was sent in, so this has to run before
        // advance_shot raises it.
        const std::string_view word = status == kRangedStatusRejected ? "rejected" : kShotStatusWords[state.stage];
        step.npcs.set_combat_status(npc.id, word, packet->get(Net::RangedActorStatePacket::reason));
        accepted = accepted || status == kRangedStatusAccepted;
    }
    return accepted;
}

void advance_shot(const NpcCombatStep& step, NpcCombatState& state, const NpcRecord& npc, bool crossbow) {
    if (state.stage == 3) {
        state.stage = 0;
        state.readyAtMs = step.now + npc.cooldownMs;
        // The copied record still has the count from the start of this step. Putting it back here,
        // before shoot calls write_back, makes the record receive the restored count instead of
        // the reduced one.
        if (npc.consumeAmmo == 0) {
            step.ranged.set_ammo(npc.id, crossbow ? kRangedAmmoBolts : kRangedAmmoArrows,
                                 crossbow ? npc.bolts : npc.arrows);
        }
        drop_attack_once_target(step.npcs, npc, step.now);
        return;
    }
    // The wait set here follows the stage just accepted. A bow with an aim time of 500 ms that
    // starts at 0 sends its further requests no earlier than 450, 800 and 1300 ms; a crossbow
    // needs 1100 ms instead of 450 for the first wait.
    std::uint64_t wait = npc.aimTimeMs;
    if (state.stage == 0) wait = crossbow ? kCrossbowLoadMs : kBowDrawMs;
    if (state.stage == 1) wait = kAimSettleMs;
    state.stageDeadlineMs = step.now + wait;
    ++state.stage;
}

void shoot(const NpcCombatStep& step, NpcCombatState& state, const NpcRecord& npc, const NpcPlayerPose& target) {
    const bool crossbow = npc.weaponMode == kNpcModeCrossbow;
    if (state.stage == 0) start_shot_request(state, npc, crossbow);
    Net::RangedShotRequestPacket& r = state.shotRequest;
    r.set(Net::RangedShotRequestPacket::request_kind, (crossbow ? kCrossbowStates : kBowStates)[state.stage]);
    r.set(Net::RangedShotRequestPacket::sequence, next(state.requestSequence));
    r.set(Net::RangedShotRequestPacket::client_value, step.now);
    // Origin and direction are worked out anew at each stage, so the shot follows a target that
    // moves during the draw, and the release uses the latest positions.
    r.set(Net::RangedShotRequestPacket::origin, muzzle_of(npc));
    r.set(Net::RangedShotRequestPacket::direction, shot_direction(npc, target));
    r.set(Net::RangedShotRequestPacket::draw_strength, state.stage > 1 ? 1.0f : 0.0f);

    RangedResults results = step.ranged.handle_shot_request(npc.id, r, step.now);
    // The states are read before the list is moved into the step's output, as nothing can be read
    // from it afterwards.
    const bool accepted = take_shot_states(step, state, npc, results);
    append(step.out.ranged, std::move(results));
    if (!accepted) {
        cancel_npc_combat_action(step, state, npc);
        // Needed for a refusal at stage 0, where the cancel above returns at once and sets no
        // wait. Without it the NPC would repeat the refused request in every step.
        state.readyAtMs = step.now + npc.cooldownMs;
        drop_attack_once_target(step.npcs, npc, step.now);
        return;
    }
    advance_shot(step, state, npc, crossbow);
    write_back(step, npc);
}

// ---- The cast ----

void start_cast_request(NpcCombatState& state, const NpcRecord& npc) {
    Net::SpellCastRequestPacket& r = state.castRequest;
    r = Net::SpellCastRequestPacket{};
    r.set(Net::SpellCastRequestPacket::actor_id, npc.id);
    r.set(Net::SpellCastRequestPacket::cast_id, next(state.actionId));
    r.set(Net::SpellCastRequestPacket::spell_id, npc.spell);
    r.set(Net::SpellCastRequestPacket::target_kind, kTargetKindDirection);
    r.set(Net::SpellCastRequestPacket::level, kCastLevel);
    r.set(Net::SpellCastRequestPacket::flags, 0);
    r.set(Net::SpellCastRequestPacket::catalog_hash, MagicReplication::kSpellCatalogHash);
    r.set(Net::SpellCastRequestPacket::target_actor_id, 0);
    r.set(Net::SpellCastRequestPacket::charge, 0.0f);
}

// A continuing cast charges a chargeable spell once, then releases.
std::uint8_t continue_cast_request(NpcCombatState& state, const NpcRecord& npc, const Magic::SpellCatalogueRow& row) {
    const bool chargeable = (row.flags & kSpellChargeable) != 0;
    float charge = 0.0f;
    // Maps the level onto 0 to 1: level 1 of 5 gives 0, level 3 gives 0.5 and level 5 gives 1. The
    // check for at least two levels keeps the divisor from being zero.
    if (chargeable && row.max_level >= 2) charge = float(npc.spellLevel - 1) / float(row.max_level - 1);
    state.castRequest.set(Net::SpellCastRequestPacket::level, npc.spellLevel);
    state.castRequest.set(Net::SpellCastRequestPacket::charge, charge);
    // A chargeable spell sends charging from stage 1 and release from stage 2. Other spells go
    // from stage 1 straight to release and never enter stage 2.
    return chargeable && state.stage == 1 ? CastPhase::kCharging : CastPhase::kRelease;
}

bool take_cast_states(const NpcCombatStep& step, const NpcCombatState& state, const NpcRecord& npc,
                      const MagicResults& results) {
    bool accepted = false;
    for (const MagicResult& result : results) {
        const auto* packet = std::get_if<Net::SpellCastStatePacket>(&result.packet);
        if (packet == nullptr) continue;
        const std::uint8_t status = packet->get(Net::SpellCastStatePacket::status);
        // Only the opening request reports "casting"; an accepted charge and an accepted release
        // both report "recovery".
        std::string_view word = state.stage != 0 ? "recovery" : "casting";
        if (status == CastStatus::kRejected) word = "rejected";
        step.npcs.set_combat_status(npc.id, word, packet->get(Net::SpellCastStatePacket::reason));
        accepted = accepted || status == CastStatus::kAccepted;
    }
    return accepted;
}

void advance_cast(const NpcCombatStep& step, NpcCombatState& state, const NpcRecord& npc,
                  const Magic::SpellCatalogueRow& row, std::uint8_t phase) {
    if (phase == CastPhase::kCastStart) {
        state.stage = 1;
        // With a cast time of 1500 ms and an aim time of 500 ms the next request goes out no
        // earlier than 3000 ms after the start, the grace second included.
        state.stageDeadlineMs = step.now + row.cast_time_ms + npc.aimTimeMs + kCastGraceMs;
    } else if (phase == CastPhase::kCharging) {
        state.stage = 2;
        state.stageDeadlineMs = step.now + kChargeHoldMs;
    } else {
        // After the release the NPC waits for the recovery and the cooldown together: 800 ms and
        // 2000 ms make 2800 ms.
        state.stage = 0;
        state.readyAtMs =
            step.now + std::max<std::uint64_t>(npc.cooldownMs, std::uint64_t{row.recovery_ms} + npc.cooldownMs);
        // As with ammunition, the mana from the start of the step goes back before cast calls
        // write_back, which would otherwise store the spent amount.
        if (npc.consumeMana == 0) step.magic.set_mana(npc.id, kNpcMagicCircle, npc.mana, npc.maxMana);
        drop_attack_once_target(step.npcs, npc, step.now);
    }
}

void cast(const NpcCombatStep& step, NpcCombatState& state, const NpcRecord& npc, const NpcPlayerPose& target) {
    const Magic::SpellCatalogueRow* row = castable_row(npc.spell);
    // No request goes out and the target is kept; a cast already running is cancelled.
    if (row == nullptr) {
        cancel_npc_combat_action(step, state, npc);
        return;
    }
    std::uint8_t phase = CastPhase::kCastStart;
    if (state.stage == 0) {
        start_cast_request(state, npc);
    } else {
        phase = continue_cast_request(state, npc, *row);
    }
    Net::SpellCastRequestPacket& r = state.castRequest;
    r.set(Net::SpellCastRequestPacket::phase, phase);
    r.set(Net::SpellCastRequestPacket::sequence, next(state.requestSequence));
    r.set(Net::SpellCastRequestPacket::client_value, step.now);
    r.set(Net::SpellCastRequestPacket::origin, muzzle_of(npc));
    // Spells fly without a raise for drop, so this is the straight line from the muzzle to the aim
    // point.
    const float dx = target.x - npc.x, dy = target.y - npc.y, dz = target.z - npc.z - kAimHeightOffset;
    const float length = std::sqrt(dx * dx + dy * dy + dz * dz);
    r.set(Net::SpellCastRequestPacket::direction, {dx / length, dy / length, dz / length});
    r.set(Net::SpellCastRequestPacket::aim, {target.x, target.y, target.z + kAimPointHeight});

    MagicResults results = step.magic.handle_cast_request(npc.id, r, step.now);
    const bool accepted = take_cast_states(step, state, npc, results);
    append(step.out.magic, std::move(results));
    if (!accepted) {
        cancel_npc_combat_action(step, state, npc);
        state.stage = 0;
        // Sets the wait also for a refused opening request, for which the cancel does nothing
        // because the stage is still 0.
        state.readyAtMs = step.now + npc.cooldownMs;
        drop_attack_once_target(step.npcs, npc, step.now);
        return;
    }
    advance_cast(step, state, npc, *row, phase);
    write_back(step, npc);
}

// ---- One NPC ----

void step_npc(const NpcCombatStep& step, NpcCombatState& state, const NpcRecord& npc, const TargetPoses& poses,
              const NpcSegmentTest& segment_test) {
    // A change of dimension forgets the running action without sending a cancel: with the stage at
    // 0, the cancel calls below return at once.
    if (npc.dimension != state.dimension) {
        state.dimension = npc.dimension;
        state.stage = 0;
        state.lastTarget = 0;
    }
    if (state.registered == 0) register_npc(step, state, npc);
    push_poses(step, npc);
    // New stats push only the mana, so a change of maximum mana does not break off a running cast.
    if (npc.statsRevision != state.syncedStatsRevision) {
        state.syncedStatsRevision = npc.statsRevision;
        step.magic.set_mana(npc.id, kNpcMagicCircle, npc.mana, npc.maxMana);
    }
    const bool needs_resync = resync_needed(state, npc);
    // The cancel has to come before the resync because it picks the system by the synced mode. An
    // NPC switched from bow to magic in mid-draw still has the bow mode there, so the reset
    // reaches the ranged system.
    if (needs_resync || npc.combatTarget != state.lastTarget || held_back(npc, step.now)) {
        cancel_npc_combat_action(step, state, npc);
    }
    if (needs_resync) resync(step, state, npc);
    state.lastTarget = npc.combatTarget;

    const NpcPlayerPose* target = npc.combatTarget != 0 ? poses.find(npc.combatTarget, npc.dimension) : nullptr;
    // These checks run in every step, also while a stage is waiting, so losing the target ends the
    // action at once instead of at its deadline. A second cancel in the same step does nothing.
    if (!in_combat_mode(npc) || held_back(npc, step.now) || target == nullptr) {
        cancel_npc_combat_action(step, state, npc);
        step.npcs.set_combat_status(npc.id, "idle", 0);
        return;
    }
    if (!target_reachable(npc, *target, segment_test)) {
        cancel_npc_combat_action(step, state, npc);
        step.npcs.set_combat_status(npc.id, "blocked-or-out-of-range", 0);
        return;
    }
    // Two separate waits: readyAtMs holds back a new action after the last one, and the stage
    // deadline holds back the next request of a running one.
    if (step.now < state.readyAtMs || (state.stage != 0 && step.now < state.stageDeadlineMs)) return;
    if (npc.weaponMode == kNpcModeMagic) {
        cast(step, state, npc, *target);
    } else {
        shoot(step, state, npc, *target);
    }
}

// The states of NPCs that are gone end, with their arrows, bolts and spells.
void remove_vanished(const NpcCombatStep& step, NpcCombatStates& states, const std::vector<std::uint32_t>& ids) {
    // The binary search needs ids in rising order. The list is filled in the order for_each_record
    // visits the records and is not sorted here, so that order must be by id; otherwise a living
    // NPC could be taken for gone.
    const auto exists = [&](std::uint32_t id) { return std::ranges::binary_search(ids, id); };
    for (auto it = states.begin(); it != states.end();) {
        if (exists(it->first)) {
            ++it;
            continue;
        }
        append(step.out.ranged, step.ranged.remove_actor(it->first, step.now));
        append(step.out.magic, step.magic.remove_actor(it->first, step.now));
        it = states.erase(it);
    }
}

}  // namespace

NpcCombatState::NpcCombatState() {
    shotRequest.set(Net::RangedShotRequestPacket::weapon_mode, kRangedAmmoArrows);
    shotRequest.set(Net::RangedShotRequestPacket::direction, {1.0f, 0.0f, 0.0f});
    castRequest.set(Net::SpellCastRequestPacket::level, kCastLevel);
    castRequest.set(Net::SpellCastRequestPacket::catalog_hash, MagicReplication::kSpellCatalogHash);
    castRequest.set(Net::SpellCastRequestPacket::direction, {1.0f, 0.0f, 0.0f});
}

NpcCombatStates make_npc_combat_states() {
    NpcCombatStates states;
    states.max_load_factor(1.0f);
    return states;
}

NpcCombatState& find_or_create_npc_combat_state(NpcCombatStates& states, std::uint32_t npc) {
    // An existing state is returned unchanged. References into an unordered_map survive a rehash,
    // so adding other NPCs does not invalidate the result; only erasing this entry does.
    return states.try_emplace(npc).first->second;
}

void cancel_npc_combat_action(const NpcCombatStep& step, NpcCombatState& state, const NpcRecord& npc) {
    // Makes the call free of effect for an idle NPC, so callers need not check first, and the
    // cooldown is not pushed back in every idle step.
    if (state.stage == 0) return;
    // The running action belongs to the mode it started in, which a mode change has not yet
    // replaced in the synced mode.
    if (state.syncedWeaponMode == kNpcModeMagic) {
        state.castRequest.set(Net::SpellCastRequestPacket::phase, CastPhase::kCancel);
        state.castRequest.set(Net::SpellCastRequestPacket::sequence, next(state.requestSequence));
        append(step.out.magic, step.magic.handle_cast_request(npc.id, state.castRequest, step.now));
    } else {
        state.shotRequest.set(Net::RangedShotRequestPacket::request_kind, DrawState::kReset);
        state.shotRequest.set(Net::RangedShotRequestPacket::sequence, next(state.requestSequence));
        append(step.out.ranged, step.ranged.handle_shot_request(npc.id, state.shotRequest, step.now));
    }
    state.stage = 0;
    // Takes the later time, so a cancel never shortens a wait: at 3000 with a cooldown of 1000, a
    // readyAtMs of 5000 stays.
    state.readyAtMs = std::max(state.readyAtMs, step.now + npc.cooldownMs);
}

void drop_attack_once_target(NpcSystem& npcs, const NpcRecord& npc, std::uint64_t now) {
    if (npc.attackOnce != 1) return;
    NpcControlRequest request;
    request.kind = NpcControlRequest::kCombatTarget;
    request.target = 0;
    // This changes the record in the NPC system, not the copy passed in, so the rest of the
    // current step still sees the old target.
    npcs.apply_control_request(npc.id, request, now);
}

NpcCombatResult update_npc_magic_and_ranged(NpcCombatStates& states, NpcSystem& npcs,
                                            std::span<const NpcPlayerPose> players, RangedReplication& ranged,
                                            MagicReplication& magic, std::uint64_t now,
                                            const NpcSegmentTest& segment_test) {
    NpcCombatResult result;
    // Holds a reference to result, so everything the step appends ends up in the value returned
    // below.
    const NpcCombatStep step{npcs, ranged, magic, now, result};
    const TargetPoses poses(players);
    // Copies of the fighters' records only (a step may change its own NPC's), and every id for
    // the states of NPCs that are gone.
    std::vector<NpcRecord> fighters;
    std::vector<std::uint32_t> ids;
    ids.reserve(npcs.count());
    npcs.for_each_record([&](const NpcRecord& npc) {
        ids.push_back(npc.id);
        if (is_combat_npc(states, npc)) fighters.push_back(npc);
    });
    for (const NpcRecord& npc : fighters) {
        step_npc(step, find_or_create_npc_combat_state(states, npc.id), npc, poses, segment_test);
    }
    remove_vanished(step, states, ids);
    return result;
}

// The services hold references, so the sessions, the NPC system and both replications must outlive
// this object.
NpcCombat::NpcCombat(NpcCombatServices services) : s_(std::move(services)), states_(make_npc_combat_states()) {}

void NpcCombat::run_step(std::span<const NpcPlayerPose> players, std::uint64_t now) {
    const NpcCombatResult result =
        update_npc_magic_and_ranged(states_, s_.npcs, players, s_.ranged, s_.magic, now, s_.segment_test);
    // An unset trigger is passed to the ranged side as a null pointer, while the magic side gets
    // the function object itself.
    dispatch_ranged_results(s_.sessions, result.ranged, s_.raise ? &s_.raise : nullptr);
    dispatch_magic_results(s_.sessions, result.magic, s_.raise);
}

namespace {

// An empty optional means the system holds nothing of that kind for the NPC, and the viewer is
// sent nothing.
template <typename Record>
void send_present(ENetPeer* viewer, const std::optional<Record>& record) {
    if (record) Net::send_reliable(viewer, *record);
}

}  // namespace

void NpcCombat::send_stream_in_state(ENetPeer* viewer, std::uint32_t npc, std::uint64_t now) const {
    if (viewer == nullptr) return;
    send_present(viewer, s_.ranged.build_weapon_state_packet(npc, now));
    send_present(viewer, s_.ranged.build_actor_state_packet(npc, now));
    send_present(viewer, s_.magic.find_spell_equip_state(npc));
    send_present(viewer, s_.magic.build_cast_state_packet(npc, now));
    for (const Net::RangedProjectilePacket& arrow : s_.ranged.build_projectile_snapshot(npc, now)) {
        Net::send_reliable(viewer, arrow);
    }
    for (const Net::SpellProjectilePacket& spell : s_.magic.build_projectile_snapshot(npc, now)) {
        Net::send_reliable(viewer, spell);
    }
}

}  // namespace QELMP::Server
