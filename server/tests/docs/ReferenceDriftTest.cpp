// The reference in docs/ against the code it describes. A real runtime is made the way the
// server makes one for every resource; every global it adds to the four standard libraries
// must have a heading in docs/scripting/, every heading must name something the runtime has,
// every function's entry shows its call, an argument table, its result, an example and "see
// also", every event's entry an example handler, and every Lua example compiles. Event names are
// every "on..." literal in the server's sources (where events are raised and routed);
// configuration keys come from the loader's own readers, with their defaults and ranges. The word
// values an event carries (reasons, statuses, causes, `by`) come from the texts at its raise sites
// and from the tables that name its codes, and each must be on the event's entry.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/ServerConfigLoader.h"
#include "docs/LuaExamples.h"
#include "scripting/runtime/ResourceManifest.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "support/RecordingScriptHost.h"

namespace QELMP::Server::Testing {
namespace {

namespace fs = std::filesystem;

const fs::path kRepository = fs::path(QELMP_TEST_SOURCE_DIR) / ".." / "..";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::set<std::string> global_names(lua_State* L) {
    std::set<std::string> names;
    lua_pushnil(L);
    while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING) names.insert(lua_tostring(L, -2));
        lua_pop(L, 1);
    }
    return names;
}

struct BoundGlobals {
    std::set<std::string> functions;
    std::set<std::string> values;  // constant tables and the resource globals
};

// What the runtime has that a plain state with the same four libraries has not.
BoundGlobals bound_globals() {
    RecordingScriptHost host;
    ResourceManifest manifest;
    manifest.name = "reference";
    manifest.folder = "/nonexistent";
    ScriptRuntime::Impl runtime(manifest, host, nullptr, nullptr, nullptr, ScriptRuntimeLimits{}, nullptr);
    if (!runtime.create_lua_state()) return {};

    lua_State* plain = luaL_newstate();
    for (lua_CFunction open : {luaopen_base, luaopen_table, luaopen_string, luaopen_math}) {
        lua_pushcfunction(plain, open);
        lua_call(plain, 0, 0);
    }
    const std::set<std::string> standard = global_names(plain);
    lua_close(plain);

    BoundGlobals bound;
    for (const std::string& name : global_names(runtime.lua)) {
        // The sandbox's own `os` (only os.time) is described in the guide, not the reference.
        if (standard.count(name) || name == "os") continue;
        lua_getglobal(runtime.lua, name.c_str());
        (lua_isfunction(runtime.lua, -1) ? bound.functions : bound.values).insert(name);
        lua_pop(runtime.lua, 1);
    }
    return bound;
}

struct DocumentedNames {
    std::map<std::string, std::string> functions;  // name -> page
    std::map<std::string, std::string> globals;
    std::map<std::string, std::string> events;
    std::map<std::string, std::string> eventBodies;     // name -> the entry's text
    std::map<std::string, std::string> functionBodies;  // name -> the entry's text
    std::vector<std::string> faults;
};

void add_name(std::map<std::string, std::string>& into, const std::string& name, const std::string& page,
              std::vector<std::string>& faults) {
    const auto [it, added] = into.emplace(name, page);
    if (!added) faults.push_back(name + " is documented twice (" + it->second + ", " + page + ")");
}

bool has_line_starting(const std::string& body, const std::string& start) {
    return body.rfind(start, 0) == 0 || body.find("\n" + start) != std::string::npos;
}

