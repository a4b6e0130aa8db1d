#include "protocol/players/PlayerNames.h"

#include <cstring>

#include "core/foundation/Log.h"
#include "protocol/packets/PacketSend.h"

namespace QELMP::Server {
namespace {

bool is_ascii_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<std::string> normalize_player_name(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(first, text.find_last_not_of(' ') - first + 1);
    if (name.size() < kPlayerNameMinLength || name.size() > kPlayerNameMaxLength) return std::nullopt;
    bool has_letter_or_digit = false;
    char previous = '\0';
    for (const char c : name) {
        if (c == ' ' && previous == ' ') return std::nullopt;
        if (is_ascii_letter_or_digit(c)) {
            has_letter_or_digit = true;
        } else if (c != '-' && c != '_' && c != ' ') {
            return std::nullopt;
        }
        previous = c;
    }
    if (!has_letter_or_digit) return std::nullopt;
    return std::string(name);
}

Net::PlayerNamePacket build_player_name_packet(const PlayerSession& session) {
    Net::PlayerNamePacket packet;
    packet.set(Net::PlayerNamePacket::player_id, session.player_id);
    // The rule leaves at most 16 bytes, so the 17-byte field always ends with a NUL.
    if (const auto name = normalize_player_name(session.name)) {
        std::memcpy(packet.span(Net::PlayerNamePacket::name).data(), name->data(), name->size());
    }
    return packet;
}

void send_player_name(ENetPeer* peer, const PlayerSession& session) {
    Net::send_reliable(peer, build_player_name_packet(session));
}

std::string fold_player_name(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

namespace {

bool name_held_by_another(const PlayerSessionMap& sessions, std::uint32_t player_id, const std::string& folded) {
    for (const PlayerSession& other : sessions) {
        if (other.player_id != player_id && fold_player_name(other.name) == folded) return true;
    }
    return false;
}

void broadcast_player_name(const PlayerSessionMap& sessions, const PlayerSession& renamed) {
    const Net::PlayerNamePacket packet = build_player_name_packet(renamed);
    for (const PlayerSession& receiver : sessions) {
        if (is_broadcast_eligible(receiver.peer)) Net::send_reliable(receiver.peer, packet);
    }
}

}  // namespace

bool change_player_name(PlayerSessionMap& sessions, std::uint32_t player_id, std::string_view requested,
                        const ServerEventTrigger& trigger_server_event, std::string_view source) {
    const std::optional<std::string> name = normalize_player_name(requested);
    PlayerSession* session = sessions.find_by_player_id(player_id);
    if (session == nullptr || !name) return false;
    if (name_held_by_another(sessions, player_id, fold_player_name(*name))) return false;
    if (*name == session->name) return true;

    std::string old_name = std::move(session->name);
    session->name = *name;
    broadcast_player_name(sessions, *session);
    if (trigger_server_event) {
        trigger_server_event("onPlayerNameChange",
                             {ScriptValue::from_integer(player_id), ScriptValue::from_string(std::move(old_name)),
                              ScriptValue::from_string(*name), ScriptValue::from_string(std::string(source))});
    }
    log_to_stdout("PLAYER_NAME player=%u name=%s source=%.*s\n", player_id, name->c_str(),
                  static_cast<int>(source.size()), source.data());
    return true;
}

}  // namespace QELMP::Server
