#pragma once
// Records by a 32-bit id, found in one step: ids below kDenseLimit (player ids come from a
// counter, so they lie there) index an array of pointers, the rest a hash table. Several per-pass
// walks look a record up for every moving player; a hash look-up per call, on cold lines, grew
// with the crowd. The index holds pointers it does not own; the owner keeps them current.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace QELMP::Server {

template <class T>
class DenseIdIndex {
public:
    // 2 MiB of pointers at most.
    static constexpr std::uint32_t kDenseLimit = 1u << 18;

    DenseIdIndex() = default;
    // A copy would point into the records of the table it was copied from; a move keeps the
    // records where they are (node-based tables move their nodes).
    DenseIdIndex(const DenseIdIndex&) = delete;
    DenseIdIndex& operator=(const DenseIdIndex&) = delete;
    DenseIdIndex(DenseIdIndex&&) noexcept = default;
    DenseIdIndex& operator=(DenseIdIndex&&) noexcept = default;

    T* find(std::uint32_t id) const {
        if (id < kDenseLimit) return id < dense_.size() ? dense_[id] : nullptr;
        const auto found = sparse_.find(id);
        return found == sparse_.end() ? nullptr : found->second;
    }

    void set(std::uint32_t id, T* record) {
        if (id < kDenseLimit) {
            if (id >= dense_.size()) {
                dense_.resize(std::min<std::size_t>(kDenseLimit, std::max<std::size_t>(id + 1, dense_.size() * 2)),
                              nullptr);
            }
            dense_[id] = record;
            return;
        }
        sparse_[id] = record;
    }

    void erase(std::uint32_t id) {
        if (id < kDenseLimit) {
            if (id < dense_.size()) dense_[id] = nullptr;
            return;
        }
        sparse_.erase(id);
    }

    void clear() {
        dense_.clear();
        sparse_.clear();
    }

private:
    std::vector<T*> dense_;
    std::unordered_map<std::uint32_t, T*> sparse_;
};

}  // namespace QELMP::Server
