#include "scripting/runtime/ScopedGlobals.h"

#include <stdexcept>

namespace QELMP::Server {

ScopedGlobals::ScopedGlobals(const LuaState& state, std::initializer_list<std::string_view> names) : state_(state) {
    if (names.size() > kMaxEntries) throw std::logic_error("too many scoped Lua globals");
    for (std::string_view name : names) {
        Entry& entry = entries_[count_];
        entry.name.assign(name);
        entry.saved = state_.global(name);
        ++count_;
    }
}

ScopedGlobals::~ScopedGlobals() {
    for (std::size_t i = 0; i < count_; ++i) {
        try {
            state_.set_global(entries_[i].name, entries_[i].saved);
        } catch (...) {
            // Putting back a key the global table already has does not allocate; should it
            // fail all the same, the other globals are still restored.
        }
    }
    for (std::size_t i = 0; i < count_; ++i) entries_[i].saved.reset();
}

}  // namespace QELMP::Server
