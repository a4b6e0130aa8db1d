/*
 * Answers capsule sweeps by testing only the actors filed near the path. A rebuild copies the
 * caller's list and files each valid capsule's index under the cell of its centre; a sweep gathers
 * the indices from the cells it may touch, sorts them and hands the capsules one by one to the
 * shared per-capsule test. Cell lists must match the stored positions, because moves and
 * incremental rebuilds derive a capsule's old cell from capsules_. Emptied lists go to a spare
 * pool and come back for new cells. Sweeps are const yet share one scratch list, so two must not
 * overlap.
 */
#include "world/collision/ColliderGrid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QELMP::Server {

namespace {

// Beyond this many cells a query scans every capsule instead of walking the cells.
constexpr std::int64_t kMaxQueryCells = 4096;

// The other fields keep their defaults, so a status without a blocker carries collider index -1.
CapsuleSweepResult status_only(CapsuleSweepStatus status) {
    CapsuleSweepResult result;
    result.status = status;
    return result;
}

}  // namespace

// Only a newly made cell takes a spare list; an existing cell keeps its entries. The reference is
// good until that cell is erased.
std::vector<std::uint64_t>& ColliderGrid::cell_for(std::uint64_t key) {
    const auto [cell, made] = cells_.try_emplace(key);
    if (made && !spare_.empty()) {
        cell->second = std::move(spare_.back());
        spare_.pop_back();
    }
    return cell->second;
}

// Clearing drops the entries but keeps the capacity, which is what makes a spare list worth
// storing.
void ColliderGrid::retire(std::vector<std::uint64_t>&& list) {
    list.clear();
    spare_.push_back(std::move(list));
}

void ColliderGrid::init(float cellSize) {
    // NaN, infinity and anything under the minimum fall back to the default, so later divisions
    // never see zero.
    cellSize_ = std::isfinite(cellSize) && cellSize >= kMinColliderCellSize ? cellSize : kDefaultColliderCellSize;
    int exponent = 0;
    // frexp gives a mantissa of exactly 0.5 only for powers of two: 512 is 0.5 * 2^10, so its
    // inverse 1/512 is exact, while 100 gives 0.78125 and stays with division.
    exactInverse_ = std::frexp(cellSize_, &exponent) == 0.5f ? 1.0 / double(cellSize_) : 0.0;
    maxColliderRadius_ = 0.0f;
    capsules_.clear();
    for (auto& [key, list] : cells_) retire(std::move(list));
    cells_.clear();
    firstInvalidIndex_ = -1;
    filedInIndexOrder_ = true;
}

// Floor, not truncation, keeps negative positions in their own cells: with size 512, -1 lands in
// cell -1 and 1 in cell 0. Clamping comes before the cast because converting an out-of-range
// double to an integer is undefined; the negated comparison also sends NaN to the lowest cell.
std::int32_t ColliderGrid::cell_of(double coordinate) const {
    const double cell = std::floor(exactInverse_ != 0.0 ? coordinate * exactInverse_ : coordinate / cellSize_);
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    if (!(cell >= lowest)) return std::numeric_limits<std::int32_t>::min();
    if (cell > highest) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(cell);
}

// Validity is compared for the whole list before anything changes. Since it stays the same for
// each index, firstInvalidIndex_ remains right without being touched here.
bool ColliderGrid::refile(std::span<const ActorCapsule> capsules) {
    if (!filedInIndexOrder_ || capsules.size() != capsules_.size()) return false;
    for (std::size_t i = 0; i < capsules.size(); ++i) {
        if (capsule_is_valid(capsules[i]) != capsule_is_valid(capsules_[i])) return false;
    }
    float max_radius = 0.0f;
    for (std::size_t i = 0; i < capsules.size(); ++i) {
        const ActorCapsule& next = capsules[i];
        ActorCapsule& kept = capsules_[i];
        if (capsule_is_valid(next)) {
            max_radius = std::max(max_radius, next.radius);
            // The old key must come from the kept position, before it is overwritten below, or the
            // index would be looked for in the wrong cell.
            const std::uint64_t old_key = key_of(kept.x, kept.y);
            const std::uint64_t new_key = key_of(next.x, next.y);
            if (old_key != new_key) {
                // A cell that lost track of its capsule: the full filing below starts afresh.
                if (!unfile(old_key, i)) return false;
                std::vector<std::uint64_t>& to = cell_for(new_key);
                // lower_bound needs a list in ascending order, which is why this path is refused
                // once filedInIndexOrder_ is false.
                to.insert(std::lower_bound(to.begin(), to.end(), i), i);
            }
        }
        kept = next;
    }
    maxColliderRadius_ = max_radius;
    return true;
}

