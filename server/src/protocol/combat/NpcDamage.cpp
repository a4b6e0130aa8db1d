/*
 * Publishes the result of a hit that was already applied to an NPC: its state goes to the viewers,
 * then the scripts get their events. All figures come from the record inside the hit result, so
 * nothing here changes the NPC's health.
 */
#include "protocol/combat/NpcDamage.h"

#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/packets/PacketSend.h"
#include "world/npcs/NpcRecord.h"

namespace QELMP::Server {

namespace {

constexpr std::uint16_t kActionPlayingFlag = 1;

// What a dead NPC holds and plays, so viewers drop its weapon stance with it.
void send_death_state(const NpcAudience& audience, const NpcRecord& npc) {
    send_npc_equipment(audience, npc);
    send_npc_ranged_state(audience, npc);
    if ((npc.action_flags() & kActionPlayingFlag) != 0) broadcast_npc_action(audience, npc);
}

}  // namespace

void publish_npc_damage(const NpcAudience& audience, const NpcEventRaise& raise, const NpcProjectileHitResult& hit,
                        std::uint32_t attacker, std::string_view source, std::uint64_t now) {
    const NpcRecord& npc = hit.record;
    // Streaming in comes first, so that the movement and life state sent next concern an NPC the
    // viewers already have.
    broadcast_npc_stream_in(audience, npc, now);
    broadcast_npc_movement(audience, npc, build_npc_movement_packet(npc), Net::kChannelReliable);
    send_npc_life_state(audience, npc);
    const bool killed = hit.killed != 0;
    if (killed) send_death_state(audience, npc);
    // The viewers are served even when no event callback is set.
    if (!raise) return;
    const auto npc_id = ScriptValue::from_integer(npc.id);
    const auto attacker_id = ScriptValue::from_integer(attacker);
    raise("onNpcDamage", {npc_id, attacker_id, ScriptValue::from_double(hit.damage),
                          ScriptValue::from_string(std::string(source)), ScriptValue::from_double(npc.health)});
    if (killed) raise("onNpcDeath", {npc_id, attacker_id});
}

}  // namespace QELMP::Server
