#pragma once
// The argument readers of the player actions. Each takes the list and a position and gives the
// value, or none when the position is past the end or holds a value of another kind.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/clientevents/ScriptValue.h"

namespace QELMP::Server {

// An integer as it is, or a finite, whole double below 2^63 in magnitude.
inline std::optional<std::int64_t> read_integer_argument(const ScriptValueList& arguments, std::size_t index) {
    if (index >= arguments.size()) return std::nullopt;
    const ScriptValue& value = arguments[index];
    if (const std::int64_t* integer = value.if_integer()) return *integer;
    const double* number = value.if_double();
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (number == nullptr || !std::isfinite(*number) || std::floor(*number) != *number ||
        std::fabs(*number) >= kTwoTo63) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*number);
}

// A finite double, or an integer widened.
inline std::optional<double> read_number_argument(const ScriptValueList& arguments, std::size_t index) {
    if (index >= arguments.size()) return std::nullopt;
    const ScriptValue& value = arguments[index];
    if (const std::int64_t* integer = value.if_integer()) return static_cast<double>(*integer);
    const double* number = value.if_double();
    if (number == nullptr || !std::isfinite(*number)) return std::nullopt;
    return *number;
}

inline std::optional<std::string> read_string_argument(const ScriptValueList& arguments, std::size_t index) {
    if (index >= arguments.size() || !arguments[index].is_string()) return std::nullopt;
    return arguments[index].as_string();
}

inline std::optional<bool> read_boolean_argument(const ScriptValueList& arguments, std::size_t index) {
    if (index >= arguments.size() || !arguments[index].is_boolean()) return std::nullopt;
    return arguments[index].as_boolean();
}

}  // namespace QELMP::Server