// A function's entry shows how it is called ("`name(" with one of the heading's names), a table of
// its arguments ("No arguments." for none), its result, an example and where to look next.
void check_function_entry(const std::string& page, const std::string& heading, const std::vector<std::string>& names,
                          const std::string& body, std::vector<std::string>& faults) {
    const auto shows_call = [&] {
        for (const std::string& name : names)
            if (body.find("`" + name + "(") != std::string::npos) return true;
        return false;
    };
    if (!shows_call()) faults.push_back(page + ": " + heading + " shows no call (`" + names.front() + "(...)`)");
    if (!has_line_starting(body, "| Argument | Type |") && !has_line_starting(body, "No arguments."))
        faults.push_back(page + ": " + heading +
                         " has no argument table (| Argument | Type | ...) nor \"No arguments.\"");
    if (!has_line_starting(body, "**Result:**")) faults.push_back(page + ": " + heading + " has no **Result:** line");
    if (!has_line_starting(body, "```lua")) faults.push_back(page + ": " + heading + " has no example");
    if (!has_line_starting(body, "See also:")) faults.push_back(page + ": " + heading + " has no \"See also:\" line");
}

// Reference pages: under "## Functions", "## Globals" and "## Events", each "### `name`" heading
// (several names, comma-separated, for aliases of one function) documents those names.
DocumentedNames documented_names() {
    DocumentedNames documented;
    const std::regex section(R"(^## (.*)$)");
    const std::regex entry(R"(^### (.*)$)");
    const std::regex quoted("`([A-Za-z_][A-Za-z0-9_]*)`");
    for (const auto& file : fs::directory_iterator(kRepository / "docs" / "scripting")) {
        if (file.path().extension() != ".md") continue;
        const std::string page = file.path().filename().string();
        std::istringstream lines(read_file(file.path()));
        std::string line;
        std::string current;
        std::string function_heading;  // the function entry being read, if any
        std::vector<std::string> function_names;
        std::string function_body;
        std::vector<std::string> event_names;  // the event entry being read, if any
        const auto end_function_entry = [&] {
            if (!function_heading.empty())
                check_function_entry(page, function_heading, function_names, function_body, documented.faults);
            for (const std::string& name : event_names) documented.eventBodies[name] = function_body;
            for (const std::string& name : function_names) documented.functionBodies[name] = function_body;
            function_heading.clear();
            function_names.clear();
            event_names.clear();
            function_body.clear();
        };
        while (std::getline(lines, line)) {
            std::smatch match;
            if (std::regex_match(line, match, section)) {
                end_function_entry();
                current = match[1];
                continue;
            }
            if (!std::regex_match(line, match, entry)) {
                function_body += line + "\n";
                continue;
            }
            end_function_entry();
            std::map<std::string, std::string>* into = current == "Functions" ? &documented.functions
                                                       : current == "Globals" ? &documented.globals
                                                       : current == "Events"  ? &documented.events
                                                                              : nullptr;
            if (into == nullptr) continue;
            const std::string heading = match[1];
            bool named = false;
            for (std::sregex_iterator it(heading.begin(), heading.end(), quoted), end; it != end; ++it) {
                add_name(*into, (*it)[1], page, documented.faults);
                if (into == &documented.functions) function_names.push_back((*it)[1]);
                if (into == &documented.events) event_names.push_back((*it)[1]);
                named = true;
            }
            if (!named) documented.faults.push_back(page + ": heading without a `name`: " + line);
            if (!function_names.empty()) function_heading = line;
        }
        end_function_entry();
    }
    return documented;
}

// Every event name literal ("on" and a capital, then letters and digits) in the server's
// sources, with the offset just past its closing quote. A plain scan: std::regex over every
// source file takes seconds in the sanitized test build.
struct EventLiteral {
    std::string name;
    std::size_t end;
};

std::vector<EventLiteral> event_literals(const std::string& text) {
    std::vector<EventLiteral> found;
    for (std::size_t at = text.find("\"on"); at != std::string::npos; at = text.find("\"on", at + 1)) {
        std::size_t end = at + 3;
        if (end >= text.size() || !std::isupper(static_cast<unsigned char>(text[end]))) continue;
        while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
        if (end < text.size() && text[end] == '"') found.push_back({text.substr(at + 1, end - at - 1), end + 1});
    }
    return found;
}

std::vector<std::string> server_sources() {
    std::vector<std::string> texts;
    for (const auto& file : fs::recursive_directory_iterator(kRepository / "server" / "src")) {
        const auto extension = file.path().extension();
        if (extension == ".cpp" || extension == ".h") texts.push_back(read_file(file.path()));
    }
    return texts;
}

