#include "world/items/WorldItemDropTable.h"

#include <algorithm>
#include <cmath>

#include "protocol/data/ItemLookups.h"

namespace QELMP::Server {

namespace F = WorldItemDropField;

namespace {

constexpr std::uint32_t kMaxDropCount = 1000;

bool finite(float value) { return std::isfinite(value); }

}  // namespace

bool drop_is_live(const Net::WorldItemDropPacket& image) {
    return (image.read<std::uint16_t, F::kFlags>() & kDropFlagLive) != 0;
}

std::optional<Net::WorldItemDropPacket> WorldItemDropTable::spawn(const WorldItemSpawnRequest& request,
                                                                  std::uint64_t now_ms) {
    // find_item_by_wire_id asks the active custom key items first, then the built-in table.
    if (!find_item_by_wire_id(request.item)) return std::nullopt;
    if (request.count < 1 || request.count > kMaxDropCount) return std::nullopt;
    if (!finite(request.x) || !finite(request.y) || !finite(request.z) || !finite(request.yaw)) return std::nullopt;
    if (live_ >= kMaxLiveWorldItemDrops) return std::nullopt;
    Net::WorldItemDropPacket image;
    const std::uint64_t id = ++last_id_;
    image.write<std::uint64_t, F::kDropId>(id);
    image.write<std::uint32_t, F::kRevision>(1);
    image.write<std::uint64_t, F::kTime>(now_ms);
    image.write<std::uint32_t, F::kItem>(request.item);
    image.write<std::uint32_t, F::kCount>(request.count);
    image.write<std::uint32_t, F::kPlayer>(request.player);
    image.write<float, F::kX>(request.x);
    image.write<float, F::kY>(request.y);
    image.write<float, F::kZ>(request.z);
    image.write<float, F::kYaw>(std::remainder(request.yaw, 360.0f));
    image.write<std::uint16_t, F::kFlags>(static_cast<std::uint16_t>(5 + 2 * (request.spawn_flag != 0)));
    drops_[id] = image;
    ++live_;
    return image;
}

WorldItemClaimResult WorldItemDropTable::claim(std::uint32_t player, std::uint64_t drop_id,
                                               std::uint32_t expected_revision, std::uint64_t now_ms, float x,
                                               float y, float z) {
    if (drop_id == 0 || player == 0 || !finite(x) || !finite(y) || !finite(z)) return {};
    const auto found = drops_.find(drop_id);
    if (found == drops_.end()) return {WorldItemClaimCode::no_drop, std::nullopt};
    Net::WorldItemDropPacket& image = found->second;
    if (!drop_is_live(image)) return {WorldItemClaimCode::not_live, image};
    if (image.read<std::uint32_t, F::kRevision>() != expected_revision) {
        return {WorldItemClaimCode::revision_mismatch, image};
    }
    const double dx = double(x) - image.read<float, F::kX>();
    const double dy = double(y) - image.read<float, F::kY>();
    const double dz = double(z) - image.read<float, F::kZ>();
    const double range = kWorldItemClaimRange;
    if (dx * dx + dy * dy + dz * dz > range * range) return {WorldItemClaimCode::too_far, image};
    image.write<std::uint32_t, F::kRevision>(expected_revision + 1);
    image.write<std::uint64_t, F::kTime>(now_ms);
    image.write<std::uint32_t, F::kClaimer>(player);
    image.write<std::uint16_t, F::kFlags>(
        static_cast<std::uint16_t>((image.read<std::uint16_t, F::kFlags>() & kDropFlagPlaced) | 12));
    --live_;
    return {WorldItemClaimCode::claimed, image};
}

std::optional<Net::WorldItemDropPacket> WorldItemDropTable::withdraw(std::uint64_t drop_id,
                                                                     std::uint32_t expected_revision,
                                                                     std::uint64_t now_ms) {
    const auto found = drops_.find(drop_id);
    if (found == drops_.end()) return std::nullopt;
    Net::WorldItemDropPacket& image = found->second;
    if (!drop_is_live(image) || image.read<std::uint32_t, F::kRevision>() != expected_revision) return std::nullopt;
    image.write<std::uint32_t, F::kRevision>(expected_revision + 1);
    image.write<std::uint64_t, F::kTime>(now_ms);
    image.write<std::uint32_t, F::kClaimer>(0);
    const bool placed = (image.read<std::uint16_t, F::kFlags>() & kDropFlagPlaced) != 0;
    image.write<std::uint16_t, F::kFlags>(placed ? 6 : 4);
    --live_;
    return image;
}

std::optional<Net::WorldItemDropPacket> WorldItemDropTable::find(std::uint64_t drop_id) const {
    const auto found = drops_.find(drop_id);
    if (found == drops_.end()) return std::nullopt;
    return found->second;
}

std::vector<Net::WorldItemDropPacket> WorldItemDropTable::snapshot() const {
    std::vector<Net::WorldItemDropPacket> live;
    live.reserve(live_);
    for (const auto& [id, image] : drops_) {
        if (drop_is_live(image)) live.push_back(image);
    }
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
        return a.template read<std::uint64_t, F::kDropId>() < b.template read<std::uint64_t, F::kDropId>();
    });
    return live;
}

}  // namespace QELMP::Server
