#pragma once
// The value model of script event arguments, shared by client events on the wire and by the Lua
// bridge: nil, boolean, signed 64-bit integer, double, or an owned byte string. The variant index
// is the kind and also the wire tag of the value in a client event. A table (a copy of a Lua
// table, passed between resources) is the one kind without a wire form: client events refuse it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace QELMP::Server {

enum class ScriptValueKind : std::uint8_t {
    Nil = 0,
    Boolean = 1,
    Integer = 2,
    Double = 3,
    String = 4,
    Table = 5,
};

struct ScriptTable;

// A table shared read-only by the copies of one value; equal when the entries are.
struct ScriptTableRef {
    std::shared_ptr<const ScriptTable> table;
    friend bool operator==(const ScriptTableRef& a, const ScriptTableRef& b);
};

class ScriptValue {
public:
    // Alternatives in wire-tag order.
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, ScriptTableRef>;

    ScriptValue() = default;  // nil

    // Named makers only: an implicit constructor would turn a `const char*` into a boolean.
    static ScriptValue nil() { return ScriptValue(); }
    static ScriptValue from_bool(bool value) { return ScriptValue(Storage(std::in_place_index<1>, value)); }
    static ScriptValue from_integer(std::int64_t value) { return ScriptValue(Storage(std::in_place_index<2>, value)); }
    static ScriptValue from_double(double value) { return ScriptValue(Storage(std::in_place_index<3>, value)); }
    // The bytes as they are: zero bytes and any byte above 0x7F are kept.
    static ScriptValue from_string(std::string bytes) {
        return ScriptValue(Storage(std::in_place_index<4>, std::move(bytes)));
    }
    static ScriptValue from_table(std::shared_ptr<const ScriptTable> table) {
        return ScriptValue(Storage(std::in_place_index<5>, ScriptTableRef{std::move(table)}));
    }

    ScriptValueKind kind() const { return static_cast<ScriptValueKind>(value_.index()); }
    std::uint8_t tag() const { return static_cast<std::uint8_t>(value_.index()); }

    bool is_nil() const { return kind() == ScriptValueKind::Nil; }
    bool is_boolean() const { return kind() == ScriptValueKind::Boolean; }
    bool is_integer() const { return kind() == ScriptValueKind::Integer; }
    bool is_double() const { return kind() == ScriptValueKind::Double; }
    bool is_string() const { return kind() == ScriptValueKind::String; }
    bool is_table() const { return kind() == ScriptValueKind::Table; }

    // The value of that kind, or nullptr when the value is of another kind.
    const bool* if_boolean() const { return std::get_if<1>(&value_); }
    const std::int64_t* if_integer() const { return std::get_if<2>(&value_); }
    const double* if_double() const { return std::get_if<3>(&value_); }
    const std::string* if_string() const { return std::get_if<4>(&value_); }

    // The value of that kind; the caller has checked the kind (a wrong one throws
    // std::bad_variant_access).
    bool as_boolean() const { return std::get<1>(value_); }
    std::int64_t as_integer() const { return std::get<2>(value_); }
    double as_double() const { return std::get<3>(value_); }
    const std::string& as_string() const { return std::get<4>(value_); }
    const ScriptTable& as_table() const { return *std::get<5>(value_).table; }

    const Storage& storage() const { return value_; }

    friend bool operator==(const ScriptValue&, const ScriptValue&) = default;

private:
    explicit ScriptValue(Storage value) : value_(std::move(value)) {}

    Storage value_;
};

// Event arguments everywhere, in order.
using ScriptValueList = std::vector<ScriptValue>;

// The key and value pairs of a copied table, in the order the copy met them.
struct ScriptTable {
    std::vector<std::pair<ScriptValue, ScriptValue>> entries;
    std::size_t array_count = 0;  // keys 1 to n among the entries, a hint for the table's layout
    friend bool operator==(const ScriptTable&, const ScriptTable&) = default;
};

inline bool operator==(const ScriptTableRef& a, const ScriptTableRef& b) {
    if (a.table == b.table) return true;
    return a.table != nullptr && b.table != nullptr && *a.table == *b.table;
}

}  // namespace QELMP::Server
