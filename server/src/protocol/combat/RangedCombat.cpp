/*
 * Connects player sessions and packets with the ranged simulation behind s_.ranged. Shot, aim and
 * projectile packets first bring the simulation's poses up to date, then go to it, and the results
 * it returns are dispatched to the sessions. The main loop's step does the same for arrows in
 * flight and also applies their hits when hits_ is set. Sessions hold the inventory and health
 * while the simulation holds ammunition and projectiles, so this code copies changes from one side
 * to the other.
 */
#include "protocol/combat/RangedCombat.h"

#include "protocol/combat/ProjectileHits.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/items/WorldItemTransactions.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/players/PoseRefresh.h"
#include "protocol/players/PoseSweep.h"
#include "protocol/players/PositionControl.h"
#include "protocol/players/Progression.h"

namespace QELMP::Server {

namespace {

constexpr const char* kCoreResource = "core";

// Talent flag rows of the level-0 bow and crossbow talents; levels 1 and 2 follow them.
constexpr std::size_t kBowTalent = 25;       // bow0
constexpr std::size_t kCrossbowTalent = 28;  // cb0

// Shot request flags the dispatcher reads itself.
constexpr std::uint16_t kRequestNamesWeapon = 1;
constexpr std::uint16_t kRequestDrawn = 2;

// The flags are packed into 64-bit words: bit 26 is word 0, bit 26, and bit 70 would be word 1,
// bit 6.
bool has_flag(const SkillSet& flags, std::size_t bit) { return (flags[bit / 64] >> (bit % 64) & 1) != 0; }

// The highest level is tested first, so it wins when several flags are set. Having only the
// level-0 talent gives the same 0 as having none, which is why that row is not read.
std::uint8_t talent_level(const SkillSet& flags, std::size_t level0) {
    if (has_flag(flags, level0 + 2)) return 2;
    if (has_flag(flags, level0 + 1)) return 1;
    return 0;
}

// Any mode other than the crossbow's counts as using arrows.
const char* ammunition_code(std::uint8_t mode) { return mode == kRangedModeCrossbow ? "bolt" : "arrow"; }

// The players the step's arrows and bolts struck, with their health after the hit.
std::vector<ProjectileHealthHit> struck_players(const RangedResults& results) {
    std::vector<ProjectileHealthHit> struck;
    for (const RangedResult& result : results) {
        const auto* impact = std::get_if<Net::RangedProjectileImpactPacket>(&result.packet);
        // The results mix several packet types; only impacts that name a struck actor concern
        // health, and an actor id of 0 means none was struck.
        if (impact == nullptr || impact->get(Net::RangedProjectileImpactPacket::hit_actor_id) == 0) continue;
        struck.push_back({impact->get(Net::RangedProjectileImpactPacket::hit_actor_id),
                          impact->get(Net::RangedProjectileImpactPacket::owner_id), result.dimension,
                          impact->get(Net::RangedProjectileImpactPacket::health),
                          (impact->get(Net::RangedProjectileImpactPacket::flags) & 1) != 0});
    }
    return struck;
}

}  // namespace

// Position and time are read without a check for a snapshot, so the caller must know that there is
// one, as update_ranged_position does. Strength, dexterity and talents keep the pose's defaults
// while their source is not valid.
RangedActorPose ranged_pose_of(const PlayerSession& session) {
    RangedActorPose pose;
    pose.actor_id = session.player_id;
    pose.time_ms = session.snapshot_ms;
    pose.x = session.snapshot.get(Net::PlayerMovementPacket::x);
    pose.y = session.snapshot.get(Net::PlayerMovementPacket::y);
    pose.z = session.snapshot.get(Net::PlayerMovementPacket::z);
    pose.yaw = session.snapshot.get(Net::PlayerMovementPacket::yaw);
    const PoseFigures figures = pose_figures(session);
    const auto [health, max_health] = figures.health;
    pose.health = health;
    pose.max_health = max_health;
    if (session.combat_figures.valid) {
        pose.dexterity = session.combat_figures.dexterity;
        pose.strength = session.combat_figures.strength;
    }
    pose.protections = figures.defences;
    // Index 2 is the point kind, the one bows and crossbows strike with.
    pose.point_protection = pose.protections[2];
    if (session.state_images.has_progression) {
        const SkillSet talents = talent_flags(session.state_images.progression);
        pose.bow_talent = talent_level(talents, kBowTalent);
        pose.crossbow_talent = talent_level(talents, kCrossbowTalent);
    }
    pose.dimension = session.dimension;
    return pose;
}

// The handlers capture this, so the object has to outlive their use in the table.
void RangedCombat::install(PacketHandlerTable& receive_path) {
    receive_path.set_handler(Net::RangedShotRequestPacket::kType,
                             typed_handler<Net::RangedShotRequestPacket>(
                                 [this](const PacketContext& context, const Net::RangedShotRequestPacket& packet) {
                                     handle_shot_request(context.session, packet, context.now_ms);
                                 }));
    receive_path.set_handler(Net::RangedAimPacket::kType,
                             typed_handler<Net::RangedAimPacket>(
                                 [this](const PacketContext& context, const Net::RangedAimPacket& packet) {
                                     handle_aim_input(context.session, packet, context.now_ms);
                                 }));
    receive_path.set_handler(Net::RangedProjectileInputPacket::kType,
                             typed_handler<Net::RangedProjectileInputPacket>(
                                 [this](const PacketContext& context, const Net::RangedProjectileInputPacket& packet) {
                                     handle_projectile_input(context.session, packet, context.now_ms);
                                 }));
}

// Runs in a fixed order: refresh poses, arm the named weapon, make the shot, copy the ammunition
// count to the inventory, then dispatch the shot's results.
void RangedCombat::handle_shot_request(PlayerSession& session, const Net::RangedShotRequestPacket& request,
                                       std::uint64_t now) {
    // The sweep comes first so that the request is judged against the players' latest positions
    // and figures.
    sweep_ranged_positions(now);
    const std::uint32_t player = session.player_id;
    const std::uint8_t mode = request.get(Net::RangedShotRequestPacket::weapon_mode);
    const std::uint16_t flags = request.get(Net::RangedShotRequestPacket::flags);
    const std::uint32_t weapon = request.get(Net::RangedShotRequestPacket::weapon_item_id);
    // Read before arming as well as before the shot, so a change made by either call shows up in
    // the comparison below.
    const std::optional<std::uint16_t> before = s_.ranged.ammo(player, mode);
    // A request naming an owned weapon arms it first, so that a client whose equipment report
    // is still under way can shoot.
    if (request.get(Net::RangedShotRequestPacket::request_kind) != DrawState::kPutAway &&
        (flags & kRequestNamesWeapon) != 0 && owns_ranged_weapon(session, mode, weapon)) {
        // The arming results are dispatched at once, so they go out ahead of the shot's own.
        dispatch(s_.ranged.set_weapon_state(player, mode, weapon, (flags & kRequestDrawn) != 0, now), true);
    }
    const RangedResults results = s_.ranged.handle_shot_request(player, request, now);
    const std::optional<std::uint16_t> after = s_.ranged.ammo(player, mode);
    // The count is copied only when it is known on both sides and differs: 12 before and 11 after
    // stores 11, while a refused shot that used nothing sends nothing.
    if (before && after && *before != *after) {
        // The arming dispatch above may have raised script events, so the session is looked up
        // again by id instead of using the reference.
        if (PlayerSession* again = s_.sessions.find_by_player_id(player)) sync_ammunition(*again, mode, *after);
    }
    // Dispatched after the inventory is updated, so script handlers raised from here find the new
    // ammunition count.
    dispatch(results, true);
}

// Unlike a shot or a projectile input, an aim update dispatches nothing.
void RangedCombat::handle_aim_input(PlayerSession& session, const Net::RangedAimPacket& packet, std::uint64_t now) {
    sweep_ranged_positions(now);
    s_.ranged.handle_aim_input(session.player_id, packet, now);
}

void RangedCombat::handle_projectile_input(PlayerSession& session, const Net::RangedProjectileInputPacket& packet,
                                           std::uint64_t now) {
    sweep_ranged_positions(now);
    dispatch(s_.ranged.handle_projectile_input(session.player_id, packet, now), true);
}

void RangedCombat::handle_weapon_input(std::uint32_t player, const Net::EquipmentStatePacket& packet,
                                       std::uint64_t now) {
    dispatch(s_.ranged.handle_weapon_input(player, packet, now), true);
}

// The weapon report's results raise no script events.
void RangedCombat::handle_weapon_mode(std::uint32_t player, std::uint8_t kind, std::uint32_t weapon_id,
                                      std::uint64_t now) {
    dispatch(s_.ranged.handle_weapon_mode(player, kind, weapon_id, now), false);
}

namespace {

bool ranged_pose_wanted(const PlayerSession& session) {
    return session.joined && session.has_snapshot && session.player_id != 0;
}

}  // namespace

// Returns true only when the pose was really refreshed; a player who is not ready or whose inputs
// have not changed costs no update.
bool RangedCombat::update_ranged_position(PlayerSession& session) {
    if (!ranged_pose_wanted(session)) return false;
    // A function rather than a stored number, because the revision is needed both before the
    // updates and after them.
    const auto revision = [this, &session] { return s_.ranged.actor_revision(session.player_id); };
    PoseRefreshGate gate(session.pose_refresh.ranged, session, revision);
    if (!gate.due()) return false;
    // Twice: the second makes the pose its own previous one, as the next refresh over the same
    // inputs would, so the gate skips from the next refresh on.
    const RangedActorPose pose = ranged_pose_of(session);
    s_.ranged.update_actor_pose(pose);
    s_.ranged.update_actor_pose(pose);
    // The revision is read again here, so that one moved by the two updates above is not taken for
    // an outside change at the next refresh.
    gate.ran(revision(), true);
    return true;
}

// Answers whether a refresh is due without doing it. The precondition and the revision must stay
// the same as in update_ranged_position, or the sweep would get two different answers.
const char* RangedCombat::ranged_position_due_input(const PlayerSession& session) const {
    if (!ranged_pose_wanted(session)) return nullptr;
    return pose_refresh_due_input(session.pose_refresh.ranged, session, s_.ranged.actor_revision(session.player_id));
}

// Brings one receiver up to date on a single player: the weapon state if there is one, then each
// projectile in the snapshot, which is sent even without a weapon state.
void RangedCombat::send_ranged_state(ENetPeer* receiver, const PlayerSession& target, std::uint64_t now) {
    if (const auto weapon = s_.ranged.build_weapon_state_packet(target.player_id, now)) {
        Net::send_reliable(receiver, *weapon);
    }
    for (const Net::RangedProjectilePacket& projectile : s_.ranged.build_projectile_snapshot(target.player_id, now)) {
        Net::send_reliable(receiver, projectile);
    }
}

void RangedCombat::remove_player(std::uint32_t player, std::uint64_t now) {
    dispatch(s_.ranged.remove_actor(player, now), true);
}

void RangedCombat::sweep_ranged_positions(std::uint64_t now) {
    // changed_actors_ is a member filled anew for each sweep; the returned flag tells the sweep to
    // treat all players as changed.
    const bool all_changed = s_.ranged.take_changed_actors(changed_actors_);
    sweep_pose_refresh(s_.sessions,
                       PoseSweep{.kind = PoseRefreshKind::ranged,
                                 .now_ms = now,
                                 .changed_players = changed_actors_,
                                 .all_changed = all_changed,
                                 .refresh = [this](PlayerSession& s) { return update_ranged_position(s); },
                                 .due_input = [this](const PlayerSession& s) { return ranged_position_due_input(s); }});
}

std::size_t RangedCombat::projectile_count() const { return s_.ranged.projectile_count(); }

// The order matters: poses, targets, simulation, hits on monsters and NPCs, player health,
// dispatch, and last the completed deaths.
void RangedCombat::run_ranged_step(std::uint64_t now) {
    sweep_ranged_positions(now);
    std::vector<ActorCapsule> targets;
    // With no projectile in flight or no hit services, the list stays empty and the step runs
    // without monster and NPC targets.
    if (hits_ != nullptr && s_.ranged.projectile_count() != 0) collect_projectile_targets(*hits_, targets);
    const RangedResults results = s_.ranged.update(now, targets.data(), targets.size());
    // Taken even when hits_ is unset; the hits of that step are then dropped.
    const std::vector<MonsterProjectileHit> hits = s_.ranged.take_hits();
    if (hits_ == nullptr) {
        dispatch(results, true);
        return;
    }
    apply_player_hits_on_monsters(*hits_, hits, now);
    // Player health is stored before the results are dispatched, so script handlers raised by an
    // impact already see the health after it. Passing true keeps unchanged health from being sent.
    const std::vector<ProjectileDeath> deaths =
        apply_projectile_health(hits_->life, struck_players(results), true, now);
    dispatch(results, true);
    // Deaths are completed after the dispatch, so the impact that killed a player is handled
    // before the death that follows from it.
    finish_projectile_deaths(hits_->life, deaths, "ranged");
}

void RangedCombat::dispatch(const RangedResults& results, bool with_events) {
    if (results.empty()) return;
    // A null event pointer is how the dispatcher is told to raise no script events.
    dispatch_ranged_results(s_.sessions, results, with_events ? &s_.trigger_server_event : nullptr);
}

// The server's inventory is updated even when no client callback is set. The client gets the full
// count, not the difference: after a shot that leaves 11 arrows it is told "inventory_set",
// "arrow", 11.
void RangedCombat::sync_ammunition(PlayerSession& session, std::uint8_t mode, std::uint16_t count) {
    const std::string code = ammunition_code(mode);
    store_inventory_count(session, code, count);
    if (!s_.send_client_event) return;
    s_.send_client_event(kCoreResource, session.player_id, kPlayerControlEvent,
                         {ScriptValue::from_string("inventory_set"), ScriptValue::from_string(code),
                          ScriptValue::from_integer(count)});
}

}  // namespace QELMP::Server
