/*
 * Delivers the results of the magic replication in three passes over the whole list: first the
 * effects on struck sessions, then the script events, then the packets to clients. A handler that
 * runs on the first result therefore already sees the stuns of the last one, and packets leave
 * only after the scripts have run. The acting id decides between NPC and player events, and the
 * alternative held by the packet decides which event. Who receives a packet depends on dimension,
 * connection, audience and streaming. The name lookups at the end give scripts readable words for
 * the numeric codes.
 */
#include "protocol/combat/MagicResults.h"

#include <array>
#include <limits>
#include <utility>

#include "core/foundation/Log.h"
#include "core/foundation/SteadyClock.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/MagicRecords.h"
#include "world/npcs/NpcRecord.h"

namespace QELMP::Server {

namespace {

// How long the movement budget is reset for after a knock-back, counted from the impact.
constexpr std::uint64_t kKnockbackGraceMs = 2000;

// In this table and the two after it the position is the numeric code sent in the packet, so
// entries must keep their order and new ones go at the end. Scripts receive these words as event
// arguments, which makes a changed spelling visible to them.
constexpr std::array<std::string_view, 9> kPhaseNames = {"none",    "equip",    "cast_start", "charging", "channeling",
                                                         "release", "recovery", "cancel",     "completed"};
constexpr std::array<std::string_view, 5> kStatusNames = {"pending", "accepted", "rejected", "completed", "cancelled"};
constexpr std::array<std::string_view, 17> kReasonNames = {
    "none",           "server_disabled", "catalog_mismatch", "invalid_spell", "not_implemented", "not_granted",
    "circle_too_low", "not_enough_mana", "cooldown",         "invalid_phase", "duplicate_cast",  "rate_limited",
    "invalid_origin", "invalid_aim",     "invalid_target",   "out_of_range",  "stale_snapshot"};

// A code beyond the table becomes "unknown" instead of reading past its end: status 4 gives
// "cancelled", status 5 gives "unknown".
template <std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, std::uint32_t value) {
    return value < N ? names[value] : std::string_view("unknown");
}

ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }
ScriptValue number(double value) { return ScriptValue::from_double(value); }
ScriptValue text(std::string_view value) { return ScriptValue::from_string(std::string(value)); }

// Null when the player is gone or has moved to another dimension than the one the result belongs
// to. A result without a dimension fits any.
PlayerSession* hit_session(PlayerSessionMap& sessions, const MagicResult& result, std::uint32_t player) {
    PlayerSession* session = sessions.find_by_player_id(player);
    if (session == nullptr || (result.dimension && *result.dimension != session->dimension)) return nullptr;
    return session;
}

// A knock-back gives the hit player movement grace; an ice block's freeze holds it.
void apply_session_effects(PlayerSessionMap& sessions, const MagicResult& result) {
    // Alternative 5 is the impact. A variant that lost its value reports an index matching none of
    // the alternatives, so such a result also leaves here, before std::get could throw.
    if (result.packet.index() != 5) return;
    const auto& impact = std::get<Net::SpellProjectileImpactPacket>(result.packet);
    const std::uint32_t hit = impact.get(Net::SpellProjectileImpactPacket::hit_actor_id);
    if (hit == 0) return;
    PlayerSession* session = hit_session(sessions, result, hit);
    if (session == nullptr) return;
    const std::uint16_t flags = impact.get(Net::SpellProjectileImpactPacket::flags);
    const std::uint64_t time = impact.get(Net::SpellProjectileImpactPacket::server_time_ms);
    // The grace starts at the impact's own time, or at the current steady time when the packet
    // carries 0.
    if ((flags & 0x10) != 0) session->movement_budget.reset(time != 0 ? time : steady_now_ms(), kKnockbackGraceMs);
    if (impact.get(Net::SpellProjectileImpactPacket::spell_id) == kSpellIceBlock && (flags & 0x08) != 0 &&
        result.lock_duration_ms != 0) {
        // The end of the freeze saturates instead of wrapping: the room left above the impact time
        // is compared with the duration before adding. An impact at 5000 with a lock of 3000 ends
        // at 8000.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - time;
        const std::uint64_t end = result.lock_duration_ms > room ? std::numeric_limits<std::uint64_t>::max()
                                                                 : time + result.lock_duration_ms;
        std::uint64_t& stun = session->interaction_state.hit_stun_until_ms;
        // Stun and lock are only ever moved later. If the stun already runs to 9000, a freeze that
        // ends at 8000 leaves it alone.
        if (end > stun) stun = end;
        std::uint64_t& lock = session->hit_reaction.reaction_lock_until_ms;
        if (end > lock) lock = end;
    }
}

