/*
 * Turns a resource's key definition into a catalog entry and later takes its entries out of
 * service. apply_key_definition runs define_custom_key on a working copy; that parses first, then
 * hands a known code to redefine or puts a new one through the limit, wire id and revision checks.
 * One revision counter serves all entries: a new or reactivated key takes the next number, and a
 * stop takes one for its whole group. Changed keys end up in the players' pending sets, from which
 * they are delivered.
 */
#include "providers/customkeys/CustomKeyDefinition.h"

#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/foundation/Utf8.h"
#include "core/foundation/WireId.h"
#include "protocol/data/ItemTables.h"
#include "protocol/items/CustomKeyCatalog.h"
#include "providers/customkeys/CustomKeyItemRegistry.h"

namespace QELMP::CustomKeys {

namespace {

using nlohmann::json;

constexpr const char* kInvalid = "invalid-custom-key-definition";
constexpr std::uint64_t kMaxValue = 1000000;
constexpr std::uint32_t kMinStack = 1;
constexpr std::uint32_t kMaxStack = 1000;
constexpr double kMaxWeight = 1000.0;
constexpr const char* kMembers[] = {"name", "description", "model", "value", "maxStack", "weight"};

// No colon and no upper case letter passes, so a colon can separate the parts of an item code and
// no two codes differ only in case.
bool is_name_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool check_name(const std::string& name, std::size_t max_length) {
    if (name.empty() || name.size() > max_length) return false;
    for (const char c : name) {
        if (!is_name_character(c)) return false;
    }
    return true;
}

bool known_member(const std::string& name) {
    for (const char* member : kMembers) {
        if (name == member) return true;
    }
    return false;
}

// A JSON integer (never a floating-point number, even a whole one) from 0 to 1000000.
std::optional<std::uint32_t> whole_member(const json& value) {
    // The library keeps a parsed 5 as unsigned and -1 as signed, while 5.0 is a float and fits
    // neither branch. An integer set from C++ code can be signed and still positive, hence the
    // second range check.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= kMaxValue) return static_cast<std::uint32_t>(n);
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= kMaxValue) return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

bool display_text(const std::string& text, std::size_t limit, bool empty_allowed) {
    return check_display_text(text.data(), text.size(), limit, empty_allowed);
}

// The members after "name", in the order of their checks.
bool read_members(const json& document, Entry& entry) {
    const auto description = document.find("description");
    const auto model = document.find("model");
    if (description != document.end() && !description->is_string()) return false;
    if (model != document.end() && !model->is_string()) return false;
    if (description != document.end()) entry.description = description->get<std::string>();
    if (model != document.end()) entry.model = model->get<std::string>();
    // The checks run on the entry and not on the document, so the defaults of omitted members have
    // to pass them too.
    if (!display_text(entry.description, kMaxDescriptionBytes, true) || entry.model != kKeyModel) return false;
    if (const auto value = document.find("value"); value != document.end()) {
        const auto n = whole_member(*value);
        if (!n) return false;
        entry.value = *n;
    }
    if (const auto stack = document.find("maxStack"); stack != document.end()) {
        const auto n = whole_member(*stack);
        if (!n) return false;
        entry.max_stack = *n;
    }
    if (entry.max_stack < kMinStack || entry.max_stack > kMaxStack) return false;
    if (const auto weight = document.find("weight"); weight != document.end()) {
        if (!weight->is_number()) return false;
        const double w = weight->get<double>();
        if (!std::isfinite(w) || w < 0.0 || w > kMaxWeight) return false;
        // Minus zero is kept as zero, so it defines the same key as 0.
        entry.weight = w == 0.0 ? 0.0f : static_cast<float>(w);
    }
    return true;
}

// Writes one to four bytes by the size of the code point: U+00E9 is below 0x800 and becomes 0xC3
// (0xC0 | 3) and 0xA9 (0x80 | 0x29). The caller has to pass a valid code point.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string lower_ascii(std::u32string_view name) {
    std::string text;
    for (const char32_t c : name) append_utf8(text, c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c);
    return text;
}

std::unordered_set<std::uint32_t> builtin_wire_ids() {
    using Server::wire_id;
    std::unordered_set<std::uint32_t> ids;
    for (const std::u32string_view name : Server::engine_class_name_table()) ids.insert(wire_id(lower_ascii(name)));
    for (const auto& row : Server::spell_code_table()) ids.insert(wire_id(row.code));
    for (const auto& row : Server::armor_table()) ids.insert(wire_id(row.code));
    for (const auto& row : Server::melee_weapon_table()) ids.insert(wire_id(row.code));
    for (const auto& row : Server::ranged_weapon_table()) ids.insert(wire_id(row.code));
    for (const char* code : {"arrow", "bolt", "itmw_1h_torch"}) ids.insert(wire_id(code));
    return ids;
}

// Counts inactive entries too, so stopping a resource does not free room under its limit.
std::size_t entries_of(const Catalog& catalog, const std::string& resource) {
    std::size_t count = 0;
    for (const auto& [item, entry] : catalog.entries) {
        if (entry.owner == resource) ++count;
    }
    return count;
}

// An identical definition of a known code: active again with the next revision when inactive.
bool redefine(Catalog& catalog, Entry& known, const Entry& parsed, std::string& item, std::string& reason) {
    // A known code keeps its first definition even while inactive, so a restarted resource has to
    // bring the same one again.
    if (!same_definition(known, parsed)) {
        reason = "custom-key-id-already-defined-differently";
        return false;
    }
    // An active key succeeds without touching the revision, so repeating a definition works even
    // when the counter is at its end.
    if (!known.active) {
        if (catalog.revision == kFinalRevision) {
            reason = "custom-key-revision-exhausted";
            return false;
        }
        known.revision = ++catalog.revision;
        known.active = true;
    }
    item = known.item;
    return true;
}

}  // namespace