std::set<std::string> raised_event_names() {
    std::set<std::string> names;
    for (const std::string& text : server_sources())
        for (const EventLiteral& literal : event_literals(text)) names.insert(literal.name);
    return names;
}

template <class Known, class Documented>
void expect_same_names(const Known& known, const Documented& documented, const std::string& what) {
    for (const auto& name : known) EXPECT_TRUE(documented.count(name)) << what << " `" << name << "` is not documented";
    for (const auto& [name, page] : documented)
        EXPECT_TRUE(known.count(name)) << page << " documents " << what << " `" << name << "`, which does not exist";
}

TEST(ReferenceDrift, EveryBoundGlobalIsDocumentedAndNothingElse) {
    const BoundGlobals bound = bound_globals();
    ASSERT_TRUE(bound.functions.count("addEventHandler") && bound.functions.count("getPlayerName") &&
                bound.values.count("SPELL"))
        << "the runtime did not bind its API";
    const DocumentedNames documented = documented_names();
    for (const std::string& fault : documented.faults) ADD_FAILURE() << fault;
    expect_same_names(bound.functions, documented.functions, "function");
    expect_same_names(bound.values, documented.globals, "global");
}

TEST(ReferenceDrift, EveryRaisedEventIsDocumentedAndNothingElse) {
    const std::set<std::string> raised = raised_event_names();
    ASSERT_TRUE(raised.count("onPlayerJoin") && raised.count("onResourceStart")) << "the source scan found nothing";
    expect_same_names(raised, documented_names().events, "event");
}

// Every event's entry shows a handler for it.
TEST(ReferenceDrift, EveryEventHasAnExampleHandler) {
    for (const auto& [name, body] : documented_names().eventBodies) {
        EXPECT_TRUE(has_line_starting(body, "```lua") &&
                    (body.find("addEventHandler(\"" + name + "\"") != std::string::npos))
            << "event `" << name << "` has no example that adds a handler for it";
    }
}

// The index page names every function and event with a link to its page.
TEST(ReferenceDrift, TheIndexListsEveryFunctionAndEventWithItsPage) {
    const std::string index = read_file(kRepository / "docs" / "scripting" / "index.md");
    ASSERT_FALSE(index.empty()) << "docs/scripting/index.md is missing";
    const DocumentedNames documented = documented_names();
    for (const auto* names : {&documented.functions, &documented.events, &documented.globals}) {
        for (const auto& [name, page] : *names) {
            EXPECT_NE(index.find("[`" + name + "`](" + page + "#"), std::string::npos)
                << "index.md does not list `" << name << "` as [`" << name << "`](" << page << "#...)";
        }
    }
}

// Where an event's word values come from besides the texts at its raise sites (or a function's, for
// the functions that answer with words): a region of a source
// file (from the first `from` to the next `to`) whose text literals are the words, or whose
// "= N;" constants are the codes. `except` names words of a shared table the event never carries.
struct WordSource {
    const char* event;  // or a function
    const char* file;   // under server/src
    const char* from;
    const char* to;
    bool codes = false;
    std::set<std::string> except = {};
};

