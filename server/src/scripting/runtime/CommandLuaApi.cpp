// The script commands of one resource: addCommandHandler, removeCommandHandler and
// executeCommandHandler, and the run of a routed command in the resource's handler.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <lua.hpp>

#include "scripting/binding/LuaBinding.h"
#include "scripting/player/PlayerScriptHost.h"
#include "scripting/runtime/CommandName.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMaxCommandNameBytes = 64;
constexpr int kMaxCommandArguments = 32;
constexpr std::size_t kMaxCommandArgumentBytes = 2048;

bool is_command_byte(unsigned char c) {
    // Plain ASCII ranges keep the test independent of the locale; bytes from 128 up, and so all
    // non-ASCII UTF-8 text, fail it.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

// Whole numbers in full; any other number with the fewest digits that read back as the same value.
std::string number_argument_text(double number) {
    if (const auto whole = integral_int64(number)) return std::to_string(*whole);
    char buffer[64];
    // Tries one more digit until the text reads back as the same double: 2.75 gives "3", then
    // "2.8", then "2.75" and stops. Seventeen digits are enough for any finite double; NaN equals
    // nothing, so it runs through the loop and keeps the last text.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(buffer, sizeof buffer, "%.*g", digits, number);
        if (std::strtod(buffer, nullptr) == number) break;
    }
    return buffer;
}

}  // namespace

std::optional<std::string> normalize_command_name(std::string_view text) {
    // The slash goes before the length test, so "/" plus 64 bytes still qualifies. Only one is
    // dropped: "//help" becomes "/help" and is refused, as "/" is no command byte.
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    if (text.empty() || text.size() > kMaxCommandNameBytes) return std::nullopt;
    std::string name;
    name.reserve(text.size());
    for (const char raw : text) {
        const auto c = static_cast<unsigned char>(raw);
        if (!is_command_byte(c)) return std::nullopt;
        // Lowering makes "/Give" and "give" the same key, so registering, removing and running a
        // command all meet at one entry.
        name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : raw);
    }
    return name;
}

void ScriptRuntime::Impl::install_command_api() {
    // The bound functions capture this, so the runtime must outlive any call to them.
    std::vector<LuaFamilyFunction<CoreScriptHost>> rows;
    rows.push_back({"addCommandHandler", [this](LuaFamily<CoreScriptHost>&, LuaCall& call) {
                        const std::string text = call.text(1);
                        LuaRef handler = call.callable(2);
                        const auto name = normalize_command_name(text);
                        if (!name || handler.empty()) return call.results(false);
                        // A restricted command runs for a player only with "command.<name>"; the console always.
                        const bool restricted = call.optional_boolean(3).value_or(false);
                        // The latest registration decides: adding the same command again without a
                        // true third argument lifts an earlier restriction.
                        if (restricted) restricted_commands.insert(*name);
                        else restricted_commands.erase(*name);
                        const auto entry = command_handlers.find(*name);
                        // Replacing a handler keeps the key, whose memory is already counted, so
                        // nothing more is held for it.
                        if (entry != command_handlers.end()) {
                            entry->second = std::move(handler);
                            return call.results(true);
                        }
                        // Held once per new name, by its normalized length; removeCommandHandler
                        // releases the same amount, and the two must stay equal.
                        hold_host_memory(host_name_bytes(name->size()));
                        command_handlers.emplace(*name, std::move(handler));
                        return call.results(true);
                    }});
    rows.push_back({"removeCommandHandler", [this](LuaFamily<CoreScriptHost>&, LuaCall& call) {
                        const auto name = normalize_command_name(call.text(1));
                        // An unknown name returns here, so memory is released only for an entry
                        // that was really erased.
                        if (!name || command_handlers.erase(*name) == 0) return call.results(false);
                        restricted_commands.erase(*name);
                        release_host_memory(host_name_bytes(name->size()));
                        return call.results(true);
                    }});
    rows.push_back({"executeCommandHandler", [this](LuaFamily<CoreScriptHost>&, LuaCall& call) {
                        const auto name = normalize_command_name(call.text(1));
                        const auto player = call.rounded(2);
                        // The range is tested before the cast to 32 bits, which would otherwise
                        // turn 4294967297 into player 1.
                        if (!name || !player || *player < 1 || *player > std::int64_t{4294967295})
                            return call.results(false);
                        const auto player_id = static_cast<std::uint32_t>(*player);
                        if (!players.is_player_connected(player_id)) return call.results(false);
                        // Running commands for players is the resource's to be allowed.
                        if (!permits("executeCommandHandler")) return call.results(false, "permission-denied");
                        // The first two arguments are the command name and the player, so a call
                        // may have 34 in all.
                        if (call.count() - 2 > kMaxCommandArguments) return call.results(false);
                        std::vector<std::string> texts;
                        std::size_t total = 0;
                        for (int position = 3; position <= call.count(); ++position) {
                            // Handlers receive text, so numbers and booleans are converted. Any
                            // other type, a nil in the middle included, refuses the whole call
                            // rather than shifting the later arguments.
                            switch (call.type(position)) {
                                case LUA_TSTRING: texts.push_back(call.text(position)); break;
                                case LUA_TNUMBER: texts.push_back(number_argument_text(call.number(position))); break;
                                case LUA_TBOOLEAN: texts.emplace_back(call.truth(position) ? "true" : "false"); break;
                                default: return call.results(false);
                            }
                            total += texts.back().size();
                            // The limit is on the sum of all arguments, checked as each is added:
                            // exactly 2048 bytes pass, 2049 do not.
                            if (total > kMaxCommandArgumentBytes) return call.results(false);
                        }
                        return call.results(host.execute_command_handler(manifest.name, player_id, *name, texts));
                    }});
    bind_family_functions(*this, rows);
}

// The result tells whether a handler was found and allowed to run, not whether it succeeded; a
// handler that raises an error still gives true, with *failed set. On a false return *failed is
// left untouched, so the caller must not read it then.
bool ScriptRuntime::Impl::execute_command(std::uint32_t player, const std::string& command,
                                          const std::vector<std::string>& arguments, bool* failed) {
    const auto name = normalize_command_name(command);
    if (!name) return false;
    const auto entry = command_handlers.find(*name);
    if (entry == command_handlers.end() || !running) return false;
    // Player 0 skips the rights test. For others a restricted "kick" needs the right
    // "command.kick", built from the normalized name, so the case typed makes no difference.
    if (player != 0 && restricted_commands.contains(*name) && !host.player_holds_right(player, "command." + *name)) {
        return false;
    }
    const std::string call_name = "command " + *name;
    const bool ran = guarded(call_name, [&] {
        const LuaRef handler = entry->second;  // the handler may replace itself while it runs
        std::vector<LuaRef> values;
        values.reserve(arguments.size() + 2);
        // The handler gets the player, the lowered name, then the arguments as strings: player 7
        // running "Give" with "sword" and "2" calls handler(7, "give", "sword", "2").
        values.push_back(lua_ref_of(lua, player));
        values.push_back(lua_ref_of(lua, *name));
        for (const std::string& argument : arguments) values.push_back(lua_ref_of(lua, argument));
        return protected_call(handler, values, call_name);
    });
    if (failed != nullptr) *failed = !ran;
    return true;
}

}  // namespace QELMP::Server
