#pragma once
// JSON texts that clients send inside client event arguments (trinket reports, key definition
// acknowledgements, item stats reports). The size limit comes first, so an oversized text is
// never parsed; the parse itself throws nothing and refuses deep nesting.
#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace QELMP::Net {

// Arrays and objects nested deeper than this refuse the whole text.
inline constexpr std::size_t kClientJsonMaxDepth = 16;

// Parses `text` into `out`. False (and `out` null) when the text is longer than `max_bytes`,
// is not one well-formed JSON value, or nests arrays and objects more than kClientJsonMaxDepth
// deep. No exception leaves this function.
bool parse_client_json(std::string_view text, std::size_t max_bytes, nlohmann::json& out);

}  // namespace QELMP::Net
