// The NPC streaming pass: every viewer against every NPC, cut down to the NPCs near the viewer by
// a grid of cells at least as wide as the stream-out range, so that a pass over hundreds of
// viewers and thousands of NPCs costs about what the viewers can actually see.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/MovementRecords.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

namespace {

// An NPC streamed in stays so out to this factor of the sync distance.
constexpr double kStreamedHysteresis = 1.15;
constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

struct CellKey {
    std::uint32_t dimension = 0;
    std::int64_t x = 0, y = 0, z = 0;
    auto operator<=>(const CellKey&) const = default;
};

// Clamped, so that far-out points land in the edge cells without losing any pair.
std::int64_t cell_coordinate(double value, double size) {
    constexpr double kLimit = 1e15;
    return static_cast<std::int64_t>(std::floor(std::clamp(value / size, -kLimit, kLimit)));
}

// The pass's view of the NPC snapshot: positions, a grid of the finite ones, ids to indices,
// and per-NPC marks for the viewer being worked on.
class NpcStreamIndex {
public:
    NpcStreamIndex(const std::vector<NpcRecord>& npcs, double range)
        : npcs_(npcs), cell_(std::max(range, 1.0) * 1.001) {
        for (std::uint32_t i = 0; i < npcs.size(); ++i) {
            const NpcRecord& npc = npcs[i];
            if (std::isfinite(npc.x) && std::isfinite(npc.y) && std::isfinite(npc.z)) {
                cells_.push_back({key(npc.dimension, npc.x, npc.y, npc.z), i});
            }
        }
        std::sort(cells_.begin(), cells_.end(),
                  [](const Item& a, const Item& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; });
        if (!npcs.empty()) {
            lowest_ = npcs.front().id;
            const std::uint64_t span = std::uint64_t(npcs.back().id) - lowest_ + 1;
            if (span <= 8 * std::uint64_t(npcs.size()) + 1024) {
                dense_.assign(static_cast<std::size_t>(span), kNoIndex);
                for (std::uint32_t i = 0; i < npcs.size(); ++i) dense_[npcs[i].id - lowest_] = i;
            }
        }
        streamed_.assign(npcs.size(), 0);
        kept_.assign(npcs.size(), 0);
    }

    // The snapshot index of an NPC id, or kNoIndex for an NPC that is gone.
    std::uint32_t index_of(std::uint32_t id) const {
        if (!dense_.empty()) return id < lowest_ || id - lowest_ >= dense_.size() ? kNoIndex : dense_[id - lowest_];
        const auto at = std::lower_bound(npcs_.begin(), npcs_.end(), id,
                                         [](const NpcRecord& npc, std::uint32_t wanted) { return npc.id < wanted; });
        return at == npcs_.end() || at->id != id ? kNoIndex : static_cast<std::uint32_t>(at - npcs_.begin());
    }

    void stream_viewer(const NpcAudience& audience, PlayerSession& viewer, std::uint64_t now);

private:
    struct Item {
        CellKey key;
        std::uint32_t index = 0;
    };
    CellKey key(std::uint32_t dimension, double x, double y, double z) const {
        return {dimension, cell_coordinate(x, cell_), cell_coordinate(y, cell_), cell_coordinate(z, cell_)};
    }
    // Calls fn(index) for every NPC in the viewer's dimension in the 27 cells around the point.
    template <class Fn>
    void for_each_near(std::uint32_t dimension, double x, double y, double z, Fn&& fn) const;

    const std::vector<NpcRecord>& npcs_;
    double cell_;
    std::vector<Item> cells_;
    std::uint32_t lowest_ = 0;
    std::vector<std::uint32_t> dense_;
    std::vector<std::uint32_t> streamed_, kept_;  // stamps of the current viewer
    std::uint32_t stamp_ = 0;
    std::vector<std::uint32_t> stream_ins_, stream_outs_, merged_;
};

template <class Fn>
void NpcStreamIndex::for_each_near(std::uint32_t dimension, double x, double y, double z, Fn&& fn) const {
    const CellKey centre = key(dimension, x, y, z);
    const auto by_key = [](const Item& item, const CellKey& wanted) { return item.key < wanted; };
    // Cells are sorted by (dimension, x, y, z), so the three z-neighbours of a column are adjacent.
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            const CellKey low{dimension, centre.x + dx, centre.y + dy, centre.z - 1};
            const CellKey high{dimension, centre.x + dx, centre.y + dy, centre.z + 1};
            for (auto it = std::lower_bound(cells_.begin(), cells_.end(), low, by_key);
                 it != cells_.end() && it->key <= high; ++it) {
                fn(it->index);
            }
        }
    }
}

