#pragma once
// The game-state side of the scripts' player session operations: the player list, the
// connected and in-game tests, name, ping and serial, kicking and banning. Each finds its player
// by walking the session map in its order. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admission/bans/BanList.h"
#include "protocol/sessions/PlayerPredicates.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

// The session end's disconnect_player: (player, reject reason, message) -> queued.
using DisconnectPlayerFn = std::function<bool(std::uint32_t, std::uint8_t, const std::string&)>;

class PlayerSessionCallbacks {
public:
    PlayerSessionCallbacks(PlayerSessionMap& sessions, BanList& bans, DisconnectPlayerFn disconnect,
                           UnixMsClock clock = unix_time_ms)
        : sessions_(sessions), bans_(bans), disconnect_(std::move(disconnect)), clock_(std::move(clock)) {}

    // Connected players in ascending id order.
    std::vector<std::uint32_t> get_players() const;
    bool is_player_connected(std::uint32_t player) const;
    bool is_player_in_game(std::uint32_t player) const;
    std::optional<std::string> get_player_name(std::uint32_t player) const;
    // The peer's smoothed round-trip time in ms, for a player with an admitted peer.
    std::optional<std::uint32_t> get_player_ping(std::uint32_t player) const;
    std::optional<std::string> get_player_serial(std::uint32_t player) const;
    // Queues reject reason 4 with the reason as message.
    bool kick_player(const std::string& resource, std::uint32_t player, const std::string& reason) const;
    // Stores the ban (0 minutes: without end), then queues reject reason 3.
    bool ban_player(const std::string& resource, std::uint32_t player, std::uint64_t minutes,
                    const std::string& reason) const;

private:
    PlayerSession* find(std::uint32_t player) const;

    PlayerSessionMap& sessions_;
    BanList& bans_;
    DisconnectPlayerFn disconnect_;
    UnixMsClock clock_;
};

}  // namespace QELMP::Server
