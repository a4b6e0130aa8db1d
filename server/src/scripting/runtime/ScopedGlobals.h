#pragma once
// Sets Lua globals for the length of one call into Lua: the values the globals had when the
// guard was made are put back when it is destroyed, nil included.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "scripting/binding/LuaState.h"

namespace QELMP::Server {

class ScopedGlobals {
public:
    static constexpr std::size_t kMaxEntries = 3;

    // Saves the named globals. Throws std::logic_error "too many scoped Lua globals" for more
    // than three names, LuaError when the state cannot hold the saved values.
    ScopedGlobals(const LuaState& state, std::initializer_list<std::string_view> names);
    ~ScopedGlobals();
    ScopedGlobals(const ScopedGlobals&) = delete;
    ScopedGlobals& operator=(const ScopedGlobals&) = delete;

private:
    struct Entry {
        std::string name;
        LuaRef saved;
    };

    const LuaState& state_;
    std::array<Entry, kMaxEntries> entries_;
    std::size_t count_ = 0;
};

}  // namespace QELMP::Server
