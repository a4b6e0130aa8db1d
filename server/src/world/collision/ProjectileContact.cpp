/*
 * Finds what a projectile's step meets first, as a fraction of its segment: 0 at the start, 1 at
 * the end. A grid of bounding boxes can narrow the targets; it is cleared, filled, sealed and then
 * queried, and it names boxes by the order they were added. The exact test treats the projectile
 * as a point and the target as a capsule grown by the projectile's radius, while a search object
 * keeps the earliest contact offered by actors and capsules. A separate bisection measures how far
 * the segment runs before the world test refuses it.
 */
#include "world/collision/ProjectileContact.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "world/collision/ColliderGrid.h"

namespace QELMP::Server {

namespace {

// Each step halves the uncertainty, so 14 leave 1/16384 of the segment: about 0.06 units on a move
// of 1000.
constexpr int kClipSteps = 14;
constexpr double kCellSize = 512.0;
// A box over more cells than this goes to a list that narrow queries check separately, which
// bounds the entries one box can add.
constexpr std::int64_t kMaxCellsPerEntry = 16;
// At this limit a cell coordinate is below two million in size, so it fits the 32 bits a cell key
// gives it.
constexpr double kCellLimit = 1.0e9;
// Infinity as a miss loses every comparison with a real contact, so a plain minimum picks the
// earliest.
constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr double kFlat = 1e-12;

// The earliest t in [0, 1] with |from + d t - centre| <= radius.
double sphere_contact(const SweepPoint& from, const SweepPoint& d, const SweepPoint& centre, double radius) {
    // Solves a t^2 + 2 b t + c = 0 for the smaller root. Starting 10 units from the centre with
    // radius 2 and moving 20 straight at it: c = 96, a = 400, b = -200, the discriminant is 1600
    // and t = (200 - 40) / 400 = 0.4, which is 8 units travelled.
    const double mx = from.x - centre.x, my = from.y - centre.y, mz = from.z - centre.z;
    const double c = mx * mx + my * my + mz * mz - radius * radius;
    // A start inside or on the surface is contact at once, whichever way the projectile moves.
    if (c <= 0.0) return 0.0;
    const double a = d.x * d.x + d.y * d.y + d.z * d.z;
    const double b = mx * d.x + my * d.y + mz * d.z;
    // With the start outside, b >= 0 means no approach to the centre. The length check also keeps
    // the division below away from zero.
    if (a <= kFlat || b >= 0.0) return kNever;
    const double discriminant = b * b - a * c;
    if (discriminant < 0.0) return kNever;
    const double t = (-b - std::sqrt(discriminant)) / a;
    return t >= 0.0 && t <= 1.0 ? t : kNever;
}

// The earliest t in [0, 1] inside the infinite vertical cylinder whose height is then within the
// axis slab.
double cylinder_contact(const SweepPoint& from, const SweepPoint& d, const SweepPoint& centre, double half_extent,
                        double radius) {
    const double mx = from.x - centre.x, my = from.y - centre.y;
    const double c = mx * mx + my * my - radius * radius;
    const auto in_slab = [&](double t) { return std::fabs(from.z + d.z * t - centre.z) <= half_extent; };
    // A miss outside the slab loses nothing: a path that enters the slab later from above or below
    // crosses an end disc, and that disc lies within the sphere tested for the same end.
    if (c <= 0.0) return in_slab(0.0) ? 0.0 : kNever;
    const double a = d.x * d.x + d.y * d.y;
    const double b = mx * d.x + my * d.y;
    if (a <= kFlat || b >= 0.0) return kNever;
    const double discriminant = b * b - a * c;
    if (discriminant < 0.0) return kNever;
    const double t = (-b - std::sqrt(discriminant)) / a;
    return t >= 0.0 && t <= 1.0 && in_slab(t) ? t : kNever;
}

// Times the exact reciprocal of the power-of-two cell size: the same as the division, and cheaper.
std::int64_t cell_of(float v) { return static_cast<std::int64_t>(std::floor(double(v) * (1.0 / kCellSize))); }

bool finite_box(float a, float b, float c, float d) {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d) && std::fabs(a) < kCellLimit &&
           std::fabs(b) < kCellLimit && std::fabs(c) < kCellLimit && std::fabs(d) < kCellLimit;
}

}  // namespace

