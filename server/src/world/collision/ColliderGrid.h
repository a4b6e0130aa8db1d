#pragma once
// A uniform grid of square cells over a list of actor capsules, for sweeps near many actors. Each
// valid capsule is filed under the cell of its centre only; a query widens its area by the
// largest radius present, so that is enough. Invalid capsules are never filed, but a query in
// their dimension reports the first of them before anything else. Main thread only.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "world/collision/ActorCapsule.h"

namespace QELMP::Server {

inline constexpr float kDefaultColliderCellSize = 512.0f;
inline constexpr float kMinColliderCellSize = 64.0f;

// A cell's key: cell x in the high 32 bits, cell y (as unsigned) in the low 32.
inline std::uint64_t collider_cell_key(std::int64_t cell_x, std::int64_t cell_y) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cell_x)) << 32) | static_cast<std::uint32_t>(cell_y);
}

class ColliderGrid {
public:
    // Empties the grid; the cell size is 512 unless a finite value of at least 64 is given.
    void init(float cellSize);
    // Copies the capsules and files the valid ones. When the list keeps its length and every
    // capsule its validity (the usual step: the same actors, a few of them moved), only the
    // capsules whose cell changed are filed again, into the place a full filing gives them.
    void rebuild(std::span<const ActorCapsule> capsules);

    // Sweeps against every capsule of the grid.
    CapsuleSweepResult query_capsule(const CapsuleSweepQuery& query) const;
    // The same, leaving out the capsule at `index` (the mover's own); an index at or beyond the
    // capsule count is an invalid query.
    CapsuleSweepResult sweep_capsule_excluding(const CapsuleSweepQuery& query, std::uint64_t index) const;
    // Moves one valid capsule and re-files it; false for a bad index, a non-finite position, an
    // invalid capsule or a capsule missing from its cell.
    bool move_collider(std::uint64_t index, float x, float y, float z);

    float cell_size() const { return cellSize_; }
    float max_collider_radius() const { return maxColliderRadius_; }
    const std::vector<ActorCapsule>& capsules() const { return capsules_; }
    std::int64_t first_invalid_index() const { return firstInvalidIndex_; }
    // The cell coordinate of a position: floor(coordinate / cell size), clamped to 32 bits.
    std::int32_t cell_of(double coordinate) const;
    // The indices filed under a cell, in filing order (empty for a cell with none).
    std::vector<std::uint64_t> cell_indices(std::uint64_t key) const;
    std::size_t cell_count() const { return cells_.size(); }

private:
    static constexpr std::uint64_t kNoExclusion = UINT64_MAX;

    CapsuleSweepResult sweep(const CapsuleSweepQuery& query, std::uint64_t excluded) const;
    // The incremental rebuild; false where only a full filing gives the cells (which then
    // starts afresh from the list).
    bool refile(std::span<const ActorCapsule> capsules);
    std::uint64_t key_of(float x, float y) const { return collider_cell_key(cell_of(x), cell_of(y)); }

    float cellSize_ = kDefaultColliderCellSize;
    // 1 / cell size when that is exact (a power of two, as the default is): a product instead of
    // a division, with the same result. 0 otherwise.
    double exactInverse_ = 1.0 / kDefaultColliderCellSize;
    float maxColliderRadius_ = 0.0f;
    std::vector<ActorCapsule> capsules_;
    std::vector<std::uint64_t>& cell_for(std::uint64_t key);
    void retire(std::vector<std::uint64_t>&& list);
    // Takes `index` out of the cell `key`; false when that cell does not hold it.
    bool unfile(std::uint64_t key, std::uint64_t index);

    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> cells_;
    // Emptied cell lists, kept for the next cells so that a rebuild every step reuses memory.
    std::vector<std::vector<std::uint64_t>> spare_;
    mutable std::vector<std::uint64_t> candidates_;  // one query's, reused
    std::int64_t firstInvalidIndex_ = -1;
    // Each cell lists its capsules in index order, as a full filing does; a move across cells
    // appends, so it leaves the next rebuild to file everything afresh.
    bool filedInIndexOrder_ = true;
};

}  // namespace QELMP::Server