// A refile that fails midway may leave capsules_ and the cells half updated; that does no harm, as
// everything below is rewritten from the caller's list.
void ColliderGrid::rebuild(std::span<const ActorCapsule> capsules) {
    if (refile(capsules)) return;
    filedInIndexOrder_ = true;
    capsules_.assign(capsules.begin(), capsules.end());
    // The cells stay, emptied: actors mostly stand in the cells of the last rebuild, so their
    // cells need no new memory. What stays empty is dropped below.
    for (auto& [key, list] : cells_) list.clear();
    cells_.reserve(capsules_.size());
    maxColliderRadius_ = 0.0f;
    firstInvalidIndex_ = -1;
    for (std::size_t i = 0; i < capsules_.size(); ++i) {
        const ActorCapsule& capsule = capsules_[i];
        if (!capsule_is_valid(capsule)) {
            if (firstInvalidIndex_ < 0) firstInvalidIndex_ = static_cast<std::int64_t>(i);
            continue;
        }
        maxColliderRadius_ = std::max(maxColliderRadius_, capsule.radius);
        // Indices are appended in ascending order, which gives each cell the order that refile
        // relies on.
        cell_for(key_of(capsule.x, capsule.y)).push_back(i);
    }
    // Dropping empty cells keeps cell_count() to occupied ones and hands their lists to the pool.
    for (auto cell = cells_.begin(); cell != cells_.end();) {
        if (!cell->second.empty()) {
            ++cell;
            continue;
        }
        retire(std::move(cell->second));
        cell = cells_.erase(cell);
    }
}

CapsuleSweepResult ColliderGrid::query_capsule(const CapsuleSweepQuery& query) const {
    return sweep(query, kNoExclusion);
}

CapsuleSweepResult ColliderGrid::sweep_capsule_excluding(const CapsuleSweepQuery& query, std::uint64_t index) const {
    if (index >= capsules_.size()) return status_only(CapsuleSweepStatus::invalid_query);
    return sweep(query, index);
}

