#pragma once
// The checks shared by every speech request: numbers within a range, and the one pattern of
// profile ids and saved audio names. The request check itself is TtsService::validate_request.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace QELMP::Server {

// The value as a double when it is a finite JSON number within [minimum, maximum];
// otherwise throws std::invalid_argument with `code`.
double require_number_in_range(const nlohmann::json& value, std::string_view code, double minimum, double maximum);

// "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$": 1 to 64 letters, digits, "_" and "-", not starting with
// "_" or "-".
bool is_valid_tts_name(std::string_view name);

}  // namespace QELMP::Server
