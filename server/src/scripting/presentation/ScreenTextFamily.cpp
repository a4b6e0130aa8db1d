/*
 * Binds the show and hide functions of one screen text family, two names each, and carries out
 * their calls. Each bound function holds a copy of a ScreenTextCapture and runs it through
 * boolean_result, so a failed check or a C++ exception ends in false. Both paths first need the
 * right argument count and a connected player. The player set they share changes only after
 * run_player_action reports success.
 */
#include "scripting/presentation/ScreenTextFamily.h"

#include <string>
#include <vector>

#include "protocol/players/ScreenTextArgs.h"
#include "scripting/player/PlayerScriptHost.h"
#include "scripting/presentation/PresentationLuaConventions.h"

namespace QELMP::Server {

namespace {

struct ScreenTextCapture {
    PlayerScriptHost* host;
    std::string resource;
    // Not owned: the copies of the capture all point to the same set, so it must outlive the bound
    // functions.
    std::set<std::uint32_t>* players;
    bool show;
    const char* action;
    double default_duration_ms;

    bool run(const LuaCall& call) const {
        if (show ? (call.count() < 3 || call.count() > 4) : call.count() != 1) return false;
        const auto player = PresentationLua::connected_player(*host, call, 1);
        if (!player) return false;
        return show ? run_show(call, *player) : run_hide(*player);
    }

    bool run_hide(std::uint32_t player) const {
        // Hide works only after a successful show; a second hide in a row finds no entry and sends
        // nothing.
        if (players->count(player) == 0) return false;
        if (!host->run_player_action(resource, player, action, ScriptValueList{})) return false;
        players->erase(player);
        return true;
    }

    bool run_show(const LuaCall& call, std::uint32_t player) const {
        if (call.type(2) != LUA_TSTRING || call.type(3) != LUA_TSTRING) return false;
        double duration = default_duration_ms;
        // An explicit nil passes the count check as a fourth argument and takes the default, while
        // a value that yields no number refuses the call.
        if (!call.is_nil_or_missing(4)) {
            const auto given = call.optional_number(4);
            if (!given) return false;
            duration = *given;
        }
        const std::string first = call.text(2);
        const std::string second = call.text(3);
        if (!validate_screen_text_args(first, second, duration)) return false;
        // With 8192 players in the set a new one is refused, but a player already in it can be
        // shown another text, since the set does not grow.
        if (players->size() >= kMaxScreenTextPlayers && players->count(player) == 0) return false;
        const ScriptValueList arguments{ScriptValue::from_string(first), ScriptValue::from_string(second),
                                        ScriptValue::from_integer(static_cast<std::int64_t>(duration))};
        if (!host->run_player_action(resource, player, action, arguments)) return false;
        players->insert(player);
        return true;
    }
};

void add_names(std::vector<LuaFamilyFunction<PlayerScriptHost>>& rows, const std::string_view (&names)[2],
               const ScreenTextCapture& capture) {
    for (std::string_view name : names) {
        rows.push_back({name, [capture](LuaFamily<PlayerScriptHost>&, LuaCall& call) {
                            return PresentationLua::boolean_result(call, [&] { return capture.run(call); });
                        }});
    }
}

}  // namespace

void install_screen_text_family(LuaFamilyRuntime& runtime, std::set<std::uint32_t>& players,
                                const ScreenTextFamily& family) {
    std::vector<LuaFamilyFunction<PlayerScriptHost>> rows;
    PlayerScriptHost* host = &family_host<PlayerScriptHost>(runtime.script_host);
    const std::string& resource = runtime.manifest.name;
    add_names(rows, family.show_names,
              ScreenTextCapture{host, resource, &players, true, family.show_action, family.default_duration_ms});
    add_names(rows, family.hide_names,
              ScreenTextCapture{host, resource, &players, false, family.hide_action, family.default_duration_ms});
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
