#pragma once
// The custom key items that resources define, and each joined player's delivery state of them.
// Definitions arrive through the resources' key registration; admission and quit only add and
// remove players. Main thread only.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace QELMP::CustomKeys {

inline constexpr std::size_t kMaxCatalogPlayers = 1024;

struct Entry {
    std::string owner;
    std::string id;
    std::string item;  // "ck:" owner ":" id; the key of the catalog
    std::uint32_t wire_id = 0;
    std::uint64_t revision = 0;
    bool active = false;
};

struct PlayerKeyState {
    std::uint32_t player_id = 0;
    std::uint64_t epoch = 0;            // the custom item handshake sequence of admission
    std::set<std::string> pending;      // item codes still to send
    std::map<std::uint32_t, std::uint64_t> sent;          // wire id -> revision
    std::map<std::uint32_t, std::uint64_t> acknowledged;  // wire id -> revision
};

class Catalog {
public:
    bool has_active_definitions() const;
    // Item codes of the active definitions, in catalog order (sorted).
    std::vector<std::string> active_item_codes() const;

    // Refused for player 0, epoch 0, a player already present, or when 1024 players are. The
    // new state's pending set holds every active definition.
    bool add_player(std::uint32_t player_id, std::uint64_t epoch);
    void remove_player(std::uint32_t player_id);
    const PlayerKeyState* find_player(std::uint32_t player_id) const;
    std::size_t player_count() const { return players_.size(); }

private:
    std::map<std::string, Entry> entries_;
    std::map<std::uint32_t, PlayerKeyState> players_;
};

}  // namespace QELMP::CustomKeys
