// The Discord presence functions: a resource's application id, the player's presence fields
// (set, update, clear, read) and the status the client reported. The records live in the
// manager's DiscordPresenceState; one resource at a time owns a player's presence. Setters answer
// (ok, reason) and change nothing on a refusal.
#include "scripting/presentation/DiscordPresenceLuaApi.h"

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Utf8.h"
#include "resources/DiscordPresenceState.h"
#include "scripting/binding/LuaTable.h"
#include "scripting/player/PlayerScriptHost.h"
#include "scripting/presentation/PresentationLuaConventions.h"
#include "scripting/presentation/PresentationScriptHost.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMaxPresenceFields = 17;
// Both ends are inclusive. The largest 64-bit number also has 20 digits, so the length alone does
// not rule out an overflow.
constexpr std::size_t kMinApplicationIdDigits = 17;
constexpr std::size_t kMaxApplicationIdDigits = 20;
constexpr const char* kBadApplicationId = "application-id-must-be-a-decimal-string";

// The kind selects the check in member_reason; number is handled apart because its value is a
// double and not a string.
enum class FieldKind { text, asset_key, https_url, number };

struct FieldRule {
    std::string_view name;
    FieldKind kind;
    double limit;  // bytes for texts, the largest value for numbers
};

// The names here are the ones a script may use. Lookup is a linear search, so the sorted order is
// not required, but the array size must follow the number of rows.
constexpr std::array<FieldRule, 15> kFieldRules = {{
    {"button1Label", FieldKind::text, 32},
    {"button1Url", FieldKind::https_url, 512},
    {"button2Label", FieldKind::text, 32},
    {"button2Url", FieldKind::https_url, 512},
    {"details", FieldKind::text, 128},
    {"endTimestamp", FieldKind::number, 4102444800.0},
    {"largeImage", FieldKind::asset_key, 128},
    {"largeText", FieldKind::text, 128},
    {"partyId", FieldKind::text, 128},
    {"partyMax", FieldKind::number, 1000000},
    {"partySize", FieldKind::number, 1000000},
    {"smallImage", FieldKind::asset_key, 128},
    {"smallText", FieldKind::text, 128},
    {"startTimestamp", FieldKind::number, 4102444800.0},
    {"state", FieldKind::text, 128},
}};

// The match is exact, so "Details" is unknown. The pointer refers to a constant table and stays
// valid.
const FieldRule* find_rule(std::string_view name) {
    for (const FieldRule& rule : kFieldRules) {
        if (rule.name == name) return &rule;
    }
    return nullptr;
}

// ---- Application id ----

bool valid_application_id(std::string_view id) {
    // The length is tested first, which keeps front() away from an empty string. A leading zero is
    // refused, so one id has one spelling.
    if (id.size() < kMinApplicationIdDigits || id.size() > kMaxApplicationIdDigits || id.front() == '0') return false;
    std::uint64_t value = 0;
    for (char digit : id) {
        if (digit < '0' || digit > '9') return false;
        const std::uint64_t d = static_cast<std::uint64_t>(digit - '0');
        // Tests for overflow before it can happen. After the digits 1844674407370955161 a final 5
        // passes, since the bound is that same number, and gives the largest 64-bit value; a final
        // 6 lowers the bound by one and is refused.
        if (value > (~std::uint64_t{0} - d) / 10) return false;
        value = value * 10 + d;
    }
    return value != 0;
}

// ---- Field rules ----

bool valid_text(std::string_view text, std::size_t limit) {
    // The limit counts bytes, not characters: a letter that takes two bytes in UTF-8 uses two of
    // the 128. Empty text passes.
    if (text.size() > limit) return false;
    for (std::size_t at = 0; at < text.size();) {
        const auto c = next_utf8_code_point(text, at);
        // Malformed UTF-8 ends the check, as do control characters, so a line break or tab is
        // refused. The reader moves the position forward itself, hence the loop without a step.
        if (!c || *c < 32 || *c == 127) return false;
    }
    return true;
}

// Letters, digits, underscore and hyphen only, so a dot, a slash or a space is refused. An empty
// key passes.
bool valid_asset_key(std::string_view text, std::size_t limit) {
    if (text.size() > limit) return false;
    for (unsigned char byte : text) {
        const bool ok = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                        byte == '_' || byte == '-';
        if (!ok) return false;
    }
    return true;
}

bool url_byte(unsigned char byte) {
    // Printable ASCII without the space, quotes, angle brackets and backslash. Characters outside
    // ASCII must arrive percent-encoded.
    return byte > 32 && byte < 127 && byte != '"' && byte != '<' && byte != '>' && byte != '\\';
}

