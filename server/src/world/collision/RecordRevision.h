#pragma once
// Revisions of actor records: every change of a record's pose, health or mana takes the next value
// of one clock of the whole process, so a value names one state of one record and a reader that
// kept it sees any change since, in any instance. 0 is never taken: it stands for "no record".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace QELMP::Server {

inline std::uint64_t next_record_revision() {
    static std::atomic<std::uint64_t> clock{0};
    return clock.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The ids of the records whose revision changed (a pose, a cast, a hit, a move to another
// dimension, a creation), in the order of the changes, until a reader takes them: the pose
// refresh marks those players, whose records it may have to write again. A refresh's own writes
// are noted as well; they cost the reader a look-up, and its gate then finds nothing due.
class ChangedRecords {
public:
    // Unread for this long (nobody sweeps), the list stops growing and stands for every record.
    static constexpr std::size_t kLimit = 65536;

    void note(std::uint32_t id) {
        if (!ids_.empty() && ids_.back() == id) return;
        if (ids_.size() >= kLimit) {
            overflowed_ = true;
            return;
        }
        ids_.push_back(id);
    }
    // Hands the noted ids to `out` (its old content is dropped) and starts a new list; true when
    // the list overflowed: then any record may have changed.
    bool take(std::vector<std::uint32_t>& out) {
        out.swap(ids_);
        ids_.clear();
        const bool overflowed = overflowed_;
        overflowed_ = false;
        return overflowed;
    }

private:
    std::vector<std::uint32_t> ids_;
    bool overflowed_ = false;
};

}  // namespace QELMP::Server
