#pragma once
// The items lying in the world. Every drop keeps its whole state as the image of the packet that
// clients receive when it appears or changes (type 49); drops are live until claimed or
// withdrawn, and stay in the table afterwards. Spawning sends nothing: the callers decide who
// learns of a drop. Main thread only.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "protocol/packets/records/ItemRecords.h"

namespace QELMP::Server {

inline constexpr std::size_t kMaxLiveWorldItemDrops = 16384;
inline constexpr float kWorldItemClaimRange = 280.0f;  // engine units

inline constexpr std::uint16_t kDropFlagLive = 1;
inline constexpr std::uint16_t kDropFlagPlaced = 2;
inline constexpr std::uint16_t kDropFlagClaimed = 8;

struct WorldItemSpawnRequest {
    std::uint32_t item = 0;  // item wire id
    std::uint32_t count = 0;
    std::uint32_t player = 0;  // the dropping player, 0 for none
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float yaw = 0.0f;  // degrees
    std::uint8_t spawn_flag = 0;
};

enum class WorldItemClaimCode : std::uint8_t { claimed = 0, no_drop, not_live, revision_mismatch, too_far, invalid };

struct WorldItemClaimResult {
    WorldItemClaimCode code = WorldItemClaimCode::invalid;
    std::optional<Net::WorldItemDropPacket> image;
};

class WorldItemDropTable {
public:
    std::optional<Net::WorldItemDropPacket> spawn(const WorldItemSpawnRequest& request, std::uint64_t now_ms);
    WorldItemClaimResult claim(std::uint32_t player, std::uint64_t drop_id, std::uint32_t expected_revision,
                               std::uint64_t now_ms, float x, float y, float z);
    std::optional<Net::WorldItemDropPacket> withdraw(std::uint64_t drop_id, std::uint32_t expected_revision,
                                                     std::uint64_t now_ms);
    std::optional<Net::WorldItemDropPacket> find(std::uint64_t drop_id) const;
    // The live drops sorted by id.
    std::vector<Net::WorldItemDropPacket> snapshot() const;
    std::size_t live_count() const { return live_; }

private:
    std::unordered_map<std::uint64_t, Net::WorldItemDropPacket> drops_;
    std::uint64_t last_id_ = 0;
    std::size_t live_ = 0;
};

bool drop_is_live(const Net::WorldItemDropPacket& image);

}  // namespace QELMP::Server
