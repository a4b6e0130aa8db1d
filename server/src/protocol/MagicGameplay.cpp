/*
 * Connects the spell packets of players to the magic service and carries its results back out. The
 * handlers set by install pass each request on with the player id of the session it came from, and
 * results go through dispatch. An accepted cast release also updates the caster's mana stat before
 * its results are dispatched. Apart from requests, run_projectile_step advances the projectiles,
 * and send_magic_state brings one receiver up to date on one player.
 */
#include "protocol/MagicGameplay.h"

#include <algorithm>
#include <cmath>

#include "core/ReceivePath.h"
#include "protocol/MagicPosition.h"
#include "protocol/PacketSend.h"
#include "protocol/Progression.h"
#include "world/MagicReplication.h"

namespace QELMP::Server {

namespace {

// The type 21 of a player's own accepted release, whose mana becomes the player's stat.
const Net::SpellCastStatePacket* accepted_release(const MagicResults& results, std::uint32_t player) {
    // The first match in result order is taken. The player test passes over cast states that
    // belong to someone else.
    for (const MagicResult& result : results) {
        const auto* state = std::get_if<Net::SpellCastStatePacket>(&result.packet);
        if (state != nullptr && state->read<std::uint32_t, 7>() == player &&
            state->read<std::uint8_t, 37>() == CastPhase::kRecovery &&
            state->read<std::uint8_t, 38>() == CastStatus::kAccepted) {
            return state;
        }
    }
    return nullptr;
}

// An empty optional means there is nothing to tell, and no packet is sent.
template <class Record>
void send_if(ENetPeer* receiver, const std::optional<Record>& record) {
    if (record) Net::send_reliable(receiver, *record);
}

}  // namespace

MagicGameplay::MagicGameplay(MagicServices services) : services_(std::move(services)) {}

// The handlers capture `this`, so this object must stay in place for as long as the path can call
// them.
void MagicGameplay::install(ReceivePath& path) {
    path.set_handler(Net::SpellEquipPacket::kType,
                     typed_handler<Net::SpellEquipPacket>([this](const PacketContext& c, const Net::SpellEquipPacket& p) {
                         dispatch(services_.magic.handle_spell_equip(c.session.player_id, p, c.now_ms));
                     }));
    path.set_handler(Net::SpellCastRequestPacket::kType,
                     typed_handler<Net::SpellCastRequestPacket>(
                         [this](const PacketContext& c, const Net::SpellCastRequestPacket& p) {
                             handle_cast_request(c.session, p, c.now_ms);
                         }));
    path.set_handler(Net::SpellAimPacket::kType,
                     typed_handler<Net::SpellAimPacket>([this](const PacketContext& c, const Net::SpellAimPacket& p) {
                         // Aim input only feeds the service; nothing is dispatched for it here.
                         services_.magic.handle_aim_input(c.session.player_id, p, c.now_ms);
                     }));
    path.set_handler(Net::SpellProjectileInputPacket::kType,
                     typed_handler<Net::SpellProjectileInputPacket>(
                         [this](const PacketContext& c, const Net::SpellProjectileInputPacket& p) {
                             dispatch(services_.magic.handle_projectile_input(c.session.player_id, p, c.now_ms));
                         }));
}

void MagicGameplay::handle_cast_request(PlayerSession& session, const Net::SpellCastRequestPacket& packet,
                                        std::uint64_t now) {
    const std::uint32_t player = session.player_id;
    const MagicResults results = services_.magic.handle_cast_request(player, packet, now);
    // `release` points into `results`, which therefore has to outlive its use below. The mana
    // comes from the service's own answer and not from the player's request.
    if (const Net::SpellCastStatePacket* release = accepted_release(results, player)) {
        set_progression_value(services_.sessions, player, Net::ProgressionValueKind::stat,
                              static_cast<std::uint16_t>(kStatMana), false, services_.progression_values,
                              release->read<float, 48>(), now);
    }
    dispatch(results);
}

// Each part is sent only if the service has it, so a target with no magic state costs no packets.
// Projectiles follow the player's own states, one packet for each.
void MagicGameplay::send_magic_state(ENetPeer* receiver, const PlayerSession& target, std::uint64_t now) const {
    const MagicReplication& magic = services_.magic;
    const std::uint32_t id = target.player_id;
    send_if(receiver, magic.find_spell_equip_state(id));
    send_if(receiver, magic.build_state_sync_packet(id, now));
    send_if(receiver, magic.find_active_effect(id, now));
    send_if(receiver, magic.build_cast_state_packet(id, now));
    for (const Net::SpellProjectilePacket& projectile : magic.build_projectile_snapshot(id, now)) {
        Net::send_reliable(receiver, projectile);
    }
}

void MagicGameplay::run_projectile_step(std::uint64_t /*now*/) {
    for (PlayerSession& session : services_.sessions) {
        // Every joined player's position is refreshed before the update, so the step tests
        // projectiles against current positions and not those of the last step.
        if (session.joined) update_magic_position(services_.magic, session);
    }
    // No monster or NPC offers capsules to spells yet, so the step tests the players alone.
    const MagicResults results = services_.magic.update(services_.clock(), nullptr, 0);
    services_.magic.take_hits();
    dispatch(results);
}

}  // namespace QELMP::Server