const WordSource kWordSources[] = {
    {"onPlayerDiscordPresenceStatus", "resources/DiscordPresenceState.cpp", "kReportStatuses", ";"},
    {"onPlayerDiscordPresenceStatus", "resources/DiscordPresenceState.cpp", "std::string status_after_change", "\n}\n"},
    {"onMonsterMoveBlocked",
     "world/monsters/MonsterSystem.cpp",
     "const char* monster_move_code_name",
     "\n}\n",
     false,
     {"clear"}},
    {"onMonsterMoveBlocked", "world/monsters/MonsterSystem.cpp", "const char* monster_blocker_type_name", "\n}\n"},
    {"onNpcMoveBlocked", "protocol/npcs/NpcStepPass.cpp", "const char* move_reason_text", "\n}\n", false, {"clear"}},
    {"onNpcMoveBlocked", "protocol/npcs/NpcStepPass.cpp", "const char* blocker_kind_text", "\n}\n"},
    {"onPlayerSpellCastRejected", "protocol/combat/MagicResults.cpp", "kReasonNames", ";", false, {"none"}},
    {"onPlayerSpellCastState", "protocol/combat/MagicResults.cpp", "kPhaseNames", ";"},
    {"onPlayerSpellCastState", "protocol/combat/MagicResults.cpp", "kStatusNames", ";"},
    {"onMonsterDamage", "protocol/combat/ProjectileHits.cpp", "const char* projectile_source_word", "\n}\n"},
    {"onTimeChange", "admission/console/ConsoleInput.cpp", "queue.push(", ";"},
    {"onTimeChange", "admission/console/RconServer.cpp", "queue->submit(", ";"},
    {"onMinuteDurationChange", "admission/console/ConsoleInput.cpp", "queue.push(", ";"},
    {"onMinuteDurationChange", "admission/console/RconServer.cpp", "queue->submit(", ";"},
    {"onWeatherChange", "admission/console/ConsoleInput.cpp", "queue.push(", ";"},
    {"onWeatherChange", "admission/console/RconServer.cpp", "queue->submit(", ";"},
    {"onPlayerRangedProjectileDestroy", "world/ranged/RangedReplication.h", "// Removal reasons of type 45.", "\n\n",
     true},
    {"onPlayerSpellProjectileDestroy", "world/magic/SpellProjectiles.cpp", "constexpr std::uint8_t kRemovedImpact",
     "constexpr std::uint8_t kImpactOther", true},
    {"onPlayerSpellProjectileDestroy", "world/magic/MagicReplication.cpp", "constexpr std::uint8_t kRemovedWithOwner",
     "\n", true},
    {"onMonsterDamage", "protocol/combat/MonsterMeleeHit.cpp", "const ScriptValue origin", ";"},
    {"onMonsterDeath", "protocol/combat/MonsterMeleeHit.cpp", "const ScriptValue origin", ";"},
    {"onMonsterDamage", "protocol/combat/ProjectileHits.cpp", "const std::string origin", ";"},
    {"onPlayerDeath", "protocol/players/LifeState.cpp", "void apply_health_write", "\n}\n"},
    {"onPlayerDead", "protocol/players/LifeState.cpp", "void apply_health_write", "\n}\n"},
    {"onPlayerLifeStateChange", "protocol/players/LifeState.cpp", "void apply_health_write", "\n}\n"},
    {"onPlayerLifeStateChange", "protocol/players/LifeState.cpp", "void run_auto_revive", "\n}\n"},
    {"onPlayerRevived", "protocol/players/LifeState.cpp", "void apply_health_write", "\n}\n"},
    {"onPlayerRevived", "protocol/players/LifeState.cpp", "void run_auto_revive", "\n}\n"},
    {"onDatabaseConnectionStateChange", "services/database/DatabaseWorkers.cpp",
     "void DatabaseService::Impl::handle_lost_link", "\n}\n"},
    {"onDatabaseConnectionStateChange", "services/database/DatabaseWorkers.cpp",
     "publish_connection_state(connection, \"connected\"", ";"},
    {"onPlayerWeaponChangeResult", "protocol/items/EquipmentControl.cpp", "std::string result_reason;", "\n}\n"},
    {"onPlayerWeaponChangeResult", "protocol/items/EquipmentControl.cpp",
     "void EquipmentControl::expire_weapon_control_requests", "\n}\n"},
    {"onPlayerItemStatsReport", "protocol/items/ItemStatsReports.cpp", "kAppliedReasons", ";"},
    {"onPlayerItemStatsReport", "protocol/items/ItemStatsReports.cpp", "kFailedReasons", ";"},
    {"onNpcAppearanceChange", "providers/npcs/NpcCallbacks.cpp", "raise_appearance_change(resource, id, \"skin\"", ";"},
    {"onNpcAppearanceChange", "providers/npcs/NpcCallbacks.cpp", "raise_appearance_change(resource, id, \"armor\"",
     ";"},
    {"onPlayerNameChange", "providers/movement/MovementInstall.cpp", "return change_player_name(", ";"},
    // The notices of a playback's step (the messages to the clients, "stop", are not states).
    {"onTtsPlaybackStateChange",
     "services/tts/TtsPlayback.cpp",
     "notify_playback(playback, \"finished\")",
     "const std::uint64_t interval",
     false,
     {"stop"}},
    {"onTtsPlaybackStateChange", "services/tts/TtsPlaybackOperations.cpp", "notify_playback(playback, \"stopped\"",
     ";"},
    {"getPlayerWeatherSync", "providers/world/WorldEnvironmentCallbacks.cpp",
     "WorldEnvironmentCallbacks::get_player_weather_sync", "\n}\n"},
    {"getPlayerWeatherSync", "scripting/world/WorldLuaApi.cpp", "int get_player_weather_sync", "\n}\n"},
};

