/*
 * Holds the texts in a map keyed by id and decides which values may enter it. Creation applies the
 * value rules and both limits before it draws an id; the rules are free functions, so setters can
 * apply them too. The pointer from owned() gives direct write access without any check, so its
 * user must validate first. Pointers stay good while other texts come and go, but end when their
 * own text is erased or the store is cleared.
 */
#include "resources/Text3DStore.h"

#include <cmath>

namespace QELMP::Server {

namespace {

constexpr std::size_t kMaxTextBytes = 256;
constexpr std::size_t kMaxTextCharacters = 128;
constexpr std::size_t kMaxOwnerBytes = 96;
constexpr double kMaxCoordinate = 1000000.0;
// Candidates tried for a free id before a create gives up.
constexpr std::size_t kIdCandidates = kMaxTexts3D + 1;

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Reads one encoded character at `at`; false when the bytes there are not well-formed.
bool read_character(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        ++at;
        return lead >= 0x20 && lead != 0x7F;
    }
    // Sequence length, payload bits of the lead byte and the smallest code point not overlong.
    struct Lead {
        std::size_t length;
        std::uint32_t mask;
        std::uint32_t smallest;
    };
    Lead form{};
    // 0xC0 and 0xC1 pass here and fail at the end: C0 80 decodes to 0, below the smallest value
    // 0x80.
    if (lead >= 0xC0 && lead <= 0xDF) {
        form = {2, 0x1F, 0x80};
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        form = {3, 0x0F, 0x800};
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        form = {4, 0x07, 0x10000};
    } else {
        // A continuation byte without a lead, or a byte from 0xF8 up.
        return false;
    }
    const std::size_t length = form.length;
    const std::uint32_t smallest = form.smallest;
    std::uint32_t code = lead & form.mask;
    // Must precede the loop, which reads that many bytes. `at` is inside the text, so the
    // subtraction cannot wrap.
    if (text.size() - at < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if (!is_continuation(next)) return false;
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code = (code << 6) | (next & 0x3Fu);
    }
    at += length;
    return code >= smallest && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

bool valid_coordinate(double value) { return std::isfinite(value) && std::fabs(value) <= kMaxCoordinate; }

}  // namespace

bool is_valid_3d_text(std::string_view text) {
    if (text.empty() || text.size() > kMaxTextBytes) return false;
    std::size_t characters = 0;
    // Each successful read moves `at` forward by at least one byte, so the loop ends.
    for (std::size_t at = 0; at < text.size();) {
        if (!read_character(text, at)) return false;
        ++characters;
    }
    // Both limits count: 129 ASCII letters fail here, while 65 four-byte characters already fail
    // on their 260 bytes.
    return characters <= kMaxTextCharacters;
}

bool valid_3d_text_position(double x, double y, double z) {
    return valid_coordinate(x) && valid_coordinate(y) && valid_coordinate(z);
}

bool valid_3d_text_draw_distance(double distance) {
    return std::isfinite(distance) && distance >= 1.0 && distance <= 1000.0;
}

bool valid_3d_text_scale(double scale) { return std::isfinite(scale) && scale >= 0.25 && scale <= 5.0; }

std::optional<std::uint64_t> Text3DStore::create(const Text3D& values) {
    const bool valid = !values.owner.empty() && values.owner.size() <= kMaxOwnerBytes &&
                       is_valid_3d_text(values.text) && valid_3d_text_position(values.x, values.y, values.z) &&
                       valid_3d_text_draw_distance(values.draw_distance) && valid_3d_text_scale(values.scale);
    // The owner count walks the whole map, so it comes after the cheaper tests.
    if (!valid || texts_.size() >= kMaxTexts3D || count_of(values.owner) >= kMaxTexts3DPerOwner) return std::nullopt;
    for (std::size_t tried = 0; tried < kIdCandidates; ++tried) {
        const std::uint64_t candidate = next_id_++;
        // After the largest 64-bit value the counter wraps to 0, which is skipped because it is no
        // valid id.
        if (next_id_ == 0) next_id_ = 1;
        // At most 8191 texts are stored here, so the 8193 candidates include a free one.
        if (candidate == 0 || texts_.count(candidate) != 0) continue;
        Text3D text = values;
        text.id = candidate;
        texts_.emplace(candidate, std::move(text));
        return candidate;
    }
    return std::nullopt;
}

Text3D* Text3DStore::owned(const std::string& owner, std::uint64_t id) {
    const auto found = texts_.find(id);
    // An unknown id and a foreign owner give the same null, so callers cannot tell them apart.
    if (found == texts_.end() || found->second.owner != owner) return nullptr;
    return &found->second;
}

const Text3D* Text3DStore::find(std::uint64_t id) const {
    const auto found = texts_.find(id);
    return found == texts_.end() ? nullptr : &found->second;
}

void Text3DStore::erase(std::uint64_t id) { texts_.erase(id); }

std::vector<std::uint64_t> Text3DStore::ids_of(const std::string& owner) const {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, text] : texts_) {
        if (text.owner == owner) ids.push_back(id);
    }
    return ids;
}

std::size_t Text3DStore::count_of(const std::string& owner) const {
    std::size_t count = 0;
    for (const auto& [id, text] : texts_) {
        if (text.owner == owner) ++count;
    }
    return count;
}

}  // namespace QELMP::Server