// Raises the general state event for each cast state, then at most one specific event with the
// same arguments, so a script can listen to either.
void raise_cast_state(const MagicEventSink& raise, const Net::SpellCastStatePacket& p) {
    const std::uint16_t spell = p.get(Net::SpellCastStatePacket::spell_id);
    const std::uint8_t phase = p.get(Net::SpellCastStatePacket::phase);
    const std::uint8_t status = p.get(Net::SpellCastStatePacket::status);
    const ScriptValueList arguments = {integer(p.get(Net::SpellCastStatePacket::actor_id)),
                                       text(spell_code_name(spell)),
                                       integer(spell),
                                       integer(p.get(Net::SpellCastStatePacket::cast_id)),
                                       text(cast_phase_name(phase)),
                                       text(cast_status_name(status)),
                                       text(cast_reason_name(p.get(Net::SpellCastStatePacket::reason))),
                                       integer(p.get(Net::SpellCastStatePacket::target_actor_id)),
                                       integer(
                                           static_cast<std::int64_t>(p.get(Net::SpellCastStatePacket::phase_start_ms))),
                                       integer(p.get(Net::SpellCastStatePacket::phase_duration_ms)),
                                       number(p.get(Net::SpellCastStatePacket::mana))};
    raise("onPlayerSpellCastState", arguments);
    // The order of the tests settles mixed cases, because status is looked at before phase. A
    // rejected status gives the rejected event in whatever phase it comes, and a cancel phase with
    // a completed status counts as a cancel. A pending state that is neither in the cancel nor in
    // the completed phase raises nothing more.
    const char* follow = nullptr;
    if (status == CastStatus::kCancelled) {
        follow = "onPlayerSpellCastCancel";
    } else if (status == CastStatus::kRejected) {
        follow = "onPlayerSpellCastRejected";
    } else if (phase == CastPhase::kCancel) {
        follow = "onPlayerSpellCastCancel";
    } else if (status == CastStatus::kCompleted || phase == CastPhase::kCompleted) {
        follow = "onPlayerSpellCastComplete";
    } else if (phase == CastPhase::kCastStart && status == CastStatus::kAccepted) {
        // An accepted state counts as a start or a release by its phase. The release test,
        // recovery phase with accepted status, is the same one that makes a cast's mana the
        // player's stat, so the two should change together.
        follow = "onPlayerSpellCastStart";
    } else if (phase == CastPhase::kRecovery && status == CastStatus::kAccepted) {
        follow = "onPlayerSpellRelease";
    }
    if (follow != nullptr) raise(follow, arguments);
}

void raise_impact(const MagicEventSink& raise, const Net::SpellProjectileImpactPacket& p) {
    const std::uint32_t owner = p.get(Net::SpellProjectileImpactPacket::owner_id);
    const std::uint32_t hit = p.get(Net::SpellProjectileImpactPacket::hit_actor_id);
    const std::uint16_t spell = p.get(Net::SpellProjectileImpactPacket::spell_id);
    const double dealt = p.get(Net::SpellProjectileImpactPacket::damage);
    const double health = p.get(Net::SpellProjectileImpactPacket::health);
    // Raised for each impact, also one that struck no actor, whose hit id is then 0. The health is
    // the value after the hit.
    raise("onPlayerSpellImpact",
          {integer(owner), integer(hit), integer(p.get(Net::SpellProjectileImpactPacket::projectile_id)),
           integer(p.get(Net::SpellProjectileImpactPacket::cast_id)), text(spell_code_name(spell)), integer(spell),
           number(dealt), number(health), number(p.get(Net::SpellProjectileImpactPacket::max_health)),
           ScriptValue::from_bool((p.get(Net::SpellProjectileImpactPacket::flags) & 1) != 0),
           number(p.get(Net::SpellProjectileImpactPacket::position_x)),
           number(p.get(Net::SpellProjectileImpactPacket::position_y)),
           number(p.get(Net::SpellProjectileImpactPacket::position_z))});
    // Hit and damage events need a struck actor and real damage. The negated comparison also stops
    // a NaN, which a plain test for zero or less would let through.
    if (hit == 0 || !(dealt > 0.0)) return;
    const std::uint32_t cast = p.get(Net::SpellProjectileImpactPacket::cast_id);
    // The argument order differs between the two: the hit event names the owner first, the damage
    // event the struck actor first.
    raise("onPlayerHit", {integer(owner), integer(hit), number(dealt), text("spell"), integer(cast)});
    raise("onPlayerDamage", {integer(hit), number(dealt), number(health), integer(owner), text("spell")});
}

