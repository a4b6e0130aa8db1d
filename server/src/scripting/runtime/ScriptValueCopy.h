#pragma once
// Values that cross from one resource's Lua state into another's: exported function calls,
// their results, events between resources and shared player data. Nothing is shared: a value is
// copied out of one state into a ScriptValue and pushed into the other as new values, so a
// table the receiver changes is its own. nil, booleans, numbers, strings and tables of them
// cross; functions, userdata and coroutines do not, nor a table that contains itself.
// Metatables are not copied. The limits are the JSON bridge's, counted over all the values one
// copier takes, so what one resource hands over can never be larger than they allow.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "protocol/clientevents/ScriptValue.h"

struct lua_State;

namespace QELMP::Server {

struct ValueCopyLimits {
    std::uint64_t max_bytes;    // string bytes, keys included, over all copied values
    std::uint64_t max_depth;    // deepest table nesting; a value handed over has depth 0
    std::uint64_t max_entries;  // table entries over all copied values
};

// The JSON bridge's limits of toJSON and fromJSON.
inline constexpr ValueCopyLimits kValueCopyLimits{1048576, 64, 65536};

class ValueCopier {
public:
    explicit ValueCopier(lua_State* L, ValueCopyLimits limits = kValueCopyLimits) : L_(L), limits_(limits) {}

    // Copies the value at `index`; false, with error() telling why, when it cannot cross. Raises
    // no Lua error.
    bool copy(int index, ScriptValue& out);
    // Copies the values from `first` to `last` (stack indexes) and appends them; false at the
    // first that cannot cross, with error() naming its position as "<what> <n>: ".
    bool copy_range(int first, int last, ScriptValueList& out, const char* what);
    const std::string& error() const { return error_; }
    // Bytes the copies hold, roughly: what the receiving side will have to allocate.
    std::uint64_t copied_bytes() const { return bytes_; }

private:
    bool copy_at(int index, std::uint64_t depth, ScriptValue& out);
    bool copy_table(int index, std::uint64_t depth, ScriptValue& out);
    bool fail(std::string message);

    lua_State* L_;
    ValueCopyLimits limits_;
    std::uint64_t bytes_ = 0;
    std::uint64_t entries_ = 0;
    std::vector<const void*> open_tables_;  // the tables being copied now, outermost first
    std::string error_;
};

// Pushes one copied value, a table as a new table with new tables inside. Raises the Lua error
// "not enough memory" when the state's limit refuses it; needs one free stack slot.
void push_copied_value(lua_State* L, const ScriptValue& value);
// Pushes every value in order; false, having pushed nothing more, when the stack cannot grow.
bool push_copied_values(lua_State* L, const ScriptValueList& values);

}  // namespace QELMP::Server
