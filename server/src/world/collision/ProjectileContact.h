#pragma once
// What spell projectiles and arrows share when they meet the world and the actors: the world
// clip of NPC shots, the first-contact sweep against a vertical capsule (in doubles, so that
// the ordering of near-equal contact times is stable) and which capsule records take part.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "world/collision/ActorCapsule.h"
#include "world/npcs/NpcRecord.h"

namespace QELMP::Server {

// (x1, y1, z1, x2, y2, z2, radius) in engine units; true when the segment is clear.
using ProjectileSegmentTest = std::function<bool(float, float, float, float, float, float, float)>;

// Owner ids from 2^31 are NPCs: only their shots are clipped by the world and search for the
// first thing they touch.
inline bool npc_owned(std::uint32_t owner_id) { return owner_id >= kFirstNpcId; }

struct SweepPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// The smallest t in [0, 1] at which the point moving from `from` to `to` touches the vertical
// capsule around `centre` (axis half extent `half_extent`, radius `radius`): the end spheres (a
// start inside counts as 0) and the entry into the cylinder within the axis slab; +infinity
// when it never does.
double sweep_capsule_hit(const SweepPoint& from, const SweepPoint& to, const SweepPoint& centre, double half_extent,
                         double radius);

// A capsule record takes part in projectile tests with a non-zero id, a finite position and a
// finite positive radius and half height.
bool projectile_capsule_counts(const ActorCapsule& capsule);
// The record's axis reaches this far up and down from its centre.
float capsule_axis_half_extent(const ActorCapsule& capsule);

// When `test` is installed and the step from `from` to `to` is not clear: the fraction of the
// step that is, found by bisecting 14 times. Nothing when the step is clear or no test is set.
std::optional<float> world_clip_fraction(const ProjectileSegmentTest& test, const float from[3], const float to[3],
                                         float radius);

// What the first-contact search of an NPC's shot picked: one actor record or one capsule.
struct ProjectileContactTarget {
    bool capsule = false;
    std::uint32_t actor_id = 0;
    std::uint64_t capsule_id = 0;
    std::uint32_t capsule_kind = 0;

    bool is_actor(std::uint32_t id) const { return !capsule && actor_id == id; }
    bool is_capsule(const ActorCapsule& c) const { return capsule && capsule_id == c.id && capsule_kind == c.kind; }
};

// Sight from `from` to the point for an NPC's shot, when a test is installed; a player's shot
// needs none.
bool npc_shot_sees(const ProjectileSegmentTest& test, std::uint32_t owner_id, const SweepPoint& from, float x, float y,
                   float z);
// An NPC's shot never strikes the NPC's own capsule (kind 1).
inline bool own_npc_capsule(std::uint32_t owner_id, const ActorCapsule& c) {
    return npc_owned(owner_id) && c.kind == 1 && c.id == owner_id;
}

// The first thing the NPC's shot `projectile_id` would touch setting out from (x, y, z), for
// spell projectiles and arrows alike: `impl` is either replication's private state, with its
// projectiles by id, its target collection and its sweep. Nothing for an unknown shot or a
// player's.
template <class ReplicationImpl>
std::optional<ProjectileContactTarget> first_contact_target_of(ReplicationImpl& impl, std::uint32_t projectile_id,
                                                               float from_x, float from_y, float from_z,
                                                               const ActorCapsule* capsules, std::size_t count,
                                                               std::uint64_t now_ms) {
    const auto found = impl.projectiles.find(projectile_id);
    if (found == impl.projectiles.end() || !npc_owned(found->second.owner_id)) return std::nullopt;
    impl.collect_targets(capsules, count, false);
    impl.targets.gather({});
    return impl.first_contact(found->second, {from_x, from_y, from_z}, now_ms);
}

// The first-contact search of an NPC's shot over one step: actor records first (ties of equal
// time go to the lower id), then capsules, which win only with a strictly earlier contact.
class FirstContactSearch {
public:
    FirstContactSearch(const SweepPoint& from, const SweepPoint& to) : from_(from), to_(to) {}
    void offer_actor(double t, std::uint32_t id);
    // The capsules among `near` (indices into `capsules`) in the dimension, beside the owner's
    // own, that the shot sees from the step's start.
    void search_capsules(const std::vector<std::uint32_t>& near, const ActorCapsule* capsules,
                         const ProjectileSegmentTest& sight, std::uint32_t owner_id, std::uint32_t dimension,
                         double projectile_radius);
    const SweepPoint& from() const { return from_; }
    const SweepPoint& to() const { return to_; }
    std::optional<ProjectileContactTarget> result() const;

private:
    SweepPoint from_, to_;
    std::optional<ProjectileContactTarget> chosen_;
    double best_ = std::numeric_limits<double>::infinity();
};

// The periodic update (type 24 or 44, one layout) of a live projectile.
template <class Packet>
Packet projectile_update_packet(std::uint32_t projectile_id, std::uint32_t sequence, std::uint64_t now_ms,
                                const std::array<float, 3>& position, const std::array<float, 3>& velocity) {
    Packet update;
    update.set(Packet::projectile_id, projectile_id);
    update.set(Packet::update_sequence, sequence);
    update.set(Packet::server_time_ms, now_ms);
    update.set(Packet::position_x, position[0]);
    update.set(Packet::position_y, position[1]);
    update.set(Packet::position_z, position[2]);
    update.set(Packet::velocity_x, velocity[0]);
    update.set(Packet::velocity_y, velocity[1]);
    update.set(Packet::velocity_z, velocity[2]);
    return update;
}

// The broad phase of a step: the actors and capsules it may strike, by the ground-plane box each
// can be touched in, in cells of a uniform grid. A query answers the indices of the entries whose
// box meets the query box in ascending order, so that the exact tests that follow keep the order
// of the lists. Rebuilt for every step.
class ProjectileTargetGrid {
public:
    void clear();
    // The next entry (its index counts from 0); a box that is not finite is never a candidate.
    void add(float min_x, float min_y, float max_x, float max_y);
    std::size_t size() const { return boxes_.size(); }
    // The indices of every entry (an unsorted grid answers them all).
    void query(float min_x, float min_y, float max_x, float max_y, std::vector<std::uint32_t>& out) const;
    // Sorts what was added; queries before it answer every entry.
    void seal();

private:
    struct Box {
        float min_x, min_y, max_x, max_y;
    };
    // The key a cell is sorted and found by: its rank (x - min x) * (y span) + (y - min y) when the
    // filled cells span less than 2^16 on both axes (sorted by a radix sort), else the full cell
    // key.
    std::uint64_t sort_key(std::int64_t cx, std::int64_t cy) const;