// A colon and an at sign are not in this set, so a URL with a port or a user part is refused.
bool host_byte(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '.' || byte == '-';
}

bool valid_https_url(std::string_view url, std::size_t limit) {
    // An empty URL passes because has_text counts it as absent; whether a button needs one is
    // decided by the rules between fields.
    if (url.empty()) return true;
    constexpr std::string_view kScheme = "https://";
    // The scheme is compared byte for byte, so an upper-case spelling is refused.
    if (url.size() < kScheme.size() || url.size() > limit || url.substr(0, kScheme.size()) != kScheme) return false;
    for (unsigned char byte : url) {
        if (!url_byte(byte)) return false;
    }
    const std::string_view rest = url.substr(kScheme.size());
    // The host ends at the first slash, question mark or hash. Without one of these the search
    // gives npos and the whole rest is the host.
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    // A dot is required inside the host, so a bare name such as "localhost" is refused, as is a
    // host that starts or ends with a dot.
    if (host.empty() || host.find('.') == std::string_view::npos || host.front() == '.' || host.back() == '.') {
        return false;
    }
    for (unsigned char byte : host) {
        if (!host_byte(byte)) return false;
    }
    return true;
}

// Empty when the member passes; otherwise its reason.
std::string member_reason(const std::string& name, const PresenceValue& value, bool partial) {
    const FieldRule* rule = find_rule(name);
    if (rule == nullptr) return "unknown-presence-field:" + name;
    // In partial mode false marks a field for removal and passes for every known field. In full
    // mode it goes on to the type checks and is refused there.
    if (partial && std::holds_alternative<bool>(value) && !std::get<bool>(value)) return {};
    if (rule->kind == FieldKind::number) {
        const double* number = std::get_if<double>(&value);
        if (number == nullptr) return "number-required:" + name;
        // Whole numbers from 0 to the limit, inclusive: a party size of 1000000 passes and 2.5
        // does not.
        if (!std::isfinite(*number) || std::floor(*number) != *number || *number < 0 || *number > rule->limit) {
            return "invalid-number:" + name;
        }
        return {};
    }
    const std::string* text = std::get_if<std::string>(&value);
    if (text == nullptr) return "string-required:" + name;
    const auto limit = static_cast<std::size_t>(rule->limit);
    switch (rule->kind) {
        case FieldKind::text: return valid_text(*text, limit) ? std::string() : "invalid-text:" + name;
        case FieldKind::asset_key: return valid_asset_key(*text, limit) ? std::string() : "asset-key-required:" + name;
        case FieldKind::https_url: return valid_https_url(*text, limit) ? std::string() : "https-url-required:" + name;
        case FieldKind::number: break;
    }
    return {};
}

// A field that is present but empty counts as missing, so an empty label without a URL breaks no
// rule.
bool has_text(const PresenceFields& fields, const char* name) {
    const auto it = fields.find(name);
    if (it == fields.end()) return false;
    const std::string* text = std::get_if<std::string>(&it->second);
    return text != nullptr && !text->empty();
}

// A missing number and a stored 0 look the same to the rules between fields.
double number_or_zero(const PresenceFields& fields, const char* name) {
    const auto it = fields.find(name);
    const double* number = it == fields.end() ? nullptr : std::get_if<double>(&it->second);
    return number != nullptr ? *number : 0;
}

std::string cross_field_reason(const PresenceFields& fields) {
    const double start = number_or_zero(fields, "startTimestamp");
    const double end = number_or_zero(fields, "endTimestamp");
    // The order matters only when both times are set; equal times are accepted.
    if (start != 0 && end != 0 && start > end) return "invalid-timestamp-range";
    const double size = number_or_zero(fields, "partySize");
    const double max = number_or_zero(fields, "partyMax");
    // A size without a maximum fails here, since 3 is greater than 0. The next two checks make
    // partyId and a non-zero partyMax depend on each other.
    if (size > max) return "invalid-party-size";
    const bool party = has_text(fields, "partyId");
    if (max != 0 && !party) return "party-id-required";
    if (party && max == 0) return "party-max-required";
    // Comparing the two answers with != finds a label without a URL as well as a URL without a
    // label.
    if (has_text(fields, "button1Label") != has_text(fields, "button1Url") ||
        has_text(fields, "button2Label") != has_text(fields, "button2Url")) {
        return "button-label-and-url-required";
    }
    // The pairs are known to be complete at this point, so testing the labels is enough to require
    // the first button before the second.
    if (has_text(fields, "button2Label") && !has_text(fields, "button1Label")) return "button1-required";
    return {};
}

