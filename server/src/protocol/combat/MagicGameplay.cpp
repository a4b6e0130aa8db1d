/*
 * Connects the magic replication to the sessions, the packet handlers and the main loop. Inputs
 * from a client first bring the stored poses up to date where the replication reads them, then go
 * to the replication, and the results that come back are dispatched at once. The projectile step
 * follows the same path once a pass, with the strikes on monsters and the health of struck players
 * applied between the update and the dispatch. The order inside each method matters, since
 * dispatching runs script events and sends packets that should find the new state in place.
 */
#include "protocol/combat/MagicGameplay.h"

#include <algorithm>
#include <cmath>

#include "protocol/combat/MagicPosition.h"
#include "protocol/combat/ProjectileHits.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/players/Progression.h"
#include "world/magic/MagicReplication.h"

namespace QELMP::Server {

namespace {

// The type 21 of a player's own accepted release, whose mana becomes the player's stat.
const Net::SpellCastStatePacket* accepted_release(const MagicResults& results, std::uint32_t player) {
    // The first match wins. The pointer aims into the list itself, so it is good only while the
    // list lives; a refused cast leaves it null.
    for (const MagicResult& result : results) {
        const auto* state = std::get_if<Net::SpellCastStatePacket>(&result.packet);
        if (state != nullptr && state->get(Net::SpellCastStatePacket::actor_id) == player &&
            state->get(Net::SpellCastStatePacket::phase) == CastPhase::kRecovery &&
            state->get(Net::SpellCastStatePacket::status) == CastStatus::kAccepted) {
            return state;
        }
    }
    return nullptr;
}

// The players the step's impacts struck, with their health after the hit.
std::vector<ProjectileHealthHit> struck_players(const MagicResults& results) {
    std::vector<ProjectileHealthHit> struck;
    for (const MagicResult& result : results) {
        const auto* impact = std::get_if<Net::SpellProjectileImpactPacket>(&result.packet);
        // A hit actor of 0 means the projectile struck no actor, so there is no health to apply.
        if (impact == nullptr || impact->get(Net::SpellProjectileImpactPacket::hit_actor_id) == 0) continue;
        struck.push_back({impact->get(Net::SpellProjectileImpactPacket::hit_actor_id),
                          impact->get(Net::SpellProjectileImpactPacket::owner_id), result.dimension,
                          impact->get(Net::SpellProjectileImpactPacket::health),
                          (impact->get(Net::SpellProjectileImpactPacket::flags) & 1) != 0});
    }
    return struck;
}

// The replication answers with an empty optional where it has nothing to tell about a player; that
// record is then left out of the stream-in.
template <class Record>
void send_if(ENetPeer* receiver, const std::optional<Record>& record) {
    if (record) Net::send_reliable(receiver, *record);
}

}  // namespace

// The services hold references to the sessions, the replication and the progression counter, so
// those must outlive this object.
MagicGameplay::MagicGameplay(MagicServices services) : services_(std::move(services)) {}

// The handlers capture this object and must not be called after it is gone. Equipping skips the
// pose refresh, and an aim input yields no results to dispatch.
void MagicGameplay::install(PacketHandlerTable& path) {
    path.set_handler(Net::SpellEquipPacket::kType,
                     typed_handler<Net::SpellEquipPacket>(
                         [this](const PacketContext& c, const Net::SpellEquipPacket& p) {
                             dispatch(services_.magic.handle_spell_equip(c.session.player_id, p, c.now_ms));
                         }));
    path.set_handler(Net::SpellCastRequestPacket::kType,
                     typed_handler<Net::SpellCastRequestPacket>(
                         [this](const PacketContext& c, const Net::SpellCastRequestPacket& p) {
                             handle_cast_request(c.session, p, c.now_ms);
                         }));
    path.set_handler(Net::SpellAimPacket::kType,
                     typed_handler<Net::SpellAimPacket>([this](const PacketContext& c, const Net::SpellAimPacket& p) {
                         refresh_poses_before_input(c.now_ms);
                         services_.magic.handle_aim_input(c.session.player_id, p, c.now_ms);
                     }));
    path.set_handler(Net::SpellProjectileInputPacket::kType,
                     typed_handler<Net::SpellProjectileInputPacket>(
                         [this](const PacketContext& c, const Net::SpellProjectileInputPacket& p) {
                             refresh_poses_before_input(c.now_ms);
                             dispatch(services_.magic.handle_projectile_input(c.session.player_id, p, c.now_ms));
                         }));
}

void MagicGameplay::handle_cast_request(PlayerSession& session, const Net::SpellCastRequestPacket& packet,
                                        std::uint64_t now) {
    // Must come before the request, which would otherwise be judged by the poses of the last
    // sweep.
    refresh_poses_before_input(now);
    const std::uint32_t player = session.player_id;
    const MagicResults results = services_.magic.handle_cast_request(player, packet, now);
    // The stat is written before the dispatch, so a script handler run by the release event
    // already finds the mana the cast left. Results without an accepted release, such as a
    // rejection, change no stat but are still dispatched.
    if (const Net::SpellCastStatePacket* release = accepted_release(results, player)) {
        set_progression_value(services_.sessions, player, Net::ProgressionValueKind::stat,
                              static_cast<std::uint16_t>(kStatMana), false, services_.progression_values,
                              release->get(Net::SpellCastStatePacket::mana), now);
    }
    dispatch(results);
}

void MagicGameplay::send_magic_state(ENetPeer* receiver, const PlayerSession& target, std::uint64_t now) const {
    const MagicReplication& magic = services_.magic;
    const std::uint32_t id = target.player_id;
    send_if(receiver, magic.find_spell_equip_state(id));
    send_if(receiver, magic.build_state_sync_packet(id, now));
    send_if(receiver, magic.find_active_effect(id, now));
    send_if(receiver, magic.build_cast_state_packet(id, now));
    // Projectiles in flight go last, after the cast state they may belong to, one reliable packet
    // for each.
    for (const Net::SpellProjectilePacket& projectile : magic.build_projectile_snapshot(id, now)) {
        Net::send_reliable(receiver, projectile);
    }
}

void MagicGameplay::refresh_poses(std::uint64_t now) {
    sweep_magic_positions(services_.magic, services_.sessions, now, changed_actors_);
}

// While magic is disabled these inputs read no pose.
void MagicGameplay::refresh_poses_before_input(std::uint64_t now) {
    if (services_.magic.enabled()) refresh_poses(now);
}

std::size_t MagicGameplay::projectile_count() const { return services_.magic.projectile_count(); }

void MagicGameplay::run_projectile_step(std::uint64_t pass_now) {
    MagicReplication& magic = services_.magic;
    refresh_poses(pass_now);
    std::vector<ActorCapsule> targets;
    // Gathering capsules is skipped when nothing is in flight or no hit services are set; the
    // update then gets an empty list.
    if (hits_ != nullptr && magic.projectile_count() != 0) collect_projectile_targets(*hits_, targets);
    // Read again after the sweep and the target gathering, so the update, the hits and the deaths
    // share one later time, while the poses were swept at the pass's time.
    const std::uint64_t now = services_.clock();
    const MagicResults results = magic.update(now, targets.data(), targets.size());
    // Taken before the null check below, so the hits are collected in each step, also when there
    // is nothing to apply them to.
    const std::vector<MonsterProjectileHit> hits = magic.take_hits();
    if (hits_ == nullptr) {
        dispatch(results);
        return;
    }
    apply_player_hits_on_monsters(*hits_, hits, now);
    // The health goes in before the dispatch, so event handlers meet the new values. The deaths
    // are kept back until after it, so the impact that killed is announced before the death that
    // follows from it.
    const std::vector<ProjectileDeath> deaths =
        apply_projectile_health(hits_->life, struck_players(results), false, now);
    dispatch(results);
    finish_projectile_deaths(hits_->life, deaths, "spell");
}

}  // namespace QELMP::Server