// A word value: lower case, digits, "_" and "-", parts joined by ":"; a trailing ":" marks a
// prefix that the server completes (as "rcon:" + an address).
bool is_word_value(const std::string& text) {
    static const std::regex word(R"(^[a-z][a-z0-9_-]*(:[a-z0-9_-]+)*:?$)");
    return text.size() > 1 && std::regex_match(text, word) &&
           !(text.rfind("on", 0) == 0 && text.size() > 2 && std::isupper(static_cast<unsigned char>(text[2])));
}

void add_literals(const std::string& text, std::set<std::string>& words) {
    static const std::regex literal(R"re("([^"\\]*)")re");
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it)
        if (is_word_value((*it)[1])) words.insert((*it)[1]);
}

// The words at each raise site: the text literals of the statement that passes the event's name on.
std::map<std::string, std::set<std::string>> raise_site_words() {
    std::map<std::string, std::set<std::string>> words;
    for (const std::string& text : server_sources()) {
        for (const EventLiteral& literal : event_literals(text)) {
            if (literal.end >= text.size() || text[literal.end] != ',') continue;
            const std::size_t to = text.find(';', literal.end);
            add_literals(text.substr(literal.end, to == std::string::npos ? std::string::npos : to - literal.end),
                         words[literal.name]);
        }
    }
    return words;
}

TEST(ReferenceDrift, EveryWordValueOfAnEventIsOnItsEntry) {
    const DocumentedNames documented = documented_names();
    std::map<std::string, std::set<std::string>> words = raise_site_words();
    std::map<std::string, std::set<std::string>> codes;
    for (const WordSource& source : kWordSources) {
        const std::string text = read_file(kRepository / "server" / "src" / source.file);
        const std::size_t from = text.find(source.from);
        ASSERT_NE(from, std::string::npos) << source.file << " has no " << source.from;
        const std::size_t to = text.find(source.to, from + std::string(source.from).size());
        const std::string region = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
        std::set<std::string> found;
        if (source.codes) {
            static const std::regex code(R"(= (\d+);)");
            for (std::sregex_iterator it(region.begin(), region.end(), code), end; it != end; ++it)
                found.insert((*it)[1]);
        } else {
            add_literals(region, found);
        }
        EXPECT_FALSE(found.empty()) << source.file << " from " << source.from << " gave no values";
        for (const std::string& value : found)
            if (!source.except.count(value)) (source.codes ? codes : words)[source.event].insert(value);
    }
    for (const auto& [name, values] : words) {
        const bool isEvent = documented.eventBodies.count(name) != 0;
        const auto& bodies = isEvent ? documented.eventBodies : documented.functionBodies;
        const auto entry = bodies.find(name);
        if (entry == bodies.end()) continue;  // reported by the tests of names
        for (const std::string& word : values) {
            const std::string shown = word.back() == ':' ? "\"" + word : "\"" + word + "\"";
            EXPECT_NE(entry->second.find(shown), std::string::npos)
                << (isEvent ? documented.events : documented.functions).at(name) << ": `" << name
                << "` does not name its value " << shown;
        }
    }
    for (const auto& [event, values] : codes) {
        const auto entry = documented.eventBodies.find(event);
        ASSERT_NE(entry, documented.eventBodies.end()) << event;
        for (const std::string& code : values)
            EXPECT_NE(entry->second.find("`" + code + "`"), std::string::npos)
                << documented.events.at(event) << ": `" << event << "` does not name its code `" << code << "`";
    }
}

// Every ```lua block of the scripting pages is valid Lua, so that an example can be copied.
TEST(ReferenceDrift, EveryLuaExampleCompiles) {
    std::unique_ptr<lua_State, decltype(&lua_close)> L(luaL_newstate(), &lua_close);
    std::size_t examples = 0;
    for (const auto& file : fs::directory_iterator(kRepository / "docs" / "scripting")) {
        if (file.path().extension() != ".md") continue;
        for (const LuaExample& example : lua_examples(file.path())) {
            ++examples;
            if (luaL_loadbuffer(L.get(), example.code.data(), example.code.size(), "example") != 0)
                ADD_FAILURE() << file.path().filename().string() << ": " << lua_tostring(L.get(), -1) << "\n"
                              << example.code;
            lua_settop(L.get(), 0);
        }
    }
    EXPECT_GT(examples, 0u);
}

// docs/operators.md, "## Configuration reference": one table row per key,
// | `section.key` | default | range or words | meaning |.
struct DocumentedKey {
    std::string defaultCell;
    std::string rangeCell;
};

std::string without_backticks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
    return text;
}