// Partial mode accepts removal marks and skips the rules between fields.
std::string fields_reason(const PresenceFields& fields, bool partial) {
    if (fields.size() > kMaxPresenceFields) return "presence-table-required";
    for (const auto& [name, value] : fields) {
        // Checking stops at the first bad field, so the script gets one reason at a time.
        std::string reason = member_reason(name, value, partial);
        if (!reason.empty()) return reason;
    }
    return partial ? std::string() : cross_field_reason(fields);
}

// ---- Lua side ----

// The table's pairs as presence fields, in the table's own order; the first bad pair's reason.
std::string convert_fields(const LuaTable& table, bool update, PresenceFields& out) {
    std::string reason;
    table.for_each([&](lua_State* L, int key, int value) {
        // The type test comes first because lua_tolstring changes a number key into a string in
        // place, which would confuse a lua_next traversal.
        if (lua_type(L, key) != LUA_TSTRING) {
            reason = "field-name-required";
            return false;
        }
        std::size_t length = 0;
        const char* bytes = lua_tolstring(L, key, &length);
        std::string name(bytes, length);
        if (find_rule(name) == nullptr) {
            reason = "unknown-presence-field:" + name;
            return false;
        }
        switch (lua_type(L, value)) {
            case LUA_TSTRING: {
                const char* text = lua_tolstring(L, value, &length);
                // The length is passed along, so text with embedded zero bytes is not cut short
                // and reaches the later checks whole.
                out[name] = std::string(text, length);
                return true;
            }
            case LUA_TNUMBER: {
                const double number = lua_tonumber(L, value);
                if (!std::isfinite(number)) {
                    reason = "finite-number-required:" + name;
                    return false;
                }
                out[name] = number;
                return true;
            }
            case LUA_TBOOLEAN:
                // False is stored as a removal mark only for an update. True, or false in a set
                // call, falls through to the type reason below.
                if (update && lua_toboolean(L, value) == 0) {
                    out[name] = false;
                    return true;
                }
                break;
            default: break;
        }
        reason = "invalid-field-type:" + name;
        return false;
    });
    return reason;
}

using SharedApplicationId = std::shared_ptr<std::string>;

// An empty reason becomes (true, ""), and a non-empty one becomes (false, reason).
int answer(LuaCall& call, const std::string& reason) { return call.results(reason.empty(), reason); }

// One body serves set and update. The id is shared through a pointer, so a setter bound before the
// id was chosen still sees the current one.
struct PresenceSetter {
    SharedApplicationId application_id;
    bool update;

    std::string run(LuaFamily<PresentationScriptHost>& family, const LuaCall& call) const {
        const std::string& resource = family.manifest.name;
        const auto player = PresentationLua::strict_player(call, 1);
        if (!player) return "invalid-player";
        DiscordPresenceState& state = family.host.discord_presence();
        const auto table = call.table(2);
        if (!table) return "presence-table-required";
        PresenceFields converted;
        // The table is converted before the connection is checked, so for a bad table and an
        // absent player the script is told about the table.
        if (std::string reason = convert_fields(*table, update, converted); !reason.empty()) return reason;
        if (!state.is_connected(*player)) return "player-not-connected";
        if (!valid_application_id(*application_id)) return "application-id-required";
        // The new fields are checked alone first. For an update this skips the rules between
        // fields, because a change may be valid only together with what is stored.
        if (std::string reason = fields_reason(converted, update); !reason.empty()) return reason;
        const PlayerPresence* entry = state.find(*player);
        // An entry without an owner is free to take; an entry of the same resource may be
        // replaced.
        if (entry != nullptr && !entry->owner.empty() && entry->owner != resource) {
            return "presence-owned-by-another-resource";
        }
        PresenceFields fields;
        if (update) {
            if (entry == nullptr || !entry->fields) return "presence-not-set";
            // Edits a copy of the stored fields, so a refusal in the last check leaves the
            // player's presence as it was.
            fields = *entry->fields;
            for (auto& [name, value] : converted) {
                // convert_fields stores no boolean but false, so a boolean here means removal
                // whatever its value.
                if (std::holds_alternative<bool>(value)) {
                    fields.erase(name);
                } else {
                    fields[name] = std::move(value);
                }
            }
        } else {
            fields = std::move(converted);
        }
        // Checks the merged result with all rules. With partyId and a partyMax of 4 stored, an
        // update that removes partyMax is refused, because the id remains without a maximum.
        if (std::string reason = fields_reason(fields, false); !reason.empty()) return reason;
        // The write comes last, after all refusals, and records this resource as the owner with
        // its current application id.
        state.set_presence(*player, resource, *application_id, std::move(fields));
        return {};
    }
};

