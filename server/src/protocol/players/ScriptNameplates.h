#pragma once
// Nameplates between the callbacks and the Lua API: a player's own nameplate, how one
// observer sees it, and one change of an observer's override.
#include <cstdint>
#include <optional>
#include <string>

namespace QELMP::Server {

struct ScriptPlayerNameplateState {
    bool visible = true;
    bool hasText = false;  // a custom text is set
    std::string text;      // empty when none
    bool idVisible = true;
};

struct ScriptPlayerNameplateView {
    bool visible = true;  // after overrides
    bool hasText = false;
    std::string text;  // after overrides
    bool idVisible = true;
    std::optional<std::string> textOverride;
    std::optional<bool> visibleOverride;
    std::optional<bool> idVisibleOverride;
};

struct ScriptNameplateOverridePatch {
    std::int32_t field = 0;  // 0 text, 1 visible, 2 id visible
    std::uint8_t reset = 0;  // 1 removes the override of that field, 0 sets it
    std::string text;        // field 0 only
    std::uint8_t value = 0;  // fields 1 and 2 only
};

}  // namespace QELMP::Server
