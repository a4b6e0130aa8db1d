// The NPC appearance functions: a named character's look, a skin colour and a tattoo for a
// resource's own NPCs, their read-back for any NPC, and the names scripts may use. Changes go to
// the host as control requests; every refusal is a plain false.
#include "scripting/npcs/NpcAppearanceLuaApi.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/data/AppearanceTables.h"
#include "scripting/binding/LuaBinding.h"
#include "scripting/npcs/NpcScriptHost.h"
#include "world/npcs/NpcControlRequest.h"

namespace QELMP::Server {

namespace {

// The order must match kNames in install_npc_appearance_api, which casts a name's index to an
// Operation. Index 5, for example, is both "setNpcTattoo" and kSetTattoo; inserting a value in one
// place alone would bind names to the wrong action.
enum Operation : std::uint32_t {
    kSetIdentity,
    kGetIdentity,
    kSetSkinColor,
    kGetSkinColor,
    kResetSkinColor,
    kSetTattoo,
    kGetTattoo,
    kResetTattoo,
    kIdentityNames,
    kTattooNames,
};

// Caps what name_list shows and plays no part in identity_text, which judges a name by the two
// index limits below.
constexpr std::size_t kNamedIdentities = 74;
constexpr std::size_t kMaxNameBytes = 48;
// Inclusive upper limits for the indices that identity_text looks up; a larger index refuses the
// name.
constexpr std::uint8_t kLastIdentityIndex = 154;
constexpr std::uint8_t kLastHeadIndex = 76;

// Copied into each bound function. The resource name is an own copy, but host is a plain pointer
// that is not owned, so the host has to outlive the bound functions.
struct Capture {
    NpcScriptHost* host;
    std::string resource;
    Operation op;
};

// Exact counts, not minimums: run refuses a call with too many arguments as well as one with too
// few. The default of 1 is the NPC id alone, which fits the getters and resets, so a new operation
// with more arguments needs its own case.
int argument_count(Operation op) {
    switch (op) {
        case kIdentityNames:
        case kTattooNames: return 0;
        case kSetSkinColor: return 4;
        case kSetIdentity:
        case kSetTattoo: return 2;
        default: return 1;
    }
}

// A Lua string of 1..48 bytes, ASCII letters lower-cased.
std::optional<std::string> name_argument(const LuaCall& call, int position) {
    // Checks the Lua type first, so a number is refused here although Lua itself would convert it
    // to text.
    if (call.type(position) != LUA_TSTRING) return std::nullopt;
    std::string name = call.text(position);
    if (name.empty() || name.size() > kMaxNameBytes) return std::nullopt;
    // The cast to unsigned char is needed because tolower is undefined for negative char values,
    // which bytes above 127 can be.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Accepts whole numbers from 0 to 255 and refuses the rest: 128 passes, while 12.5, -1, 256 and
// the string "128" do not.
std::optional<double> colour_component(const LuaCall& call, int position) {
    if (call.type(position) != LUA_TNUMBER) return std::nullopt;
    const double value = call.number(position);
    if (!std::isfinite(value) || std::floor(value) != value || value < 0 || value > 255) return std::nullopt;
    // Negative zero compares equal to 0, so this line turns it into a plain 0.0 before it reaches
    // the request.
    return value == 0 ? 0.0 : value;
}

// "default" and the named characters with a head of their own; "default" for index 0.
std::optional<std::string> identity_text(const std::string& name) {
    // A name must pass in both tables, since one known as an identity may still lack a head index
    // in range.
    const std::uint8_t identity = find_identity_index(name);
    const std::uint8_t head = find_head_index(name);
    if (identity > kLastIdentityIndex || head > kLastHeadIndex) return std::nullopt;
    return identity == 0 ? std::string("default") : name;
}

// Builds the request for a changing operation, or nothing when an argument is refused. run has
// already dealt with the getters and name lists, so the branches here cover just the setters and
// resets.
std::optional<NpcControlRequest> change_request(const Capture& c, const LuaCall& call) {
    NpcControlRequest request;
    if (c.op == kSetIdentity || c.op == kSetTattoo) {
        const auto name = name_argument(call, 2);
        if (!name) return std::nullopt;
        // Both branches yield an optional text: identities go through identity_text, which may
        // replace the name by "default", while a tattoo name is kept as it is once its definition
        // is found.
        const auto text = c.op == kSetIdentity                       ? identity_text(*name)
                          : find_tattoo_definition(*name) != nullptr ? name
                                                                     : std::nullopt;
        if (!text) return std::nullopt;
        request.kind = c.op == kSetIdentity ? NpcControlRequest::kIdentity : NpcControlRequest::kTattoo;
        request.text = *text;
        return request;
    }
    if (c.op == kSetSkinColor) {
        for (int i = 0; i < 3; ++i) {
            // Argument 1 is the NPC id, so the components sit at 2, 3 and 4. One bad component
            // drops the whole request, and no partly filled colour is sent.
            const auto value = colour_component(call, i + 2);
            if (!value) return std::nullopt;
            request.skinColor[i] = *value;
        }
        request.kind = NpcControlRequest::kSkinColor;
        return request;
    }
    // Whatever is not the skin reset is taken as the tattoo reset, so a new changing operation
    // must return before this point.
    request.kind = c.op == kResetSkinColor ? NpcControlRequest::kResetSkinColor : NpcControlRequest::kResetTattoo;
    return request;
}

int read_back(const Capture& c, LuaCall& call, const ScriptNpc& npc) {
    if (c.op == kGetIdentity) return call.results(npc.identity);
    if (c.op == kGetSkinColor) {
        // The flag tells an unset colour from black: with it clear the script gets false, with it
        // set 0, 0, 0 comes back as a table.
        if (npc.skinColorSet == 0) return call.results(false);
        const LuaTable colour = LuaTable::create(call.state(), 0, 3);
        colour.set("r", static_cast<double>(npc.skinColor[0]));
        colour.set("g", static_cast<double>(npc.skinColor[1]));
        colour.set("b", static_cast<double>(npc.skinColor[2]));
        return call.results(colour);
    }
    const auto tattoos = tattoo_table();
    // The stored tattoo is an index into the table, so its bound is checked before the lookup
    // below; an index past the end reads as no tattoo.
    if (npc.tattooSet == 0 || npc.tattoo >= tattoos.size()) return call.results(false);
    return call.results(tattoos[npc.tattoo].name);
}

// Lua lists count from 1. For identities "default" takes position 1 and the named rows follow, so
// with all 74 present the list has 75 entries; the tattoo list has no such first entry.
int name_list(LuaCall& call, Operation op) {
    const LuaTable list = LuaTable::create(call.state(), 0, 0);
    std::int64_t at = 1;
    if (op == kIdentityNames) {
        list.set(at++, std::string_view("default"));
        const auto identities = identity_table();
        for (std::size_t i = 0; i < kNamedIdentities && i < identities.size(); ++i) list.set(at++, identities[i].name);
    } else {
        for (const TattooDefinition& row : tattoo_table()) list.set(at++, row.name);
    }
    return call.results(list);
}

// The order of the checks decides who may do what. Name lists need no NPC and return first,
// getters work on an NPC of any owner, and what lies past the owner comparison is open to the
// owning resource alone.
int run(const Capture& c, LuaCall& call) {
    if (call.count() != argument_count(c.op)) return call.results(false);
    if (c.op == kIdentityNames || c.op == kTattooNames) return name_list(call, c.op);
    const auto id = call.strict_id(1);
    // Without a valid id the host is not asked, and the missing record then gives the same false
    // as an unknown NPC.
    const std::optional<ScriptNpc> npc = id ? c.host->get_npc(*id) : std::nullopt;
    if (!npc) return call.results(false);
    if (c.op == kGetIdentity || c.op == kGetSkinColor || c.op == kGetTattoo) return read_back(c, call, *npc);
    if (npc->ownerResource != c.resource) return call.results(false);
    const auto request = change_request(c, call);
    // The && stops at an empty request, so the host sees no call when an argument was refused;
    // otherwise its own answer goes back to the script.
    return call.results(request && c.host->control_npc(c.resource, *id, *request));
}

}  // namespace

void install_npc_appearance_api(LuaFamilyRuntime& runtime) {
    NpcScriptHost* host = &family_host<NpcScriptHost>(runtime.script_host);
    static constexpr std::string_view kNames[] = {
        "setNpcIdentity", "getNpcIdentity", "setNpcSkinColor", "getNpcSkinColor",     "resetNpcSkinColor",
        "setNpcTattoo",   "getNpcTattoo",   "resetNpcTattoo",  "getNpcIdentityNames", "getNpcTattooNames",
    };
    std::vector<LuaFamilyFunction<NpcScriptHost>> rows;
    std::vector<std::string> aliases;  // the capitalised names, alive until they are bound
    // Reserving up front keeps emplace_back from reallocating. A reallocation would move the
    // strings that earlier rows were given and end the reference taken in the loop below.
    aliases.reserve(std::size(kNames));
    for (std::size_t op = 0; op < std::size(kNames); ++op) {
        const Capture capture{host, runtime.manifest.name, static_cast<Operation>(op)};
        std::string& capitalised = aliases.emplace_back(kNames[op]);
        // Changes the first letter only, so "setNpcIdentity" is also bound as "SetNpcIdentity".
        capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
        rows.push_back({kNames[op], [capture](LuaFamily<NpcScriptHost>&, LuaCall& call) { return run(capture, call); },
                        capitalised});
    }
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
