#pragma once
// Interaction reports (type 8): what a character does besides moving (swinging, blocking,
// eating, mining, sitting ...). The server checks each report against the earlier ones and the
// player's condition, fills in the fields it owns, keeps the current interaction in the session,
// relays it to the players that see the sender and raises the script events of actions.
// Refusals drop the packet silently. Main thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class PacketHandlerTable;

bool interaction_state_allowed(std::uint8_t kind, std::uint8_t state);
// The item id when it names a consumable of the action's category, else 0.
std::uint32_t consumable_item_matches(std::uint8_t action, std::uint8_t category_byte, std::uint32_t item_id);
// The server's fields of a consumable action (eating, drinking, smoking).
void apply_interaction_defaults(Net::InteractionStatePacket& packet);
// The sequence rule: whether the packet continues or begins an interaction the session accepts.
bool classify_interaction_update(const PlayerSession& session, const Net::InteractionStatePacket& packet);

struct InteractionServices {
    PlayerSessionMap& sessions;
    std::function<void(const std::string& event, const ScriptValueList&)> trigger_server_event;
};

void handle_interaction_state(const InteractionServices& services, PlayerSession& session,
                              Net::InteractionStatePacket packet, std::uint64_t now);
void send_interaction_state(PlayerSessionMap& sessions, const PlayerSession& sender,
                            const Net::InteractionStatePacket& packet);
// The events of a kind-9 packet, in their fixed order.
void raise_interaction_events(const InteractionServices& services, const Net::InteractionStatePacket& packet);

// Registers the type 8 handler.
void install_interaction_state(PacketHandlerTable& receive_path, InteractionServices services);

}  // namespace QELMP::Server