// NPCs raise events for cast states and impacts alone; their equips, projectiles and removals pass
// silently. Phase, status and reason go out as numbers here, where the player event sends words.
void raise_npc_events(const MagicEventSink& raise, const MagicResult& result) {
    if (result.packet.index() == 1) {
        const auto& p = std::get<Net::SpellCastStatePacket>(result.packet);
        raise("onNpcProjectileState",
              {integer(result.actor_id), text("magic"), integer(p.get(Net::SpellCastStatePacket::phase)),
               integer(p.get(Net::SpellCastStatePacket::status)), integer(p.get(Net::SpellCastStatePacket::reason))});
    } else if (result.packet.index() == 5) {
        const auto& p = std::get<Net::SpellProjectileImpactPacket>(result.packet);
        const std::uint32_t hit = p.get(Net::SpellProjectileImpactPacket::hit_actor_id);
        // An NPC's shot that struck nobody is no attack. One that struck an actor is reported even
        // when its damage is 0.
        if (hit == 0) return;
        raise("onNpcAttack",
              {integer(result.actor_id), integer(hit), number(p.get(Net::SpellProjectileImpactPacket::damage)),
               integer(p.get(Net::SpellProjectileImpactPacket::cast_id))});
    }
}

void raise_player_events(const MagicEventSink& raise, const MagicResult& result) {
    // The case numbers are positions in the packet variant, and each std::get must name the type
    // at that position. If the alternatives are reordered without changing these cases, std::get
    // throws at run time. Positions not listed raise nothing.
    switch (result.packet.index()) {
        case 0: {
            const auto& p = std::get<Net::SpellEquipPacket>(result.packet);
            const std::uint16_t spell = p.get(Net::SpellEquipPacket::spell_id);
            const std::uint16_t flags = p.get(Net::SpellEquipPacket::flags);
            raise("onPlayerSpellEquip",
                  {integer(p.get(Net::SpellEquipPacket::actor_id)), text(spell_code_name(spell)), integer(spell),
                   integer(p.get(Net::SpellEquipPacket::level)), ScriptValue::from_bool((flags & 1) != 0),
                   ScriptValue::from_bool((flags & 2) != 0)});
            break;
        }
        case 1: raise_cast_state(raise, std::get<Net::SpellCastStatePacket>(result.packet)); break;
        case 2: {
            const auto& p = std::get<Net::SpellProjectilePacket>(result.packet);
            const std::uint16_t spell = p.get(Net::SpellProjectilePacket::spell_id);
            raise("onPlayerSpellProjectileCreate",
                  {integer(p.get(Net::SpellProjectilePacket::owner_id)),
                   integer(p.get(Net::SpellProjectilePacket::projectile_id)),
                   integer(p.get(Net::SpellProjectilePacket::cast_id)), text(spell_code_name(spell)), integer(spell),
                   number(p.get(Net::SpellProjectilePacket::position_x)),
                   number(p.get(Net::SpellProjectilePacket::position_y)),
                   number(p.get(Net::SpellProjectilePacket::position_z))});
            break;
        }
        case 4: {
            const auto& p = std::get<Net::SpellProjectileRemovePacket>(result.packet);
            // The id in front comes from the result's actor, while the creation event takes its
            // owner from the packet.
            raise("onPlayerSpellProjectileDestroy",
                  {integer(result.actor_id), integer(p.get(Net::SpellProjectileRemovePacket::projectile_id)),
                   integer(p.get(Net::SpellProjectileRemovePacket::reason))});
            break;
        }
        case 5: raise_impact(raise, std::get<Net::SpellProjectileImpactPacket>(result.packet)); break;
        case 7: {
            const auto& p = std::get<Net::ConsumableResultPacket>(result.packet);
            raise("onPlayerConsumableLegacyResult",
                  {integer(p.get(Net::ConsumableResultPacket::player_id)),
                   integer(p.get(Net::ConsumableResultPacket::item_id)),
                   integer(p.get(Net::ConsumableResultPacket::sequence)),
                   ScriptValue::from_bool(p.get(Net::ConsumableResultPacket::status) == 1),
                   integer(p.get(Net::ConsumableResultPacket::result)),
                   integer(p.get(Net::ConsumableResultPacket::remaining_count)),
                   number(p.get(Net::ConsumableResultPacket::health_extra_a)),
                   number(p.get(Net::ConsumableResultPacket::health_extra_b)),
                   number(p.get(Net::ConsumableResultPacket::mana_change))});
            break;
        }
        default: break;
    }
}

