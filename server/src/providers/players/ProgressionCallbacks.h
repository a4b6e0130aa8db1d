#pragma once
// The game-state side of the scripts' progression operations: the stored snapshot (base
// values in both stat blocks), the live snapshot (effective values in block A) and the change of
// one stat, skill or guild with its replication. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/packets/records/ProgressionRecords.h"
#include "protocol/players/ProgressionValueKind.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

// What follows an accepted change, filled by the systems that own it. Each hook gets the
// player's session; an unset hook does nothing.
struct ProgressionHooks {
    // Hands the pose and the effective mana, maximum mana and magic circle to the magic
    // replication.
    std::function<void(PlayerSession&)> update_magic_position;
    // After a write of the health stat: a health of 0 kills a living player and a health above 0
    // revives a downed or dead one, both with the reason "set_health".
    std::function<void(PlayerSession&)> health_written;
};

class ProgressionCallbacks {
public:
    using Clock = std::function<std::uint64_t()>;

    // `value_counter` is the server-wide count of value changes (the sequence of the type 15
    // packets), shared with the server's own health writes.
    ProgressionCallbacks(PlayerSessionMap& sessions, Clock clock, std::uint32_t& value_counter);

    std::optional<Net::ProgressionSnapshotPacket> get_player_base_progression(std::uint32_t player) const;
    std::optional<Net::ProgressionSnapshotPacket> get_player_progression(std::uint32_t player) const;
    // The resource is not used.
    bool set_player_progression_value(const std::string& resource, std::uint32_t player, Net::ProgressionValueKind kind,
                                      std::uint16_t index, float value, bool flag);

    ProgressionHooks& hooks() { return hooks_; }

private:
    const PlayerSession* find_with_snapshot(std::uint32_t player) const;

    PlayerSessionMap& sessions_;
    Clock clock_;
    ProgressionHooks hooks_;
    std::uint32_t& value_counter_;
};

}  // namespace QELMP::Server