// Streamed NPCs still within 1.15 times the distance are kept, the others streamed out; NPCs
// within the distance that are not streamed yet are streamed in, in ascending id order. NPCs gone
// from the snapshot are left alone here (their destroy streams them out).
void NpcStreamIndex::stream_viewer(const NpcAudience& audience, PlayerSession& viewer, std::uint64_t now) {
    const double vx = viewer.snapshot.get(Net::PlayerMovementPacket::x);
    const double vy = viewer.snapshot.get(Net::PlayerMovementPacket::y);
    const double vz = viewer.snapshot.get(Net::PlayerMovementPacket::z);
    const bool can_see = viewer.has_snapshot && std::isfinite(vx) && std::isfinite(vy) && std::isfinite(vz);
    PlayerIdSet& streamed = viewer.streamed_npc_ids;
    if (!can_see && streamed.empty()) return;
    if (++stamp_ == 0) {
        std::fill(streamed_.begin(), streamed_.end(), 0);
        std::fill(kept_.begin(), kept_.end(), 0);
        stamp_ = 1;
    }
    for (const std::uint32_t id : streamed) {
        const std::uint32_t index = index_of(id);
        if (index != kNoIndex) streamed_[index] = stamp_;
    }
    const double near = audience.sync_distance * audience.sync_distance;
    const double far_range = audience.sync_distance * kStreamedHysteresis;
    const double far = far_range * far_range;
    stream_ins_.clear();
    if (can_see) {
        for_each_near(viewer.dimension, vx, vy, vz, [&](std::uint32_t index) {
            const NpcRecord& npc = npcs_[index];
            const double dx = vx - npc.x, dy = vy - npc.y, dz = vz - npc.z;
            const double squared = dx * dx + dy * dy + dz * dz;
            if (streamed_[index] == stamp_) {
                if (squared <= far) kept_[index] = stamp_;
            } else if (squared <= near) {
                stream_ins_.push_back(index);
            }
        });
    }
    stream_outs_.clear();
    for (const std::uint32_t id : streamed) {
        const std::uint32_t index = index_of(id);
        if (index != kNoIndex && kept_[index] != stamp_) stream_outs_.push_back(id);
    }
    if (stream_ins_.empty() && stream_outs_.empty()) return;

    Net::PlayerStreamOutPacket stream_out;
    stream_out.set(Net::PlayerStreamOutPacket::server_time_ms, now);
    for (const std::uint32_t id : stream_outs_) {
        stream_out.set(Net::PlayerStreamOutPacket::entity_id, id);
        Net::send_reliable(viewer.peer, stream_out);
    }
    std::sort(stream_ins_.begin(), stream_ins_.end());
    for (const std::uint32_t index : stream_ins_) send_npc_stream_in(audience, viewer.peer, npcs_[index], now);

    // The new set in one merge: the kept ids (and those of gone NPCs) with the new ones.
    merged_.clear();
    auto in = stream_ins_.begin();
    for (const std::uint32_t id : streamed) {
        const std::uint32_t index = index_of(id);
        if (index != kNoIndex && kept_[index] != stamp_) continue;
        for (; in != stream_ins_.end() && npcs_[*in].id < id; ++in) merged_.push_back(npcs_[*in].id);
        merged_.push_back(id);
    }
    for (; in != stream_ins_.end(); ++in) merged_.push_back(npcs_[*in].id);
    streamed.swap_sorted(merged_);
}

}  // namespace

void stream_npcs_to_players(const NpcAudience& audience, std::uint64_t now) {
    bool any_viewer = false;
    for (const PlayerSession& viewer : audience.sessions) any_viewer = any_viewer || is_broadcast_eligible(viewer);
    if (!any_viewer) return;
    const std::vector<NpcRecord> npcs = audience.npcs.snapshot();
    NpcStreamIndex index(npcs, audience.sync_distance * kStreamedHysteresis);
    for (PlayerSession& viewer : audience.sessions) {
        if (is_broadcast_eligible(viewer)) index.stream_viewer(audience, viewer, now);
    }
}

}  // namespace QELMP::Server
