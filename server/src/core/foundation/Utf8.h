#pragma once
// Decoding of UTF-8 text, one code point at a time, for the checks of texts that clients show.
// Only the shortest form of each code point is well-formed; surrogates and values above
// U+10FFFF are not.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace QELMP::Server {

// The code point starting at `text[at]`, advancing `at`; none for a malformed, overlong,
// surrogate or out-of-range sequence, or one cut off by the end.
std::optional<std::uint32_t> next_utf8_code_point(std::string_view text, std::size_t& at);

}  // namespace QELMP::Server