bool check_display_text(const char* bytes, std::size_t length, std::size_t byte_limit, bool empty_allowed) {
    if (length > byte_limit) return false;
    if (length == 0) return empty_allowed;
    const std::string_view text(bytes, length);
    bool visible = false;
    // The loop has no step of its own and relies on next_utf8_code_point to move `at` past each
    // code point; an empty result means malformed input and ends the check.
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<std::uint32_t> c = Server::next_utf8_code_point(text, at);
        if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
        if (*c != 0x20) visible = true;
    }
    return visible;
}

bool check_custom_key_wire_ids(std::uint32_t wire_id) {
    static const std::unordered_set<std::uint32_t> ids = builtin_wire_ids();
    return ids.count(wire_id) != 0;
}

bool parse_key_definition(const std::string& resource, const std::string& key_name, const json& document, Entry& entry,
                          std::string& reason) {
    // Set ahead of the checks so that each early return below carries it; only the successful end
    // clears it.
    reason = kInvalid;
    if (!check_name(resource, kMaxOwnerLength) || !check_name(key_name, kMaxKeyNameLength)) return false;
    if (!document.is_object()) return false;
    // A misspelled member such as "maxstack" refuses the document instead of silently leaving the
    // default in place.
    for (const auto& member : document.items()) {
        if (!known_member(member.key())) return false;
    }
    const auto name = document.find("name");
    if (name == document.end() || !name->is_string()) return false;
    Entry parsed;
    parsed.owner = resource;
    parsed.id = key_name;
    // Neither name can hold a colon, so the code splits back in just one way. Its longest form is
    // 3 + 32 + 1 + 28 = 64 bytes, exactly what the item registry still accepts.
    parsed.item = "ck:" + resource + ":" + key_name;
    parsed.wire_id = Server::wire_id(parsed.item);
    parsed.name = name->get<std::string>();
    if (!display_text(parsed.name, kMaxNameBytes, false) || !read_members(document, parsed)) return false;
    // The caller's entry is written only here, so a refusal leaves it as it was.
    entry = std::move(parsed);
    reason.clear();
    return true;
}

