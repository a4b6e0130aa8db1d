/*
 * Delivers a batch of ranged results in three full passes, so session effects are in place before
 * a script handler runs, and the batch's script events are raised before its first packet leaves.
 * The event pass splits on the actor id: NPC results go to a short set of events, player results
 * to a switch on the packet's variant index. The send pass asks receives_ranged_result for each
 * session and sends the packet on the channel the result names. Apart from a log-once flag, the
 * functions keep no state of their own; they work on the session map and the list passed in.
 */
#include "protocol/combat/RangedResults.h"

#include <utility>

#include "core/foundation/Log.h"
#include "core/foundation/SteadyClock.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/RangedRecords.h"
#include "world/npcs/NpcRecord.h"

namespace QELMP::Server {

namespace {

// Passed with the impact's time to the movement budget of the player who was hit, in milliseconds.
constexpr std::uint64_t kHitMovementGraceMs = 750;
// Impacts of other kinds give no movement grace, even when they carry a hit actor id.
constexpr std::uint8_t kImpactActorRecord = 1;

// Alternatives of the result packet.
constexpr std::size_t kActorState = 0;
// These numbers must match the order of the packet types in the variant. If the order changes, the
// switch in raise_player_events picks the wrong case and its std::get throws
// std::bad_variant_access.
constexpr std::size_t kProjectile = 1;
constexpr std::size_t kProjectileRemove = 3;
// Index 2 has no constant here: in raise_player_events it falls to the default case and raises no
// event, but send_result still sends it.
constexpr std::size_t kImpact = 4;

using V = ScriptValue;

V integer(std::int64_t value) { return V::from_integer(value); }
V number(float value) { return V::from_double(static_cast<double>(value)); }

// A mode other than crossbow, including an unknown one, is reported to scripts as "bow".
std::string weapon_word(std::uint8_t mode) { return mode == kRangedModeCrossbow ? "crossbow" : "bow"; }

// The actor may be a player or an NPC, so both stream sets of the session are asked.
bool sees(const PlayerSession& session, std::uint32_t actor_id) {
    return session.streamed_ids.contains(actor_id) || session.streamed_npc_ids.count(actor_id) != 0;
}

// A hit player gets a short movement grace: the client may be pushed by the hit.
void apply_session_effects(PlayerSessionMap& sessions, const RangedResult& result) {
    const auto* impact = std::get_if<Net::RangedProjectileImpactPacket>(&result.packet);
    // get_if gives null for another packet type and for a variant that lost its value, so neither
    // reaches the reads below.
    if (impact == nullptr || impact->get(Net::RangedProjectileImpactPacket::impact_kind) != kImpactActorRecord) return;
    const std::uint32_t hit = impact->get(Net::RangedProjectileImpactPacket::hit_actor_id);
    if (hit == 0) return;
    PlayerSession* session = sessions.find_by_player_id(hit);
    // The hit id may belong to no session, and a result bound to a dimension must not touch a
    // player who is now in another one. A result without a dimension passes.
    if (session == nullptr || (result.dimension && *result.dimension != session->dimension)) return;
    const std::uint64_t time = impact->get(Net::RangedProjectileImpactPacket::server_time_ms);
    // The impact's own server time is preferred; the steady clock stands in only when the packet
    // carries 0.
    session->movement_budget.reset(time != 0 ? time : steady_now_ms(), kHitMovementGraceMs);
}

// An NPC's launched or removed projectiles raise no event; only its state changes and its impacts
// on an actor do.
void raise_npc_events(const ServerEventTrigger& raise, const RangedResult& result) {
    const std::int64_t npc = result.actor_id;
    if (const auto* state = std::get_if<Net::RangedActorStatePacket>(&result.packet)) {
        raise("onNpcProjectileState",
              {integer(npc), V::from_string("ranged"), integer(state->get(Net::RangedActorStatePacket::draw_state)),
               integer(state->get(Net::RangedActorStatePacket::status)),
               integer(state->get(Net::RangedActorStatePacket::reason))});
    } else if (const auto* impact = std::get_if<Net::RangedProjectileImpactPacket>(&result.packet)) {
        const std::uint32_t hit = impact->get(Net::RangedProjectileImpactPacket::hit_actor_id);
        // A hit id of 0 means no actor was struck, so no attack is reported. Damage is not tested
        // here: a hit for 0 damage still raises onNpcAttack.
        if (hit == 0) return;
        raise("onNpcAttack",
              {integer(npc), integer(hit), number(impact->get(Net::RangedProjectileImpactPacket::damage)),
               integer(impact->get(Net::RangedProjectileImpactPacket::shot_id))});
    }
}

void raise_impact_events(const ServerEventTrigger& raise, const Net::RangedProjectileImpactPacket& p) {
    const std::int64_t owner = p.get(Net::RangedProjectileImpactPacket::owner_id);
    const std::int64_t hit = p.get(Net::RangedProjectileImpactPacket::hit_actor_id);
    const std::int64_t shot = p.get(Net::RangedProjectileImpactPacket::shot_id);
    const std::string word = weapon_word(p.get(Net::RangedProjectileImpactPacket::weapon_mode));
    const float dealt = p.get(Net::RangedProjectileImpactPacket::damage);
    const float health = p.get(Net::RangedProjectileImpactPacket::health);
    // Raised for misses too, with a hit id of 0, so scripts see where each shot ended.
    raise("onPlayerRangedImpact",
          {integer(owner), integer(hit), integer(p.get(Net::RangedProjectileImpactPacket::projectile_id)),
           integer(shot), V::from_string(word), number(dealt), number(health),
           V::from_bool((p.get(Net::RangedProjectileImpactPacket::flags) & 1) != 0),
           number(p.get(Net::RangedProjectileImpactPacket::position_x)),
           number(p.get(Net::RangedProjectileImpactPacket::position_y)),
           number(p.get(Net::RangedProjectileImpactPacket::position_z))});
    // The negated comparison also stops a NaN damage, which "dealt <= 0" would let through.
    if (hit == 0 || !(dealt > 0.0f)) return;
    raise("onPlayerHit", {integer(owner), integer(hit), number(dealt), V::from_string(word), integer(shot)});
    // The ids swap places between the two events. If player 3 hits actor 8 for 12.5, onPlayerHit
    // starts with 3, 8, 12.5 and onPlayerDamage with 8, 12.5, the remaining health and then 3.
    raise("onPlayerDamage", {integer(hit), number(dealt), number(health), integer(owner), V::from_string(word)});
}

void raise_player_events(const ServerEventTrigger& raise, const RangedResult& result) {
    // index() does not throw on a variant without a value; it returns variant_npos, which lands in
    // the default case.
    switch (result.packet.index()) {
        case kActorState: {
            const auto& p = std::get<Net::RangedActorStatePacket>(result.packet);
            raise("onPlayerRangedState", {integer(p.get(Net::RangedActorStatePacket::actor_id)),
                                          integer(p.get(Net::RangedActorStatePacket::draw_id)),
                                          integer(p.get(Net::RangedActorStatePacket::shot_id)),
                                          V::from_string(weapon_word(p.get(Net::RangedActorStatePacket::weapon_mode))),
                                          integer(p.get(Net::RangedActorStatePacket::draw_state)),
                                          integer(p.get(Net::RangedActorStatePacket::status)),
                                          integer(p.get(Net::RangedActorStatePacket::reason)),
                                          integer(p.get(Net::RangedActorStatePacket::ammunition_count))});
            break;
        }
        case kProjectile: {
            const auto& p = std::get<Net::RangedProjectilePacket>(result.packet);
            raise("onPlayerRangedShot", {integer(p.get(Net::RangedProjectilePacket::owner_id)),
                                         integer(p.get(Net::RangedProjectilePacket::projectile_id)),
                                         integer(p.get(Net::RangedProjectilePacket::shot_id)),
                                         V::from_string(weapon_word(p.get(Net::RangedProjectilePacket::weapon_mode))),
                                         number(p.get(Net::RangedProjectilePacket::position_x)),
                                         number(p.get(Net::RangedProjectilePacket::position_y)),
                                         number(p.get(Net::RangedProjectilePacket::position_z)),
                                         number(p.get(Net::RangedProjectilePacket::velocity_x)),
                                         number(p.get(Net::RangedProjectilePacket::velocity_y)),
                                         number(p.get(Net::RangedProjectilePacket::velocity_z))});
            break;
        }
        case kProjectileRemove: {
            const auto& p = std::get<Net::RangedProjectileRemovePacket>(result.packet);
            raise("onPlayerRangedProjectileDestroy",
                  {integer(result.actor_id), integer(p.get(Net::RangedProjectileRemovePacket::projectile_id)),
                   integer(p.get(Net::RangedProjectileRemovePacket::reason))});
            break;
        }
        case kImpact: raise_impact_events(raise, std::get<Net::RangedProjectileImpactPacket>(result.packet)); break;
        default: break;
    }
}

void send_result(PlayerSessionMap& sessions, const RangedResult& result) {
    // A result whose packet was lost to an exception has nothing to send; it must not end the run.
    if (result.packet.valueless_by_exception()) {
        static bool logged = false;
        if (!std::exchange(logged, true)) log_to_stream(stderr, "[ranged] a result without a packet was skipped\n");
        return;
    }
    for (const PlayerSession& session : sessions) {
        if (!receives_ranged_result(session, result)) continue;
        // The lambda is generic because each alternative is a different packet type; the visit
        // picks the typed send.
        std::visit([&](const auto& packet) { Net::send_on_channel_value(session.peer, result.channel, packet); },
                   result.packet);
    }
}

}  // namespace

// Dimension and peer are tested before the id is read. Then the audience decides: for a result
// with actor 5 and other 9, player 9 who does not have 5 streamed in receives it only under
// kRangedAudienceActorViewersOther. An audience value not listed reaches nobody.
bool receives_ranged_result(const PlayerSession& session, const RangedResult& result) {
    if (result.dimension && *result.dimension != session.dimension) return false;
    if (!is_broadcast_eligible(session.peer)) return false;
    const std::uint32_t id = peer_player_id(session.peer);
    const bool actor = id == result.actor_id;
    switch (result.audience) {
        case kRangedAudienceActor: return actor;
        // The actor is shut out explicitly, even if its own id were in its stream set.
        case kRangedAudienceViewers: return !actor && sees(session, result.actor_id);
        case kRangedAudienceActorAndViewers: return actor || sees(session, result.actor_id);
        case kRangedAudienceActorViewersOther: return actor || id == result.other_id || sees(session, result.actor_id);
        default: return false;
    }
}

void dispatch_ranged_results(PlayerSessionMap& sessions, const RangedResults& results,
                             const ServerEventTrigger* events) {
    for (const RangedResult& result : results) apply_session_effects(sessions, result);
    // Both the pointer and the function are tested, since calling an empty std::function throws
    // std::bad_function_call.
    if (events != nullptr && *events) {
        for (const RangedResult& result : results) {
            // Ids from kFirstNpcId upward are NPCs, so the id alone chooses the event set.
            if (result.actor_id >= kFirstNpcId) {
                raise_npc_events(*events, result);
            } else {
                raise_player_events(*events, result);
            }
        }
    }
    for (const RangedResult& result : results) send_result(sessions, result);
}

}  // namespace QELMP::Server