// The bounds start inverted, so the first filed box sets them all through min and max.
void ProjectileTargetGrid::clear() {
    boxes_.clear();
    cells_.clear();
    wide_.clear();
    min_cx_ = min_cy_ = INT64_MAX;
    max_cx_ = max_cy_ = INT64_MIN;
    slots_.clear();
    compact_ = false;
    sealed_ = false;
}

// Must run before seal, which may rewrite the stored keys in another form. Each call takes one
// index, even for a box that cannot be filed, so indices stay in step with the caller's list.
void ProjectileTargetGrid::add(float min_x, float min_y, float max_x, float max_y) {
    const auto index = static_cast<std::uint32_t>(boxes_.size());
    if (!finite_box(min_x, min_y, max_x, max_y)) {
        // Never touched: every comparison with it fails.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        boxes_.push_back({nan, nan, nan, nan});
        return;
    }
    boxes_.push_back({min_x, min_y, max_x, max_y});
    const std::int64_t x0 = cell_of(min_x), x1 = cell_of(max_x), y0 = cell_of(min_y), y1 = cell_of(max_y);
    // A box from 0 to 2100 on both axes covers cells 0 to 4 each way, 25 in all, and so goes to
    // the wide list. Wide boxes leave the cell bounds alone.
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > kMaxCellsPerEntry) {
        wide_.push_back(index);
        return;
    }
    min_cx_ = std::min(min_cx_, x0);
    min_cy_ = std::min(min_cy_, y0);
    max_cx_ = std::max(max_cx_, x1);
    max_cy_ = std::max(max_cy_, y1);
    for (std::int64_t cx = x0; cx <= x1; ++cx) {
        for (std::int64_t cy = y0; cy <= y1; ++cy) cells_.emplace_back(collider_cell_key(cx, cy), index);
    }
}

// Compact keys number the cells column by column from the lowest corner. With min_cx_ 3 and cy
// running from 2 to 5, cell (4, 3) gets 1 * 4 + 1 = 5. The result is unique only inside the
// bounds.
std::uint64_t ProjectileTargetGrid::sort_key(std::int64_t cx, std::int64_t cy) const {
    if (!compact_) return collider_cell_key(cx, cy);
    return static_cast<std::uint64_t>(cx - min_cx_) * static_cast<std::uint64_t>(max_cy_ - min_cy_ + 1) +
           static_cast<std::uint64_t>(cy - min_cy_);
}

// Needs cells_ sorted by key, so that each cell's entries form one run. Builds an open-addressed
// table from key to run; a count of 0 marks a free slot, as a real run holds at least one entry.
void ProjectileTargetGrid::index_runs() {
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < cells_.size(); ++i) distinct += (i == 0 || cells_[i].first != cells_[i - 1].first);
    // At least twice as many slots as distinct cells leaves half of them free, so probing always
    // ends: 10 cells need 20, which gives 32 slots.
    slot_bits_ = 4;
    while ((std::size_t{1} << slot_bits_) < 2 * distinct) ++slot_bits_;
    slots_.assign(std::size_t{1} << slot_bits_, {});
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < cells_.size();) {
        std::size_t end = i;
        while (end < cells_.size() && cells_[end].first == cells_[i].first) ++end;
        // The top bits of the product choose the slot. find_run must use the same multiplier,
        // shift and step, or stored runs would not be found.
        std::size_t slot = static_cast<std::size_t>((cells_[i].first * 0x9E3779B97F4A7C15ull) >> (64 - slot_bits_));
        while (slots_[slot].count != 0) slot = (slot + 1) & mask;
        slots_[slot] = {cells_[i].first, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(end - i)};
        i = end;
    }
}

const ProjectileTargetGrid::Slot* ProjectileTargetGrid::find_run(std::uint64_t key) const {
    // Without slots the mask would wrap around and the probe would read past the table.
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - slot_bits_));;
         slot = (slot + 1) & mask) {
        if (slots_[slot].count == 0) return nullptr;
        if (slots_[slot].key == key) return &slots_[slot];
    }
}

