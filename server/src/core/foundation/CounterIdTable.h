#pragma once
// Records by a 64-bit id from a counter (ids from 1), found in one step: open addressing over a
// power-of-two array indexed by the id's low bits. The ids alive at a time come from one
// counter, so they mostly lie in slots of their own; one held long while the counter moves on
// costs its slot and a step for the ids that meet it. At most half full, linear probing kept in
// home order (Robin Hood), and a removal moves the entries behind it back, so a look-up or a
// removal touches only the entries that share its home's run, no marker is left behind, and no
// allocation is made once the array has grown to the largest count alive. The table holds
// pointers it does not own.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace QELMP::Server {

template <class Record>
class CounterIdTable {
public:
    Record* find(std::uint64_t id) const {
        const std::size_t at = position(id);
        return at == kAbsent ? nullptr : slots_[at].record;
    }

    // The id is not in the table yet.
    void insert(std::uint64_t id, Record* record) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        place(Slot{id, record});
        ++count_;
    }

    // The record that was filed under the id, or null.
    Record* erase(std::uint64_t id) {
        std::size_t at = position(id);
        if (at == kAbsent) return nullptr;
        Record* record = slots_[at].record;
        // The entries behind it that are away from home move one step back, up to the first
        // that is at home or an empty slot.
        for (std::size_t next = (at + 1) & mask_; slots_[next].id != 0 && distance(next) > 0;
             next = (next + 1) & mask_) {
            slots_[at] = slots_[next];
            at = next;
        }
        slots_[at] = Slot{};
        --count_;
        return record;
    }

    // Removes every record the predicate is true for (each is seen once).
    template <class Predicate>
    void erase_if(Predicate&& remove) {
        std::vector<Slot> kept;
        kept.reserve(count_);
        for (const Slot& slot : slots_) {
            if (slot.id != 0 && !remove(slot.record)) kept.push_back(slot);
        }
        for (Slot& slot : slots_) slot = Slot{};
        count_ = kept.size();
        for (const Slot& slot : kept) place(slot);
    }

    void clear() {
        for (Slot& slot : slots_) slot = Slot{};
        count_ = 0;
    }

    std::size_t size() const { return count_; }

private:
    static constexpr std::size_t kFirstSlots = 64;
    static constexpr std::size_t kAbsent = ~std::size_t{0};

    struct Slot {
        std::uint64_t id = 0;  // 0: empty
        Record* record = nullptr;
    };

    // How far the entry at `at` lies from its home slot.
    std::size_t distance(std::size_t at) const { return (at - (slots_[at].id & mask_)) & mask_; }

    // Entries lie in the order of their homes (an insert passes those farther from home than
    // itself), so a look-up ends at the first entry nearer its home than the id would be.
    std::size_t position(std::uint64_t id) const {
        if (slots_.empty()) return kAbsent;
        for (std::size_t at = id & mask_, travelled = 0;; at = (at + 1) & mask_, ++travelled) {
            if (slots_[at].id == id) return at;
            if (slots_[at].id == 0 || distance(at) < travelled) return kAbsent;
        }
    }

    void place(Slot slot) {
        for (std::size_t at = slot.id & mask_, travelled = 0;; at = (at + 1) & mask_, ++travelled) {
            if (slots_[at].id == 0) {
                slots_[at] = slot;
                return;
            }
            const std::size_t resident = distance(at);
            if (resident < travelled) {
                std::swap(slot, slots_[at]);
                travelled = resident;
            }
        }
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.id != 0) place(slot);
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

}  // namespace QELMP::Server
