#pragma once
// Player display names: the name packet (type 32) as the server sends it, and the one operation
// through which a client or a script renames a player. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <enet/enet.h>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

inline constexpr std::size_t kPlayerNameMinLength = 3;
inline constexpr std::size_t kPlayerNameMaxLength = 16;

// The name rule of players (the hello's name, a rename) and NPCs: strips leading and trailing
// spaces (0x20 only); the rest must be 3 to 16 bytes of ASCII letters, digits, '-', '_' and single
// spaces, with at least one letter or digit. The result keeps the given letter case.
std::optional<std::string> normalize_player_name(std::string_view text);

// Raises a server event with its arguments in every running resource.
using ServerEventTrigger = std::function<void(const std::string& event, const ScriptValueList& arguments)>;

// The session's 28-byte name packet: its player id and its name after the name rule (trimmed,
// NUL-padded); a stored name that fails the rule goes out as an empty field.
Net::PlayerNamePacket build_player_name_packet(const PlayerSession& session);

// The session's name packet, reliable on channel 1, to one peer.
void send_player_name(ENetPeer* peer, const PlayerSession& session);

// Renames a player: the requested name must pass the name rule and must not be held, in any
// letter case, by another session (pending ones included). A new name is stored, sent to every
// admitted peer (the renamed player's own included), raised as "onPlayerNameChange" (player id,
// old name, new name, source) and logged; the unchanged name is a silent success. `source` is
// "client" for a request from the client and the resource's name for a script's.
bool change_player_name(PlayerSessionMap& sessions, std::uint32_t player_id, std::string_view requested,
                        const ServerEventTrigger& trigger_server_event, std::string_view source);

// ASCII A-Z folded to a-z; every other byte as it is.
std::string fold_player_name(std::string_view name);

}  // namespace QELMP::Server