void ProjectileTargetGrid::seal() {
    sealed_ = true;
    // The emptiness check comes first because the bounds are then still the INT64 extremes, whose
    // difference would overflow. Below 65536 cells per axis, compact keys fit in 32 bits, so three
    // passes at most are needed.
    compact_ = !cells_.empty() && max_cx_ - min_cx_ < 65536 && max_cy_ - min_cy_ < 65536;
    if (!compact_) {
        std::sort(cells_.begin(), cells_.end());
        index_runs();
        return;
    }
    // The entries went in by ascending index, so a stable sort by cell leaves each cell's
    // indices ascending: counting passes of 11 bits over as many bits as the compact keys use.
    for (auto& entry : cells_) {
        // The casts to int32 restore the sign of negative cells, which the packed key holds as
        // unsigned halves.
        const auto cx = std::int64_t{static_cast<std::int32_t>(entry.first >> 32)};
        const auto cy = std::int64_t{static_cast<std::int32_t>(entry.first & 0xFFFFFFFFu)};
        entry.first = sort_key(cx, cy);
    }
    constexpr int kDigitBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    scratch_.resize(cells_.size());
    std::array<std::uint32_t, kBuckets> counts;
    const std::uint64_t highest = sort_key(max_cx_, max_cy_);
    const int bits = std::max(1, static_cast<int>(std::bit_width(highest)));
    for (int shift = 0; shift < bits; shift += kDigitBits) {
        counts.fill(0);
        for (const auto& entry : cells_) ++counts[(entry.first >> shift) & (kBuckets - 1)];
        std::uint32_t at = 0;
        // Turns counts into starting positions: 3, 0, 2 becomes 0, 3, 3. The next loop advances
        // each position as it places an entry, which keeps equal digits in their earlier order.
        for (std::uint32_t& count : counts) at += std::exchange(count, at);
        for (const auto& entry : cells_) scratch_[counts[(entry.first >> shift) & (kBuckets - 1)]++] = entry;
        cells_.swap(scratch_);
    }
    index_runs();
}

