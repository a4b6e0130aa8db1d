#pragma once
// A set of u32 ids (players, NPCs) held as one sorted array. The movement relay walks every
// receiver's set of streamed-in players on each 16 ms pass, and the NPC streaming pass every
// viewer's NPCs; contiguous storage keeps those walks cheap, while the rare insertions and
// removals (stream-in, stream-out) shift at most a few thousand ids.
#include <algorithm>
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

    // As std::set: the position of the id and whether it was new.
    std::pair<const_iterator, bool> insert(std::uint32_t id) {
        auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
        if (at != ids_.end() && *at == id) return {at, false};
        return {ids_.insert(at, id), true};
    }
    // The number of ids removed (0 or 1).
    std::size_t erase(std::uint32_t id) {
        auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
        if (at == ids_.end() || *at != id) return 0;
        ids_.erase(at);
        return 1;
    }
    bool contains(std::uint32_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
    std::size_t count(std::uint32_t id) const { return contains(id) ? 1 : 0; }

    // Replaces the contents with `ids`, which must be ascending without repeats (a merge's
    // output); `ids` gets the old contents, so its capacity can be used again.
    void swap_sorted(std::vector<std::uint32_t>& ids) { ids_.swap(ids); }

    void clear() { ids_.clear(); }
    bool empty() const { return ids_.empty(); }
    std::size_t size() const { return ids_.size(); }
    const_iterator begin() const { return ids_.begin(); }
    const_iterator end() const { return ids_.end(); }

    friend bool operator==(const PlayerIdSet&, const PlayerIdSet&) = default;

private:
    std::vector<std::uint32_t> ids_;  // ascending, no repeats
};

}  // namespace QELMP::Server