void send_result(PlayerSessionMap& sessions, const MagicResult& result) {
    // A result whose packet was lost to an exception has nothing to send; it must not end the run.
    if (result.packet.valueless_by_exception()) {
        static bool logged = false;
        // std::exchange returns the old value, so the line is written the first time and later
        // cases stay quiet.
        if (!std::exchange(logged, true)) log_to_stream(stderr, "[magic] a result without a packet was skipped\n");
        return;
    }
    // The packet's type is resolved once, outside the loop, and each session is then tested and
    // served with the same packet.
    std::visit(
        [&](const auto& packet) {
            for (PlayerSession& session : sessions) {
                if (receives_magic_result(session, result)) {
                    Net::send_on_channel_value(session.peer, result.channel, packet);
                }
            }
        },
        result.packet);
}

}  // namespace

// The tests run from the strictest to the widest. Dimension and connection bind everyone, even the
// acting player; after them the actor's own id always passes.
bool receives_magic_result(const PlayerSession& session, const MagicResult& result) {
    if (result.dimension && *result.dimension != session.dimension) return false;
    if (session.peer == nullptr || session.peer->state != ENET_PEER_STATE_CONNECTED || session.peer->data == nullptr) {
        return false;
    }
    const std::uint32_t id = session.player_id;
    if (id == result.actor_id) return true;
    // The actor's own copy was decided above, so with this audience nobody else qualifies.
    if (result.audience == kMagicAudienceActor) return false;
    // The other party gets the result even without the actor streamed in. The remaining players
    // still fall through to the streaming test: with actor 7 and other 9, both receive it, and so
    // does each player who has 7 streamed.
    if (result.audience == kMagicAudienceOther && id == result.other_id) return true;
    return session.streamed_ids.contains(result.actor_id) || session.streamed_npc_ids.contains(result.actor_id);
}

// Kept as separate loops on purpose of order: merging them would let a handler for an early result
// run before the session effects of a later one are applied.
void dispatch_magic_results(PlayerSessionMap& sessions, const MagicResults& results, const MagicEventSink& events) {
    for (const MagicResult& result : results) apply_session_effects(sessions, result);
    // Without an event sink the scripts are skipped, while effects and packets still go out.
    if (events) {
        for (const MagicResult& result : results) {
            // Ids from kFirstNpcId upward belong to NPCs. A player struck by an NPC's spell thus
            // shows up in onNpcAttack, not in onPlayerHit or onPlayerDamage.
            if (result.actor_id >= kFirstNpcId) {
                raise_npc_events(events, result);
            } else {
                raise_player_events(events, result);
            }
        }
    }
    for (const MagicResult& result : results) send_result(sessions, result);
}

// Spell ids start at 1 and sit one row lower in the catalogue, so spell 3 is read from row 2. An
// id of 0 or past the last spell gives "none", and so does a row whose own id differs from the one
// asked for, which keeps a misplaced row from lending its name to another spell.
std::string_view spell_code_name(std::uint32_t spell) {
    if (spell < 1 || spell > Magic::kSpellCount) return "none";
    const Magic::SpellCatalogueRow& row = Magic::spell_catalogue()[spell - 1];
    return row.id == spell ? row.key : std::string_view("none");
}

std::string_view cast_phase_name(std::uint32_t phase) { return name_in(kPhaseNames, phase); }
std::string_view cast_status_name(std::uint32_t status) { return name_in(kStatusNames, status); }
std::string_view cast_reason_name(std::uint32_t reason) { return name_in(kReasonNames, reason); }

}  // namespace QELMP::Server
