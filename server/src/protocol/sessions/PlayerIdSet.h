#pragma once
// A set of u32 ids (players, NPCs) held as one sorted array. The movement relay walks every
// receiver's set of streamed-in players on each 16 ms pass, and the NPC streaming pass every
// viewer's NPCs; contiguous storage keeps those walks cheap, while the rare insertions and
// removals (stream-in, stream-out) shift at most a few thousand ids.
//
// Each write gives the set a revision that no other write to any set has given, so a reader that
// kept a set's revision knows the set holds what it held then while the revision is unchanged:
// the relay keeps what it derived from every receiver's set across passes that way. A set that was
// never written has revision 0 and is empty; a copy shares the revision along with the ids.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace QELMP::Server {

class PlayerIdSet {
public:
    using value_type = std::uint32_t;
    using const_iterator = std::vector<std::uint32_t>::const_iterator;
    using iterator = const_iterator;

    PlayerIdSet() = default;
    PlayerIdSet(std::initializer_list<std::uint32_t> ids) {
        for (const std::uint32_t id : ids) insert(id);
    }
    PlayerIdSet(const PlayerIdSet&) = default;
    PlayerIdSet& operator=(const PlayerIdSet&) = default;
    // The source is left empty, which is a write to it.
    PlayerIdSet(PlayerIdSet&& other) noexcept : ids_(std::move(other.ids_)), revision_(other.revision_) {
        other.ids_.clear();
        other.touch();
    }
    PlayerIdSet& operator=(PlayerIdSet&& other) noexcept {
        if (this == &other) return *this;
        ids_ = std::move(other.ids_);
        revision_ = other.revision_;
        other.ids_.clear();
        other.touch();
        return *this;
    }

    // As std::set: the position of the id and whether it was new.
    std::pair<const_iterator, bool> insert(std::uint32_t id) {
        auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
        if (at != ids_.end() && *at == id) return {at, false};
        touch();
        return {ids_.insert(at, id), true};
    }
    // The number of ids removed (0 or 1).
    std::size_t erase(std::uint32_t id) {
        auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
        if (at == ids_.end() || *at != id) return 0;
        ids_.erase(at);
        touch();
        return 1;
    }
    bool contains(std::uint32_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
    std::size_t count(std::uint32_t id) const { return contains(id) ? 1 : 0; }

    // Replaces the contents with `ids`, which must be ascending without repeats (a merge's
    // output); `ids` gets the old contents, so its capacity can be used again.
    void swap_sorted(std::vector<std::uint32_t>& ids) {
        ids_.swap(ids);
        touch();
    }

    void clear() {
        if (ids_.empty()) return;
        ids_.clear();
        touch();
    }
    bool empty() const { return ids_.empty(); }
    std::size_t size() const { return ids_.size(); }
    const_iterator begin() const { return ids_.begin(); }
    const_iterator end() const { return ids_.end(); }

    std::uint64_t revision() const { return revision_; }

    friend bool operator==(const PlayerIdSet& a, const PlayerIdSet& b) { return a.ids_ == b.ids_; }

private:
    void touch() { revision_ = revisions_.fetch_add(1, std::memory_order_relaxed) + 1; }

    std::vector<std::uint32_t> ids_;  // ascending, no repeats
    std::uint64_t revision_ = 0;
    inline static std::atomic<std::uint64_t> revisions_{0};  // the last revision given to any set
};

}  // namespace QELMP::Server