// Returns ascending indices without duplicates. Before seal it returns every index untested, so
// the caller gets too many candidates rather than too few.
void ProjectileTargetGrid::query(float min_x, float min_y, float max_x, float max_y,
                                 std::vector<std::uint32_t>& out) const {
    out.clear();
    const auto meets = [&](std::uint32_t i) {
        const Box& b = boxes_[i];
        return b.min_x <= max_x && b.max_x >= min_x && b.min_y <= max_y && b.max_y >= min_y;
    };
    const std::int64_t x0 = cell_of(min_x), x1 = cell_of(max_x), y0 = cell_of(min_y), y1 = cell_of(max_y);
    // Walking more cells than there are boxes would cost more than testing each box directly.
    const bool narrow = finite_box(min_x, min_y, max_x, max_y) &&
                        double(x1 - x0 + 1) * double(y1 - y0 + 1) <= double(boxes_.size());
    if (!sealed_ || !narrow) {
        for (std::uint32_t i = 0; i < boxes_.size(); ++i) {
            if (!sealed_ || meets(i)) out.push_back(i);
        }
        return;
    }
    for (std::int64_t cx = x0; cx <= x1; ++cx) {
        for (std::int64_t cy = y0; cy <= y1; ++cy) {
            // Outside the bounds a compact key can equal another cell's: with cy from 0 to 3 and
            // min_cx_ 0, cell (0, 4) would give 4, the key of (1, 0).
            if (compact_ && (cx < min_cx_ || cx > max_cx_ || cy < min_cy_ || cy > max_cy_)) continue;
            const Slot* run = find_run(sort_key(cx, cy));
            if (run == nullptr) continue;
            for (std::uint32_t i = run->begin; i < run->begin + run->count; ++i) {
                if (meets(cells_[i].second)) out.push_back(cells_[i].second);
            }
        }
    }
    for (const std::uint32_t i : wide_) {
        if (meets(i)) out.push_back(i);
    }
    // A box filed under several visited cells is found once in each, so repeats are removed after
    // sorting.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// The capsule is the union of two end spheres and the cylinder between them, so its first contact
// is the earliest of the three. A half extent of 0 is accepted and leaves a plain sphere. The
// negated checks turn away NaN as well.
double sweep_capsule_hit(const SweepPoint& from, const SweepPoint& to, const SweepPoint& centre, double half_extent,
                         double radius) {
    if (!(radius > 0.0) || !(half_extent >= 0.0)) return kNever;
    const SweepPoint d{to.x - from.x, to.y - from.y, to.z - from.z};
    const SweepPoint top{centre.x, centre.y, centre.z + half_extent};
    const SweepPoint bottom{centre.x, centre.y, centre.z - half_extent};
    const double t = std::min({sphere_contact(from, d, top, radius), sphere_contact(from, d, bottom, radius),
                               cylinder_contact(from, d, centre, half_extent, radius)});
    return std::isnan(t) ? kNever : t;
}

// Only shots that npc_owned accepts are held to the sight test, and a missing test lets them
// through. The line runs with zero radius from the segment's start to the given point, not from
// the place of contact.
bool npc_shot_sees(const ProjectileSegmentTest& test, std::uint32_t owner_id, const SweepPoint& from, float x, float y,
                   float z) {
    return !npc_owned(owner_id) || !test ||
           test(static_cast<float>(from.x), static_cast<float>(from.y), static_cast<float>(from.z), x, y, z, 0.0f);
}

// On equal times the lower actor id wins, so the order in which actors are offered does not matter
// among them. A capsule already chosen at the same time stays.
void FirstContactSearch::offer_actor(double t, std::uint32_t id) {
    if (t < best_ || (t == best_ && chosen_ && !chosen_->capsule && id < chosen_->actor_id)) {
        best_ = t;
        chosen_ = ProjectileContactTarget{false, id, 0, 0};
    }
}

void FirstContactSearch::search_capsules(const std::vector<std::uint32_t>& near, const ActorCapsule* capsules,
                                         const ProjectileSegmentTest& sight, std::uint32_t owner_id,
                                         std::uint32_t dimension, double projectile_radius) {
    // The entries of near index straight into capsules, so both must come from the same list. The
    // filters run before the sweep, and a capsule that fails one cannot hide another behind it.
    for (const std::uint32_t i : near) {
        const ActorCapsule& c = capsules[i];
        if (!projectile_capsule_counts(c) || c.dimension != dimension || own_npc_capsule(owner_id, c) ||
            !npc_shot_sees(sight, owner_id, from_, c.x, c.y, c.z)) {
            continue;
        }
        const double t = sweep_capsule_hit(from_, to_, {c.x, c.y, c.z}, capsule_axis_half_extent(c),
                                           double(c.radius) + projectile_radius);
        // The strict comparison keeps whatever was found first at an equal time, be it an actor or
        // an earlier entry of near.
        if (t < best_) {
            best_ = t;
            chosen_ = ProjectileContactTarget{true, 0, c.id, c.kind};
        }
    }
}

std::optional<ProjectileContactTarget> FirstContactSearch::result() const {
    // An infinite best time means that no contact was kept.
    if (!std::isfinite(best_)) return std::nullopt;
    return chosen_;
}

// Looser than capsule_is_valid on shape, as the radius may exceed the half height, but stricter on
// identity, as id 0 does not count.
bool projectile_capsule_counts(const ActorCapsule& c) {
    return c.id != 0 && std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z) && std::isfinite(c.radius) &&
           std::isfinite(c.half_height) && c.radius > 0.0f && c.half_height > 0.0f;
}

// Half height 90 with radius 30 gives 60. A radius above the half height gives 0, so such a
// capsule is tested as a sphere of its full radius.
float capsule_axis_half_extent(const ActorCapsule& c) { return std::max(c.half_height - c.radius, 0.0f); }

// Returns nothing when there is no test or the whole move passes. Otherwise it bisects, and the
// result is the longest fraction that passed, never one that failed; it is 0 if no shorter move
// passed.
std::optional<float> world_clip_fraction(const ProjectileSegmentTest& test, const float from[3], const float to[3],
                                         float radius) {
    if (!test || test(from[0], from[1], from[2], to[0], to[1], to[2], radius)) return std::nullopt;
    float clear = 0.0f;
    float blocked = 1.0f;
    for (int i = 0; i < kClipSteps; ++i) {
        const float mid = (clear + blocked) / 2.0f;
        const float x = from[0] + (to[0] - from[0]) * mid;
        const float y = from[1] + (to[1] - from[1]) * mid;
        const float z = from[2] + (to[2] - from[2]) * mid;
        // Each probe starts from the segment's origin, not from the last clear point. If moves
        // beyond 0.3 fail, the probes 0.5, 0.25 and 0.375 leave clear at 0.25 and blocked at
        // 0.375.
        if (test(from[0], from[1], from[2], x, y, z, radius)) {
            clear = mid;
        } else {
            blocked = mid;
        }
    }
    return clear;
}

}  // namespace QELMP::Server
