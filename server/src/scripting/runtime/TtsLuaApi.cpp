// The 33 speech globals. They share one body that knows by its name which function it is: it
// turns the Lua arguments into a JSON request, calls the speech service and turns the reply
// back into Lua. A refusal is returned as false and a code, never raised.
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "scripting/binding/LuaBinding.h"
#include "scripting/runtime/LuaJson.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "services/tts/TtsEngineCatalogue.h"
#include "services/tts/TtsService.h"

namespace QELMP::Server {

namespace {

using Runtime = ScriptRuntime::Impl;
using nlohmann::json;

// The names are also what the argument readers go by, through equality, prefix and suffix tests.
// Adding or renaming one can therefore change which arguments it takes, so check read_request and
// handle_argument_count along with it.
constexpr std::array<const char*, 33> kTtsFunctions{
    "isTtsAvailable",   "getTtsCapabilities", "getTtsLanguages",
    "createTtsVoice",   "updateTtsVoice",     "getTtsVoice",
    "getTtsVoices",     "deleteTtsVoice",     "createTtsPreset",
    "updateTtsPreset",  "cloneTtsPreset",     "getTtsPreset",
    "getTtsPresets",    "deleteTtsPreset",    "exportTtsPresets",
    "importTtsPresets", "generateTts",        "renderTts",
    "loadTtsAudio",     "getTtsJobState",     "getTtsAudioInfo",
    "cancelTtsJob",     "releaseTtsJob",      "preloadTtsAudio",
    "playTts",          "playTts3D",          "playTtsAttached",
    "stopTts",          "setTtsPaused",       "setTtsVolume",
    "setTtsPosition",   "setTtsDistance",     "getTtsPlaybackState",
};

constexpr LuaJsonLimits kOptionLimits{524288, 12, 32768};
constexpr LuaJsonLimits kPositionLimits{1024, 2, 3};
constexpr LuaJsonLimits kReplyLimits{524288, 12, 32768};
// Above this, neighbouring whole numbers can share one double: 2^53 + 1 rounds to 2^53, so a
// handle could name the wrong job.
constexpr double kMaxHandle = 9007199254740991.0;  // 2^53 - 1

// The code travels as the exception's message up to tts_call, which returns it to the script as
// the second result.
[[noreturn]] void refuse(const char* code) { throw std::invalid_argument(code); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view candidate : names)
        if (candidate == name) return true;
    return false;
}

// The JSON text of the argument, or nothing when it cannot be converted within the limits.
std::optional<std::string> json_text_of(LuaCall& call, int position, const LuaJsonLimits& limits) {
    lua_State* L = call.state();
    const int top = lua_gettop(L);
    encode_lua_json(L, position, limits);
    std::optional<std::string> text;
    // The encoder leaves two values on the stack, the JSON text in the lower one when it succeeds.
    // The bytes are copied out before lua_settop drops the string, since Lua may then collect it.
    if (lua_type(L, -2) == LUA_TSTRING) {
        std::size_t length = 0;
        const char* bytes = lua_tolstring(L, -2, &length);
        text.emplace(bytes, length);
    }
    lua_settop(L, top);
    return text;
}

json read_tts_options(LuaCall& call, int position) {
    const std::optional<std::string> text = json_text_of(call, position, kOptionLimits);
    if (!text) refuse("invalid-options");
    // A parse error is not an std::invalid_argument, so it would reach the script as
    // "invalid-tts-request" and not as one of the codes here.
    json options = json::parse(*text);
    // An empty Lua table has no keys to show whether a list or a record is meant, so an empty
    // array is taken as an empty object. The same is done for "parameters" one level down. A list
    // with elements is left alone and refused below.
    if (options.is_array() && options.empty()) options = json::object();
    if (options.is_object() && options.contains("parameters") && options.at("parameters").is_array() &&
        options.at("parameters").empty()) {
        options["parameters"] = json::object();
    }
    if (!options.is_object()) refuse("options-must-be-a-table");
    return options;
}

std::string read_tts_string_argument(LuaCall& call, int position) {
    // Tested by type so that a number is not quietly taken as text: 12 is refused, "12" is
    // accepted.
    if (call.type(position) != LUA_TSTRING) refuse("string-argument-required");
    return call.text(position);
}

bool is_handle_function(std::string_view name) {
    // These names share no suffix to test for, hence the list. A handle function left out of it
    // would fall to read_request's last branch and be refused with "unexpected-arguments".
    return is_one_of(name, {"getTtsJobState", "getTtsAudioInfo", "cancelTtsJob", "releaseTtsJob", "preloadTtsAudio",
                            "playTts", "playTts3D", "playTtsAttached", "stopTts", "setTtsPaused", "setTtsVolume",
                            "setTtsPosition", "setTtsDistance", "getTtsPlaybackState"});
}

int handle_argument_count(std::string_view name) {
    // The counts include the handle: setTtsDistance takes handle, minimum and maximum. It has to
    // be tested before the "set" prefix, which would give it 2.
    if (name == "setTtsDistance") return 3;
    if (starts_with(name, "play") || name == "preloadTtsAudio" || starts_with(name, "set")) return 2;
    return 1;
}

void read_handle_arguments(LuaCall& call, std::string_view name, json& request) {
    // The count must match exactly, so playTts needs its options table even when it is empty.
    if (call.count() != handle_argument_count(name) || call.type(1) != LUA_TNUMBER)
        refuse("invalid-handle-or-arguments");
    const double handle = call.number(1);
    // Everything is checked before the cast, because converting a double that the integer type
    // cannot hold is undefined. 0, 1.5, NaN and 2^53 are all refused.
    if (!std::isfinite(handle) || std::floor(handle) != handle || handle < 1.0 || handle > kMaxHandle)
        refuse("invalid-job");
    request["id"] = static_cast<std::uint64_t>(handle);
    if (starts_with(name, "play") || name == "preloadTtsAudio") {
        request["options"] = read_tts_options(call, 2);
    } else if (name == "setTtsPosition") {
        // Read under its own, smaller limits and without the empty-table handling of
        // read_tts_options; the parsed value enters the request as it is.
        const std::optional<std::string> text = json_text_of(call, 2, kPositionLimits);
        if (!text) refuse("invalid-position");
        request["value"] = json::parse(*text);
    } else if (name == "setTtsPaused") {
        if (call.type(2) != LUA_TBOOLEAN) refuse("invalid-pause");
        request["value"] = call.truth(2);
    } else if (name == "setTtsVolume") {
        if (call.type(2) != LUA_TNUMBER) refuse("invalid-number");
        request["value"] = call.number(2);
    } else if (name == "setTtsDistance") {
        if (call.type(2) != LUA_TNUMBER || call.type(3) != LUA_TNUMBER) refuse("invalid-number");
        request["min"] = call.number(2);
        request["max"] = call.number(3);
    }
}

void read_profile_arguments(LuaCall& call, std::string_view name, json& request) {
    // The create, update and clone names take a second argument, the get and delete names just the
    // id. For a clone the second is the source's name, for the others a table of options.
    const bool takes_two = starts_with(name, "create") || starts_with(name, "update") || name == "cloneTtsPreset";
    if (call.count() != (takes_two ? 2 : 1)) refuse("invalid-argument-count");
    request["id"] = read_tts_string_argument(call, 1);
    if (name == "cloneTtsPreset") request["source"] = read_tts_string_argument(call, 2);
    else if (takes_two) request["config"] = read_tts_options(call, 2);
}

json read_request(LuaCall& call, std::string_view name) {
    json request = json::object();
    if (name == "generateTts" || name == "renderTts") {
        if (call.count() != 2) refuse("expected-text-and-options");
        // The options table itself becomes the request. The text is written after it, so a "text"
        // key among the options is replaced by the first argument.
        request = read_tts_options(call, 2);
        request["text"] = read_tts_string_argument(call, 1);
    } else if (name == "loadTtsAudio") {
        if (call.count() != 1) refuse("expected-audio-name");
        request["name"] = read_tts_string_argument(call, 1);
    } else if (name == "getTtsLanguages") {
        if (call.count() > 1) refuse("too-many-arguments");
        if (call.count() == 1) request["engine"] = read_tts_string_argument(call, 1);
    } else if (name == "importTtsPresets") {
        if (call.count() != 1) refuse("expected-presets-table");
        request = read_tts_options(call, 1);
    } else if (ends_with(name, "TtsVoice") || ends_with(name, "TtsPreset")) {
        read_profile_arguments(call, name, request);
    } else if (is_handle_function(name)) {
        read_handle_arguments(call, name, request);
    } else if (call.count() != 0) {
        refuse("unexpected-arguments");
    }
    return request;
}

// The answers of a server that runs without the speech service.
json disabled_reply(std::string_view name, const json& request) {
    if (name == "getTtsCapabilities") {
        // The catalogue is the base of the answer, and the fields set below mark the service as
        // off, with no workers and no cache.
        json reply = engine_catalogue();
        reply["enabled"] = false;
        reply["workerThreads"] = 0;
        reply["cachedBytes"] = 0;
        return reply;
    }
    if (name == "getTtsLanguages") {
        const std::string engine = request.value("engine", std::string("chatterbox_v3"));
        const json catalogue = engine_catalogue();
        // Checked before at(), whose own exception would come out as the general
        // "invalid-tts-request" instead of this code.
        if (!catalogue.at("engines").contains(engine)) refuse("unsupported-engine");
        return catalogue.at("engines").at(engine).at("languages");
    }
    if (name == "isTtsAvailable") return false;
    // The arguments have been read by now, so a malformed call gets the code for its arguments
    // even while speech is off. refuse never returns, so no value is needed after it.
    refuse("tts-disabled");
}

// The reply as one Lua value, or false and the converter's message.
int push_reply(LuaCall& call, const json& reply) {
    lua_State* L = call.state();
    decode_lua_json(L, reply.dump(), kReplyLimits);
    // The decoder leaves two values, the result and a message. A nil message means success: it is
    // popped and one result returned. Otherwise both go back to the script.
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return 1;
    }
    return 2;
}

int tts_call(Runtime& runtime, LuaCall& call, const std::string& name) {
    try {
        const json request = read_request(call, name);
        const json reply = runtime.tts != nullptr ? runtime.tts->execute(runtime.tts_owner, name, request)
                                                  : disabled_reply(name, request);
        return push_reply(call, reply);
    } catch (const std::invalid_argument& refusal) {
        return call.results(false, std::string(refusal.what()));
    } catch (const std::exception&) {
        return call.results(false, "invalid-tts-request");
    }
}

}  // namespace

void ScriptRuntime::Impl::install_tts_api() {
    Runtime* self = this;
    std::vector<LuaFamilyFunction<CoreScriptHost>> rows;
    for (const char* name : kTtsFunctions) {
        // One shared body, told apart by the name it carries.
        rows.push_back({name, [self, name = std::string(name)](LuaFamily<CoreScriptHost>&, LuaCall& call) {
                            // The lambda owns its copy of the name but holds the runtime by plain
                            // pointer, so the runtime must outlive the bound functions.
                            return tts_call(*self, call, name);
                        }});
    }
    bind_family_functions(*this, rows);
}

}  // namespace QELMP::Server
