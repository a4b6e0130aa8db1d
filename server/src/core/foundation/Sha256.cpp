/*
 * Computes SHA-256 digests and builds HMAC, hex output and comparisons on top of them.
 * Sha256Context does the work: update() cuts the input into 64-byte blocks, transform() mixes each
 * block into state_, and finish() adds the padding and reads the digest out of state_. The free
 * functions each create their own context, feed it once or in pieces and finish it, so no state is
 * shared between calls. The hex variants only re-encode the 32 digest bytes.
 */
#include "core/foundation/Sha256.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace QELMP::Server {
namespace {

// One constant per round, used by index in transform(); a changed digit or a swapped pair would
// alter the digests.
constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Needs n from 1 to 31, because a shift by 32 is undefined for a 32-bit value; the callers here
// use 2 to 25.
inline std::uint32_t rotr(std::uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Good for one message: any number of update() calls, then one finish(), which pads inside buffer_
// and does not reset the state. Between updates buffered_ stays below 64.
class Sha256Context {
public:
    void update(const std::uint8_t* data, std::size_t size) {
        total_ += size;
        // Leftover bytes from an earlier call must be completed to a block first, or the input
        // would be hashed out of order. With 40 bytes waiting and 100 arriving, 24 fill the block,
        // 64 go straight through and 12 are kept.
        if (buffered_ > 0) {
            const std::size_t take = std::min<std::size_t>(64 - buffered_, size);
            std::memcpy(buffer_ + buffered_, data, take);
            buffered_ += take;
            data += take;
            size -= take;
            if (buffered_ < 64) return;
            transform(buffer_);
            buffered_ = 0;
        }
        // Whole blocks straight from the caller's memory; only the tail is copied.
        while (size >= 64) {
            transform(data);
            data += 64;
            size -= 64;
        }
        std::memcpy(buffer_, data, size);
        buffered_ = size;
    }

    Sha256Digest finish() {
        // The length covers the message only, in bits, and is taken from total_, which the padding
        // below does not touch.
        const std::uint64_t bit_length = total_ * 8;
        buffer_[buffered_++] = 0x80;
        // The last 8 bytes of the final block hold the length. A tail of 55 bytes becomes 56 with
        // the 0x80 marker and still fits; a tail of 56 becomes 57, so this block is zero-filled
        // and hashed and the length goes into another one.
        if (buffered_ > 56) {
            std::memset(buffer_ + buffered_, 0, 64 - buffered_);
            transform(buffer_);
            buffered_ = 0;
        }
        std::memset(buffer_ + buffered_, 0, 56 - buffered_);
        for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
        transform(buffer_);
        Sha256Digest digest{};
        // Each state word is written with its highest byte first, whatever the byte order of the
        // machine.
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
        return digest;
    }

private:
    void transform(const std::uint8_t* block) {
        std::uint32_t w[64];
        // Big-endian load by shifts: bytes 01 02 03 04 become 0x01020304, with no alignment demand
        // on the caller's pointer.
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t(block[i * 4]) << 24) | (std::uint32_t(block[i * 4 + 1]) << 16) |
                   (std::uint32_t(block[i * 4 + 2]) << 8) | std::uint32_t(block[i * 4 + 3]);
        // Each further word depends on words 2, 7, 15 and 16 places earlier, so they must be
        // filled in ascending order.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t ch = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
            const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding to the old state, rather than replacing it, chains this block to all the blocks
        // before it.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        state_[5] += f;
        state_[6] += g;
        state_[7] += h;
    }

    std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t buffer_[64] = {};
    std::uint64_t buffered_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace

Sha256Digest sha256(const void* data, std::size_t size) {
    Sha256Context context;
    context.update(static_cast<const std::uint8_t*>(data), size);
    return context.finish();
}

Sha256Digest sha256_text(std::string_view text) { return sha256(text.data(), text.size()); }

// High half of the byte first, so 0xaf becomes "af"; empty input gives an empty string.
std::string to_lower_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i * 2] = kDigits[data[i] >> 4];
        out[i * 2 + 1] = kDigits[data[i] & 0x0f];
    }
    return out;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string sha256_hex(std::string_view text) { return sha256_hex_of_bytes(text.data(), text.size()); }

std::string sha256_hex_of_bytes(const void* data, std::size_t size) {
    const Sha256Digest digest = sha256(data, size);
    return to_lower_hex(digest.data(), digest.size());
}

// Reads in pieces of 64 KiB, so memory use does not grow with the file; an empty file yields the
// digest of zero bytes.
std::string sha256_file_hex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("Cannot open file for SHA-256: " + path);
    Sha256Context context;
    std::vector<char> chunk(65536);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually comes up short and fails the stream, yet its bytes count, hence
        // gcount() instead of the stream state.
        const std::streamsize got = in.gcount();
        if (got > 0) context.update(reinterpret_cast<const std::uint8_t*>(chunk.data()), static_cast<std::size_t>(got));
    }
    // The loop also ends on a read error; only the end-of-file flag shows that the whole file was
    // hashed.
    if (!in.eof()) throw std::runtime_error("Failed while hashing file: " + path);
    const Sha256Digest digest = context.finish();
    return to_lower_hex(digest.data(), digest.size());
}

Sha256Digest hmac_sha256(const void* key, std::size_t key_size, const void* message, std::size_t message_size) {
    std::uint8_t key_block[64] = {};
    // Keys over 64 bytes are replaced by their 32-byte digest; shorter ones are used as they are.
    // Either way the rest of the block stays zero.
    if (key_size > 64) {
        const Sha256Digest hashed = sha256(key, key_size);
        std::memcpy(key_block, hashed.data(), hashed.size());
    } else if (key_size > 0) {
        std::memcpy(key_block, key, key_size);
    }
    std::uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = key_block[i] ^ 0x36;
    Sha256Context inner;
    inner.update(pad, 64);
    inner.update(static_cast<const std::uint8_t*>(message), message_size);
    const Sha256Digest inner_digest = inner.finish();
    // Rebuilt from key_block, since pad still holds the inner variant.
    for (int i = 0; i < 64; ++i) pad[i] = key_block[i] ^ 0x5c;
    Sha256Context outer;
    outer.update(pad, 64);
    outer.update(inner_digest.data(), inner_digest.size());
    return outer.finish();
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    const Sha256Digest mac = hmac_sha256(key.data(), key.size(), message.data(), message.size());
    return to_lower_hex(mac.data(), mac.size());
}

// Unequal sizes return at once, so timing can reveal the length but not where the contents differ.
bool constant_time_equals(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
    if (a_size != b_size) return false;
    const auto* pa = static_cast<const volatile std::uint8_t*>(a);
    const auto* pb = static_cast<const volatile std::uint8_t*>(b);
    std::uint8_t diff = 0;
    // Differences accumulate and are never cleared: 0x41 against 0x43 leaves 0x02 set whatever
    // follows. There is no early exit, and the volatile reads keep the compiler from adding one.
    for (std::size_t i = 0; i < a_size; ++i) diff |= static_cast<std::uint8_t>(pa[i] ^ pb[i]);
    return diff == 0;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    return constant_time_equals(a.data(), a.size(), b.data(), b.size());
}

}  // namespace QELMP::Server
