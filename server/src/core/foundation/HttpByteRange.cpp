/*
 * Turns a Range header and a body size into a single part, the whole body or a refusal. The form
 * is judged before the size, so a malformed header gives Whole even when the body is empty. The
 * part is written only on the paths that return Part.
 */
#include "core/foundation/HttpByteRange.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace QELMP::Server {

namespace {

std::string_view trim_range_text(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Decimal digits only; a value past 64 bits stays at the largest.
std::optional<std::uint64_t> range_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test comes before the multiplication, so the product cannot wrap. Once at the
        // largest value it stays there, yet a later character that is not a digit still rejects
        // the text.
        value = value > (kMost - digit) / 10 ? kMost : value * 10 + digit;
    }
    return value;
}

}  // namespace

RangeAnswer byte_range_of(std::string_view header, std::uint64_t size, ByteRange& part) {
    header = trim_range_text(header);
    const std::size_t equals = header.find('=');
    if (equals == std::string_view::npos) return RangeAnswer::Whole;
    std::string_view unit = trim_range_text(header.substr(0, equals));
    if (unit.size() != 5 || !std::equal(unit.begin(), unit.end(), "bytes", [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
        return RangeAnswer::Whole;
    }
    const std::string_view spec = trim_range_text(header.substr(equals + 1));
    const std::size_t dash = spec.find('-');
    // The split is at the first dash; a second one, as in "1-2-3", lands in the last number and
    // makes it fail to parse.
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return RangeAnswer::Whole;
    const std::string_view firstText = trim_range_text(spec.substr(0, dash));
    const std::string_view lastText = trim_range_text(spec.substr(dash + 1));
    if (firstText.empty()) {
        // The last n bytes.
        const std::optional<std::uint64_t> count = range_number(lastText);
        if (!count) return RangeAnswer::Whole;
        if (*count == 0 || size == 0) return RangeAnswer::Unsatisfiable;
        part.length = std::min(*count, size);
        // With a size of 1000, "bytes=-200" gives first 800 and length 200, while "bytes=-5000" is
        // cut to first 0 and length 1000.
        part.first = size - part.length;
        return RangeAnswer::Part;
    }
    const std::optional<std::uint64_t> first = range_number(firstText);
    const std::optional<std::uint64_t> last = lastText.empty() ? std::optional<std::uint64_t>()
                                                               : range_number(lastText);
    if (!first || (!lastText.empty() && (!last || *last < *first))) return RangeAnswer::Whole;
    if (*first >= size) return RangeAnswer::Unsatisfiable;
    // The size is above zero here because first lies below it, so size - 1 cannot wrap. With a
    // size of 1000, "bytes=900-5000" ends at 999, giving length 100.
    const std::uint64_t end = std::min(last.value_or(size - 1), size - 1);
    part.first = *first;
    part.length = end - *first + 1;
    return RangeAnswer::Part;
}

}  // namespace QELMP::Server