    std::vector<Box> boxes_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> cells_;  // (sort key, index), sorted
    std::vector<std::pair<std::uint64_t, std::uint32_t>> scratch_;
    // Each cell's run of cells_ by hash: a cell key, then the run (count 0: an empty slot).
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t begin = 0, count = 0;
    };
    void index_runs();
    const Slot* find_run(std::uint64_t key) const;
    std::vector<Slot> slots_;
    unsigned slot_bits_ = 0;
    std::vector<std::uint32_t> wide_;  // boxes over too many cells
    std::int64_t min_cx_ = INT64_MAX, min_cy_ = INT64_MAX, max_cx_ = INT64_MIN, max_cy_ = INT64_MIN;
    bool compact_ = false;
    bool sealed_ = false;
};

// A ground-plane box: min x, min y, max x, max y.
using GroundBox = std::array<float, 4>;
inline constexpr GroundBox kNoGroundBox = {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f, 0.0f};

// What one step's projectiles may strike: the actor records in the map's order and the capsule
// list of the call, each in a grid by the box it can be touched in, and the candidates of the
// projectile under test in ascending order.
template <class Actor>
struct ProjectileStepTargets {
    std::vector<Actor*> actors;
    ProjectileTargetGrid actor_grid;
    const ActorCapsule* capsules = nullptr;
    std::size_t count = 0;
    ProjectileTargetGrid capsule_grid;
    float widest = 0.0f;  // the largest capsule radius
    std::vector<std::uint32_t> near_actors;
    std::vector<std::uint32_t> near_capsules;

    // Without `broad_phase` every record and capsule is a candidate of every query.
    template <class Map, class BoxOf>
    void build(Map& records, BoxOf box_of, const ActorCapsule* list, std::size_t list_count, bool broad_phase) {
        actors.clear();
        actor_grid.clear();
        capsule_grid.clear();
        capsules = list;
        count = list != nullptr ? list_count : 0;
        widest = 0.0f;
        for (auto& [id, actor] : records) {
            actors.push_back(&actor);
            const GroundBox box = broad_phase ? box_of(actor) : GroundBox{};
            actor_grid.add(box[0], box[1], box[2], box[3]);
        }
        for (std::size_t i = 0; i < count; ++i) {
            const ActorCapsule& c = capsules[i];
            const float r = projectile_capsule_counts(c) ? c.radius : std::numeric_limits<float>::quiet_NaN();
            if (r > widest) widest = r;
            if (broad_phase) {
                capsule_grid.add(c.x - r, c.y - r, c.x + r, c.y + r);
            } else {
                capsule_grid.add(0.0f, 0.0f, 0.0f, 0.0f);
            }
        }
        if (broad_phase) {
            actor_grid.seal();
            capsule_grid.seal();
        }
    }
    void gather(const GroundBox& box) {
        actor_grid.query(box[0], box[1], box[2], box[3], near_actors);
        capsule_grid.query(box[0], box[1], box[2], box[3], near_capsules);
    }
    // The candidates of the segment from (x0, y0) to (x1, y1) widened by `pad`.
    void gather_segment(float x0, float y0, float x1, float y1, float pad) {
        gather({std::min(x0, x1) - pad, std::min(y0, y1) - pad, std::max(x0, x1) + pad, std::max(y0, y1) + pad});
    }
};

}  // namespace QELMP::Server
