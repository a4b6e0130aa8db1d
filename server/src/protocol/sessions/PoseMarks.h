#pragma once
// The sessions whose magic or ranged pose refresh, or whose weapon mode tracking, may be due, so
// that the per-pass sweeps visit them instead of every session. Every write of a pose input (PoseInputs.h) marks its
// session through `PlayerSession::mark_pose`; a marked session stays in a list while its refresh still runs (a gate
// needs two runs over unchanged inputs before it skips) and leaves it once the gate skips. The sweep itself
// (PoseSweep.h) adds the players whose records the replications changed, every session when an item type registry
// changed, and every session now and then as a backstop. The weapon mode kind is marked apart
// (`PlayerSession::mark_weapon_mode`) by the writes of the life state and equipment images, joined, quitting and the
// player id, and by the player's spell-equip changes; a visited session leaves it. Main thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/foundation/DenseIdIndex.h"

namespace QELMP::Server {

class ItemTypeRegistry;
class PoseMarks;
struct PlayerSession;

enum class PoseRefreshKind : std::size_t { magic = 0, ranged = 1, weapon_mode = 2 };
inline constexpr std::size_t kPoseRefreshKinds = 3;

// A session's place in the lists. Copying or moving a session carries its state, never its place:
// a copy has none, and an assignment keeps the place of the session assigned to.
struct PoseMarkPlace {
    static constexpr std::uint32_t kUnmarked = 0xFFFFFFFFu;

    PoseMarks* owner = nullptr;        // the map's lists; none for a session outside a map
    PlayerSession* session = nullptr;  // the session it belongs to, while it has an owner
    std::uint64_t order = 0;           // the session's place in node order
    std::array<std::uint32_t, kPoseRefreshKinds> slot{kUnmarked, kUnmarked, kUnmarked};
    bool indexed = false;  // whether the player-id index holds `indexed_id` for it
    std::uint32_t indexed_id = 0;

    PoseMarkPlace() = default;
    PoseMarkPlace(const PoseMarkPlace&) {}
    PoseMarkPlace& operator=(const PoseMarkPlace&) { return *this; }

    // Both pose kinds: the weapon mode kind has writers of its own.
    bool fully_marked() const { return slot[0] != kUnmarked && slot[1] != kUnmarked; }
    void mark();
};

// A pose input whose every write marks its session: the input cannot change unnoticed. Reads
// are those of the value (use `get()` where a plain value is needed: printf-style arguments,
// templates that deduce the type); a copy carries the value, never the session it marks.
template <class T>
class MarkingInput {
public:
    MarkingInput() = default;
    MarkingInput(const T& value) : value_(value) {}  // NOLINT: used like the value
    MarkingInput(const MarkingInput& other) : value_(other.value_) {}
    MarkingInput& operator=(const MarkingInput& other) { return *this = other.value_; }
    MarkingInput& operator=(const T& value) {
        value_ = value;
        if (place_ != nullptr) place_->mark();
        return *this;
    }

    operator const T&() const { return value_; }  // NOLINT: used like the value
    const T& get() const { return value_; }

private:
    friend class PoseMarks;
    T value_{};
    PoseMarkPlace* place_ = nullptr;
};

class PoseMarks {
public:
    PoseMarks() = default;
    PoseMarks(const PoseMarks&) = delete;
    PoseMarks& operator=(const PoseMarks&) = delete;

    // A session new in the map: placed after every other in node order, and marked for every
    // kind; its marking inputs mark it from now on.
    void adopt(PlayerSession& session);
    // A session leaving the map: out of the lists and the index.
    void forget(PlayerSession& session);

    // Both pose kinds.
    void mark(PlayerSession& session);
    void mark(PlayerSession& session, PoseRefreshKind kind);
    bool marked(const PlayerSession& session, PoseRefreshKind kind) const;

    // The session that last registered this player id, when it still has the id. Empty for ids
    // of no session (NPCs among them). With repeated ids the answer is one of them: see below.
    PlayerSession* indexed(std::uint32_t player_id) const;
    // Whether two sessions were ever seen with one player id (the server never gives one out
    // twice; tests may): marks by id then find every session with it.
    bool ids_may_repeat() const { return ids_may_repeat_; }

    // The sweep's steps. `take` empties the kind's list into a buffer in node order (valid until
    // the next take of the kind); `visited` registers the session's player id and registry.
    const std::vector<PlayerSession*>& take(PoseRefreshKind kind);
    void visited(PlayerSession& session);
    // Whether a registry that a visited session named changed since the kind's last look.
    bool registries_changed(PoseRefreshKind kind);
    // Whether the backstop's full sweep is due for the kind at `now_ms` (then it counts as done).
    bool full_sweep_due(PoseRefreshKind kind, std::uint64_t now_ms);

    std::size_t marked_count(PoseRefreshKind kind) const { return lists_[index(kind)].size(); }

private:
    struct SeenRegistry {
        const ItemTypeRegistry* registry = nullptr;
        std::array<std::uint64_t, kPoseRefreshKinds> revision{};
    };

    static std::size_t index(PoseRefreshKind kind) { return static_cast<std::size_t>(kind); }
    void unlink(PlayerSession& session, std::size_t kind);
    void unindex(PlayerSession& session);

    std::array<std::vector<PlayerSession*>, kPoseRefreshKinds> lists_;
    std::array<std::vector<PlayerSession*>, kPoseRefreshKinds> visiting_;
    std::array<std::uint64_t, kPoseRefreshKinds> last_full_sweep_ms_{};
    DenseIdIndex<PlayerSession> by_player_id_;
    std::vector<SeenRegistry> registries_;
    std::uint64_t next_order_ = 1;
    bool ids_may_repeat_ = false;
};

}  // namespace QELMP::Server