bool define_custom_key(Catalog& catalog, const std::string& resource, const std::string& key_name, const json& document,
                       std::string& item, std::string& reason) {
    Entry entry;
    if (!parse_key_definition(resource, key_name, document, entry, reason)) return false;
    // Known codes are handled before the limits and the collision check, since their own wire id
    // is already in the catalog and would count as a collision.
    if (const auto known = catalog.entries.find(entry.item); known != catalog.entries.end()) {
        return redefine(catalog, known->second, entry, item, reason);
    }
    if (entries_of(catalog, resource) >= kMaxEntriesPerResource || catalog.entries.size() >= kMaxEntries) {
        reason = "custom-key-definition-limit";
        return false;
    }
    // A wire id must stand for one item, so neither a built-in code nor another custom key, even
    // an inactive one, may already have it.
    if (check_custom_key_wire_ids(entry.wire_id) || catalog.wire_ids.count(entry.wire_id) != 0) {
        reason = "custom-key-wire-id-collision";
        return false;
    }
    if (catalog.revision == kFinalRevision) {
        reason = "custom-key-revision-exhausted";
        return false;
    }
    catalog.wire_ids.emplace(entry.wire_id, entry.item);
    entry.revision = ++catalog.revision;
    entry.active = true;
    item = entry.item;
    catalog.entries.emplace(item, std::move(entry));
    return true;
}

bool apply_key_definition(Catalog& catalog, CustomKeyItemRegistry& registry, const std::string& resource,
                          const std::string& key_name, const json& document, std::string& item, std::string& reason) {
    item.clear();
    reason.clear();
    // Only what define_custom_key changes is copied; the players stay in the real catalog and are
    // touched after the commit.
    Catalog working;
    working.entries = catalog.entries;
    working.wire_ids = catalog.wire_ids;
    working.revision = catalog.revision;
    std::string code;
    if (!define_custom_key(working, resource, key_name, document, code, reason)) return false;
    const Entry* entry = find_entry(working, code, false);
    if (entry == nullptr || !registry.register_item(*entry)) {
        reason = "custom-key-catalog-conflict";
        return false;
    }
    // `entry` points into the working copy, which is moved from next, so the values needed
    // afterwards are copied out.
    const Entry committed = *entry;
    catalog.entries = std::move(working.entries);
    catalog.wire_ids = std::move(working.wire_ids);
    catalog.revision = working.revision;
    item = code;
    for (auto& [player, state] : catalog.players) {
        // A player who acknowledged revision 5 is queued when the key came back with revision 9,
        // but not when it is still active at 5. A definition_epoch of 0 makes any acknowledgement
        // count as missing.
        const auto acknowledged = state.acknowledged.find(committed.wire_id);
        const bool current = state.definition_epoch != 0 && acknowledged != state.acknowledged.end() &&
                             acknowledged->second == committed.revision;
        if (!current) state.pending.insert(code);
    }
    catalog.definitions_may_wait = true;
    return true;
}

void deactivate_resource_custom_keys(Catalog& catalog, CustomKeyItemRegistry& registry, const std::string& resource) {
    bool any_active = false;
    for (const auto& [item, entry] : catalog.entries)
        any_active = any_active || (entry.owner == resource && entry.active);
    if (any_active) {
        // Thrown before any entry is changed, so the catalog and the registry are untouched.
        if (catalog.revision == kFinalRevision) throw std::runtime_error("custom-key-revision-exhausted");
        // With the counter at 7, all active keys of the resource become inactive with revision 8.
        const std::uint64_t revision = ++catalog.revision;
        for (auto& [item, entry] : catalog.entries) {
            if (entry.owner != resource || !entry.active) continue;
            entry.active = false;
            entry.revision = revision;
        }
    }
    // Goes over all inactive keys of the resource, also those an earlier call switched off, so a
    // second call queues them again although no revision changes.
    for (const auto& [item, entry] : catalog.entries) {
        if (entry.owner != resource || entry.active) continue;
        registry.deactivate(entry.wire_id);
        for (auto& [player, state] : catalog.players) state.pending.insert(item);
        catalog.definitions_may_wait = true;
    }
}

}  // namespace QELMP::CustomKeys