std::map<std::string, DocumentedKey> documented_keys() {
    std::map<std::string, DocumentedKey> keys;
    const std::string text = read_file(kRepository / "docs" / "operators.md");
    const std::regex row(R"(^\| `([A-Za-z]+\.[A-Za-z]+)` \| ([^|]*) \| ([^|]*) \|.*$)");
    std::istringstream lines(text);
    std::string line;
    bool inReference = false;
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0) inReference = line == "## Configuration reference";
        std::smatch match;
        if (inReference && std::regex_match(line, match, row)) {
            const bool added = keys.emplace(match[1], DocumentedKey{without_backticks(match[2]), match[3]}).second;
            EXPECT_TRUE(added) << "`" << match[1] << "` is documented twice";
        }
    }
    return keys;
}

// How the reference spells a key's built-in value.
std::string documented_default(const ConfigKeyInfo& key) {
    return key.defaultValue.empty() ? "(empty)" : key.defaultValue;
}

TEST(ReferenceDrift, EveryConfigurationKeyIsDocumentedWithItsDefaultAndRange) {
    const std::vector<ConfigKeyInfo> keys = server_config_keys();
    const std::map<std::string, DocumentedKey> documented = documented_keys();
    std::set<std::string> known;
    for (const ConfigKeyInfo& key : keys) {
        known.insert(key.name);
        const auto it = documented.find(key.name);
        const std::string range = key.kind == "number" ? std::to_string(key.minimum) + "–" + std::to_string(key.maximum)
                                                       : "";
        if (it == documented.end()) {
            ADD_FAILURE() << "key `" << key.name << "` is not documented; its row begins | `" << key.name << "` | "
                          << documented_default(key) << " | " << (range.empty() ? key.kind : range) << " |";
            continue;
        }
        EXPECT_EQ(it->second.defaultCell, documented_default(key)) << key.name << ": default";
        if (!range.empty()) {
            EXPECT_NE(it->second.rangeCell.find(range), std::string::npos)
                << key.name << ": the range cell should say " << range;
        }
    }
    for (const auto& [name, row] : documented)
        EXPECT_TRUE(known.count(name)) << "docs/operators.md documents key `" << name
                                       << "`, which the loader does not read";
}

}  // namespace
}  // namespace QELMP::Server::Testing
