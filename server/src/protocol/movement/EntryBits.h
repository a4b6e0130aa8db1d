#pragma once
// Rows of bits, one bit per relay entry: the sets of one pass (who watches a sender, who is in its
// range, who may receive, whom it sends to) as N x N pairs in N²/8 bytes, read a word at a time.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace QELMP::Server {

inline constexpr std::size_t kBitsPerWord = 64;

inline std::size_t words_for_bits(std::size_t bits) { return (bits + kBitsPerWord - 1) / kBitsPerWord; }

inline void set_bit(std::uint64_t* row, std::uint32_t i) {
    row[i / kBitsPerWord] |= std::uint64_t{1} << (i % kBitsPerWord);
}
inline void clear_bit(std::uint64_t* row, std::uint32_t i) {
    row[i / kBitsPerWord] &= ~(std::uint64_t{1} << (i % kBitsPerWord));
}
inline bool test_bit(const std::uint64_t* row, std::uint32_t i) {
    return ((row[i / kBitsPerWord] >> (i % kBitsPerWord)) & 1u) != 0;
}

// Calls f(i) for each set bit of `word`, lowest first; `base` is the index of its bit 0.
template <class F>
void for_each_bit(std::uint64_t word, std::uint32_t base, F&& f) {
    while (word != 0) {
        f(base + static_cast<std::uint32_t>(std::countr_zero(word)));
        word &= word - 1;
    }
}

class BitRows {
public:
    // `rows` rows of `bits` bits each, all clear.
    void reset(std::size_t rows, std::size_t bits) {
        rows_ = rows;
        words_ = words_for_bits(bits);
        bits_.assign(rows * words_, 0);
    }
    std::size_t rows() const { return rows_; }
    std::size_t words() const { return words_; }
    std::uint64_t* row(std::size_t r) { return bits_.data() + r * words_; }
    const std::uint64_t* row(std::size_t r) const { return bits_.data() + r * words_; }

private:
    std::size_t rows_ = 0;
    std::size_t words_ = 0;
    std::vector<std::uint64_t> bits_;
};

}  // namespace QELMP::Server