// The player's entry when the argument names a connected player; null otherwise.
const PlayerPresence* connected_entry(PresentationScriptHost& host, PlayerScriptHost& players, const LuaCall& call,
                                      bool& connected) {
    // The flag lets the caller tell an absent player from a connected one without an entry, as
    // both give null. The dereference below relies on connected_player having accepted the same
    // argument.
    connected = PresentationLua::connected_player(players, call, 1).has_value();
    return connected ? host.discord_presence().find(*call.strict_id(1)) : nullptr;
}

int presence_table(LuaCall& call, const PlayerPresence& entry) {
    // Room for the fields plus the two members added at the end. The caller must have checked that
    // the entry has fields.
    const LuaTable table = LuaTable::create(call.state(), 0, static_cast<int>(entry.fields->size() + 2));
    for (const auto& [name, value] : *entry.fields) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            table.set(name, *text);
        } else if (const auto* number = std::get_if<double>(&value)) {
            table.set(name, *number);
        }
    }
    // These two names have no field rule, so they cannot overwrite a field a script has set.
    table.set("applicationId", entry.application_id);
    table.set("owner", entry.owner);
    return call.results(table);
}

double unix_seconds() {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The integer division drops the fraction, so 1999999 microseconds give 1. The result is a
    // whole number, as the timestamp fields require.
    return static_cast<double>(micros / 1000000);
}

}  // namespace

void install_discord_presence_api(LuaFamilyRuntime& runtime) {
    std::vector<LuaFamilyFunction<PresentationScriptHost>> rows;
    // The functions bound by this call share one string. It starts empty, which
    // valid_application_id refuses, so setting a presence fails until an id has been chosen.
    const SharedApplicationId application_id = std::make_shared<std::string>();

    rows.push_back({"setDiscordApplicationId", [application_id](LuaFamily<PresentationScriptHost>&, LuaCall& call) {
                        // A double holds every whole number exactly only up to 2^53, which has 16
                        // digits, and an id has at least 17. A number could have lost digits
                        // already, so a string is required.
                        if (call.type(1) != LUA_TSTRING) return answer(call, kBadApplicationId);
                        std::string id = call.text(1);
                        if (!valid_application_id(id)) return answer(call, kBadApplicationId);
                        *application_id = std::move(id);
                        return answer(call, {});
                    }});
    rows.push_back({"getDiscordApplicationId", [application_id](LuaFamily<PresentationScriptHost>&, LuaCall& call) {
                        return call.results(*application_id);
                    }});
    rows.push_back({"getDiscordTimestamp",
                    [](LuaFamily<PresentationScriptHost>&, LuaCall& call) { return call.results(unix_seconds()); }});
    // Binds the two setters, which differ only in the update flag they carry.
    for (const bool update : {false, true}) {
        const PresenceSetter setter{application_id, update};
        rows.push_back({update ? "updatePlayerDiscordPresence" : "setPlayerDiscordPresence",
                        [setter](LuaFamily<PresentationScriptHost>& family, LuaCall& call) {
                            return answer(call, setter.run(family, call));
                        }});
    }
    rows.push_back({"clearPlayerDiscordPresence", [](LuaFamily<PresentationScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        auto* players = &family.host_of<PlayerScriptHost>();
                        const std::string& resource = family.manifest.name;
                        const auto player = PresentationLua::connected_player(*players, call, 1);
                        if (!player) return answer(call, "player-not-connected");
                        // Whether this resource may clear the presence is left to clear_player,
                        // which gets the resource's name and whose reason is returned as it is.
                        return answer(call, host->discord_presence().clear_player(resource, *player));
                    }});
    rows.push_back({"getPlayerDiscordPresence", [](LuaFamily<PresentationScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        auto* players = &family.host_of<PlayerScriptHost>();
                        bool connected = false;
                        const PlayerPresence* entry = connected_entry(*host, *players, call, connected);
                        // An absent player, a player without an entry and an entry without fields
                        // all give nil.
                        if (entry == nullptr || !entry->fields) return call.results(LuaNil{});
                        return presence_table(call, *entry);
                    }});
    rows.push_back({"getPlayerDiscordPresenceStatus", [](LuaFamily<PresentationScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        auto* players = &family.host_of<PlayerScriptHost>();
                        bool connected = false;
                        const PlayerPresence* entry = connected_entry(*host, *players, call, connected);
                        if (!connected) return call.results("disconnected");
                        // A connected player without an entry is reported as "unsupported";
                        // otherwise the stored status is returned, even when no presence fields
                        // are set.
                        return call.results(entry != nullptr ? entry->status : std::string("unsupported"));
                    }});
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