CapsuleSweepResult ColliderGrid::sweep(const CapsuleSweepQuery& query, std::uint64_t excluded) const {
    if (!sweep_query_is_valid(query)) return status_only(CapsuleSweepStatus::invalid_query);
    // Capsules before the first invalid one are known to be valid, so the scan starts there. It
    // may need to go on, since that one can belong to another dimension.
    if (firstInvalidIndex_ >= 0) {
        for (std::size_t i = static_cast<std::size_t>(firstInvalidIndex_); i < capsules_.size(); ++i) {
            const ActorCapsule& capsule = capsules_[i];
            if (capsule.dimension != query.dimension || capsule_is_valid(capsule)) continue;
            CapsuleSweepResult result = status_only(CapsuleSweepStatus::invalid_collider);
            result.collider_id = capsule.id;
            result.collider_index = static_cast<std::int64_t>(i);
            result.collider_kind = static_cast<std::uint8_t>(capsule.kind & 0xFFu);
            return result;
        }
    }
    if (capsules_.empty()) return status_only(CapsuleSweepStatus::clear);

    // An end-only test looks at the end position alone.
    const double start_x = query.mode == kSweepEndOnly ? query.end_x : query.start_x;
    const double start_y = query.mode == kSweepEndOnly ? query.end_y : query.start_y;
    // A capsule can reach into the path from a neighbouring cell, so the area grows by both radii.
    // For a move from x 100 to 600 with radius 40 and a largest collider radius of 60, it runs
    // from 0 to 700: cells 0 and 1 at size 512.
    const double widen = static_cast<double>(query.radius) + maxColliderRadius_;
    const std::int64_t x0 = cell_of(std::min<double>(start_x, query.end_x) - widen);
    const std::int64_t x1 = cell_of(std::max<double>(start_x, query.end_x) + widen);
    const std::int64_t y0 = cell_of(std::min<double>(start_y, query.end_y) - widen);
    const std::int64_t y1 = cell_of(std::max<double>(start_y, query.end_y) + widen);
    const std::int64_t span_x = x1 - x0 + 1;
    const std::int64_t span_y = y1 - y0 + 1;

    std::vector<std::uint64_t>& candidates = candidates_;
    candidates.clear();
    // Each span is checked alone first, so the product is formed only from values up to 4096 and
    // cannot overflow.
    if (span_x > kMaxQueryCells || span_y > kMaxQueryCells || span_x * span_y > kMaxQueryCells) {
        candidates.reserve(capsules_.size());
        for (std::uint64_t i = 0; i < capsules_.size(); ++i) {
            if (i != excluded) candidates.push_back(i);
        }
    } else {
        for (std::int64_t cx = x0; cx <= x1; ++cx) {
            for (std::int64_t cy = y0; cy <= y1; ++cy) {
                const auto found =
                    cells_.find(collider_cell_key(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)));
                if (found != cells_.end())
                    candidates.insert(candidates.end(), found->second.begin(), found->second.end());
            }
        }
        // The first blocking capsule in array order decides, so indices collected cell by cell
        // must be put back in that order.
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        std::erase(candidates, excluded);
    }

    // One scan serves all candidates, so an egress noted at one capsule carries over to the
    // following ones and into the clear result.
    detail::SweepScan scan{query};
    CapsuleSweepResult result;
    for (const std::uint64_t index : candidates) {
        if (detail::sweep_one_capsule(scan, capsules_[index], static_cast<std::int64_t>(index), result)) return result;
    }
    CapsuleSweepResult clear = status_only(CapsuleSweepStatus::clear);
    clear.egress = scan.egress;
    return clear;
}

bool ColliderGrid::unfile(std::uint64_t key, std::uint64_t index) {
    const auto cell = cells_.find(key);
    if (cell == cells_.end()) return false;
    std::vector<std::uint64_t>& list = cell->second;
    const auto entry = std::find(list.begin(), list.end(), index);
    if (entry == list.end()) return false;
    list.erase(entry);
    // The list is handed to the pool before its cell is erased, since erasing would destroy it.
    if (list.empty()) {
        retire(std::move(list));
        cells_.erase(cell);
    }
    return true;
}

bool ColliderGrid::move_collider(std::uint64_t index, float x, float y, float z) {
    if (index >= capsules_.size() || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
    ActorCapsule& capsule = capsules_[index];
    // Invalid capsules are in no cell, so there is nothing to re-file.
    if (!capsule_is_valid(capsule)) return false;
    const std::uint64_t old_key = key_of(capsule.x, capsule.y);
    const std::uint64_t new_key = key_of(x, y);
    if (old_key != new_key) {
        if (!unfile(old_key, index)) return false;
        std::vector<std::uint64_t>& to = cell_for(new_key);
        // Appending 5 to a cell listing 2 and 7 breaks the ascending order; appending 9 does not.
        // Sweeps sort their candidates anyway, so only the next rebuild is affected.
        if (!to.empty() && to.back() > index) filedInIndexOrder_ = false;
        to.push_back(index);
    }
    capsule.x = x;
    capsule.y = y;
    capsule.z = z;
    return true;
}

std::vector<std::uint64_t> ColliderGrid::cell_indices(std::uint64_t key) const {
    const auto found = cells_.find(key);
    return found == cells_.end() ? std::vector<std::uint64_t>{} : found->second;
}

}  // namespace QELMP::Server
