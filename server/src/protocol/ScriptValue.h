#pragma once
// The value model shared by events, client events and the Lua bridge: exactly one of nil,
// boolean, 64-bit integer, double and byte string. The alternative's position is also its
// tag on the wire, so the order of the alternatives is fixed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace QELMP::Server {

struct ScriptValue {
    // Alternatives in tag order: 0 nil, 1 boolean, 2 integer, 3 double, 4 string.
    using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

    Value value;

    static ScriptValue nil() { return ScriptValue{}; }
    static ScriptValue boolean(bool v) { return ScriptValue{Value(std::in_place_index<1>, v)}; }
    static ScriptValue integer(std::int64_t v) { return ScriptValue{Value(std::in_place_index<2>, v)}; }
    static ScriptValue number(double v) { return ScriptValue{Value(std::in_place_index<3>, v)}; }
    // Any bytes, zero bytes included.
    static ScriptValue from_string(std::string bytes) {
        return ScriptValue{Value(std::in_place_index<4>, std::move(bytes))};
    }

    // The tag: 0 nil, 1 boolean, 2 integer, 3 double, 4 string.
    std::size_t index() const { return value.index(); }

    friend bool operator==(const ScriptValue&, const ScriptValue&) = default;
};

// Event arguments and client event payloads, read in order.
using ScriptValueList = std::vector<ScriptValue>;

}  // namespace QELMP::Server
