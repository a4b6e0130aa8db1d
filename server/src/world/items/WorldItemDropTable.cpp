/*
 * Keeps each item drop as a ready packet image and moves it one way, from live to claimed or
 * withdrawn. Both endings require the revision the caller last saw and step it, so of two requests
 * made against the same state only the first succeeds. The live bit in the image and the counter
 * live_ must change together, because the spawn limit and the size reserved by snapshot rest on
 * the counter. Callers get copies of the image, so changing one does not alter the table.
 */
#include "world/items/WorldItemDropTable.h"

#include <algorithm>
#include <cmath>

#include "protocol/data/ItemLookups.h"

namespace QELMP::Server {

namespace {

constexpr std::uint32_t kMaxDropCount = 1000;

bool finite(float value) { return std::isfinite(value); }

}  // namespace

bool drop_is_live(const Net::WorldItemDropPacket& image) {
    return (image.get(Net::WorldItemDropPacket::flags) & kDropFlagLive) != 0;
}

std::optional<Net::WorldItemDropPacket> WorldItemDropTable::spawn(const WorldItemSpawnRequest& request,
                                                                  std::uint64_t now_ms) {
    // find_item_by_wire_id asks the active custom key items first, then the built-in table.
    if (!find_item_by_wire_id(request.item)) return std::nullopt;
    if (request.count < 1 || request.count > kMaxDropCount) return std::nullopt;
    if (!finite(request.x) || !finite(request.y) || !finite(request.z) || !finite(request.yaw)) return std::nullopt;
    // Ended drops stay in the table but do not count towards this limit.
    if (live_ >= kMaxLiveWorldItemDrops) return std::nullopt;
    Net::WorldItemDropPacket image;
    // Taken only after all checks, so a refused spawn uses up no id. The first id is 1, which
    // leaves 0 free for claim to treat as invalid.
    const std::uint64_t id = ++last_id_;
    image.set(Net::WorldItemDropPacket::drop_id, id);
    image.set(Net::WorldItemDropPacket::revision, 1);
    image.set(Net::WorldItemDropPacket::server_time_ms, now_ms);
    image.set(Net::WorldItemDropPacket::item_id, request.item);
    image.set(Net::WorldItemDropPacket::count, request.count);
    image.set(Net::WorldItemDropPacket::dropper_id, request.player);
    image.set(Net::WorldItemDropPacket::position_x, request.x);
    image.set(Net::WorldItemDropPacket::position_y, request.y);
    image.set(Net::WorldItemDropPacket::position_z, request.z);
    // Brings the angle into -180..180: 270 becomes -90 and 450 becomes 90.
    image.set(Net::WorldItemDropPacket::yaw, std::remainder(request.yaw, 360.0f));
    // Gives 5, or 7 with a non-zero spawn flag: the live bit 1, the bit 4 and, for the latter, the
    // placed bit 2.
    image.set(Net::WorldItemDropPacket::flags, static_cast<std::uint16_t>(5 + 2 * (request.spawn_flag != 0)));
    drops_[id] = image;
    ++live_;
    return image;
}

WorldItemClaimResult WorldItemDropTable::claim(std::uint32_t player, std::uint64_t drop_id,
                                               std::uint32_t expected_revision, std::uint64_t now_ms, float x, float y,
                                               float z) {
    // The empty result carries the default code, invalid, and no image.
    if (drop_id == 0 || player == 0 || !finite(x) || !finite(y) || !finite(z)) return {};
    const auto found = drops_.find(drop_id);
    if (found == drops_.end()) return {WorldItemClaimCode::no_drop, std::nullopt};
    Net::WorldItemDropPacket& image = found->second;
    // Tested before the revision, so a drop that has ended answers not_live even to a caller with
    // an old revision. From here on every refusal carries the current image.
    if (!drop_is_live(image)) return {WorldItemClaimCode::not_live, image};
    if (image.get(Net::WorldItemDropPacket::revision) != expected_revision) {
        return {WorldItemClaimCode::revision_mismatch, image};
    }
    const double dx = double(x) - image.get(Net::WorldItemDropPacket::position_x);
    const double dy = double(y) - image.get(Net::WorldItemDropPacket::position_y);
    const double dz = double(z) - image.get(Net::WorldItemDropPacket::position_z);
    const double range = kWorldItemClaimRange;
    // Compares squares to spare the root; height counts as well, and a distance of exactly 280 is
    // still in range.
    if (dx * dx + dy * dy + dz * dz > range * range) return {WorldItemClaimCode::too_far, image};
    image.set(Net::WorldItemDropPacket::revision, expected_revision + 1);
    image.set(Net::WorldItemDropPacket::server_time_ms, now_ms);
    image.set(Net::WorldItemDropPacket::claimer_id, player);
    // Keeps only the placed bit, which drops the live bit, then adds 12, the claimed bit 8 and the
    // bit 4: 14 for a placed drop, 12 otherwise.
    image.set(Net::WorldItemDropPacket::flags,
              static_cast<std::uint16_t>((image.get(Net::WorldItemDropPacket::flags) & kDropFlagPlaced) | 12));
    --live_;
    return {WorldItemClaimCode::claimed, image};
}

std::optional<Net::WorldItemDropPacket> WorldItemDropTable::withdraw(std::uint64_t drop_id,
                                                                     std::uint32_t expected_revision,
                                                                     std::uint64_t now_ms) {
    const auto found = drops_.find(drop_id);
    if (found == drops_.end()) return std::nullopt;
    Net::WorldItemDropPacket& image = found->second;
    // Unlike claim, gives the same empty answer for an unknown, an ended and a changed drop.
    if (!drop_is_live(image) || image.get(Net::WorldItemDropPacket::revision) != expected_revision) return std::nullopt;
    image.set(Net::WorldItemDropPacket::revision, expected_revision + 1);
    image.set(Net::WorldItemDropPacket::server_time_ms, now_ms);
    image.set(Net::WorldItemDropPacket::claimer_id, 0);
    const bool placed = (image.get(Net::WorldItemDropPacket::flags) & kDropFlagPlaced) != 0;
    // Neither value has the claimed bit 8, which tells a withdrawn drop from a claimed one.
    image.set(Net::WorldItemDropPacket::flags, placed ? 6 : 4);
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
    // The map has no useful order of its own; as ids count up, sorting by them gives the order of
    // spawning.
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
        return a.get(Net::WorldItemDropPacket::drop_id) < b.get(Net::WorldItemDropPacket::drop_id);
    });
    return live;
}

}  // namespace QELMP::Server
