#pragma once
// The registry of players for custom key list delivery. Registering is the custom item
// handshake of admission: it yields the sequence number that the join acceptance carries and
// that the player's later key and mechanism messages are tagged with. It holds 1024 players.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace QELMP::Server {

inline constexpr std::size_t kMaxKeySyncPlayers = 1024;

struct KeySyncRegistration {
    std::uint64_t sequence = 0;                // 0: refused
    std::vector<std::string> definition_ids;   // sorted
};

class CustomKeySyncRegistry {
public:
    // Refused (sequence 0) for player 0, a player already registered, or when 1024 players are.
    KeySyncRegistration register_player_for_key_sync(std::uint32_t player_id,
                                                     std::vector<std::string> current_definition_ids);
    // Whether a registration of this player would be taken now.
    bool can_register(std::uint32_t player_id) const;
    void remove_player(std::uint32_t player_id);

    const KeySyncRegistration* find(std::uint32_t player_id) const;
    std::size_t size() const { return players_.size(); }

private:
    std::unordered_map<std::uint32_t, KeySyncRegistration> players_;
    std::uint64_t last_sequence_ = 0;
};

}  // namespace QELMP::Server
