#pragma once
// How a resource's key definition enters the catalog: the definition document is parsed and
// checked into an entry, applied to a working copy of the catalog, entered into the item
// registry, and only then does the copy replace the catalog, so no refusal leaves a partial
// change. Refusals are kebab-case reasons. Main thread only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace QELMP::CustomKeys {

class Catalog;
struct Entry;
class CustomKeyItemRegistry;

inline constexpr std::size_t kMaxOwnerLength = 32;
inline constexpr std::size_t kMaxKeyNameLength = 28;
inline constexpr std::size_t kMaxNameBytes = 192;
inline constexpr std::size_t kMaxDescriptionBytes = 2048;

// Valid shortest-form UTF-8 of code points U+0020 and up outside U+007F..U+009F, not only
// spaces, at most `byte_limit` bytes; empty only when `empty_allowed`.
bool check_display_text(const char* bytes, std::size_t length, std::size_t byte_limit, bool empty_allowed);

// True when the wire id is that of a built-in item code: the engine item class names in ASCII
// lower case, the rune spell, armor, melee and ranged weapon codes, "arrow", "bolt" and
// "itmw_1h_torch".
bool check_custom_key_wire_ids(std::uint32_t wire_id);

// The resource and key names and the document into `entry` (defaults first, then the members);
// every refusal is "invalid-custom-key-definition".
bool parse_key_definition(const std::string& resource, const std::string& key_name, const nlohmann::json& document,
                          Entry& entry, std::string& reason);

// One definition against one catalog object, without the registry: a new key takes the next
// revision, an identical inactive one comes back active with the next revision, an identical
// active one is left as it is.
bool define_custom_key(Catalog& catalog, const std::string& resource, const std::string& key_name,
                       const nlohmann::json& document, std::string& item, std::string& reason);

// The whole registration, all or nothing; on success every tracked player that has not
// acknowledged exactly the key's revision gets its code queued.
bool apply_key_definition(Catalog& catalog, CustomKeyItemRegistry& registry, const std::string& resource,
                          const std::string& key_name, const nlohmann::json& document, std::string& item,
                          std::string& reason);

// A stopped resource's keys: one revision for all of them, inactive in the catalog and the
// registry, and queued for every tracked player so that each client learns they are gone.
// Throws std::runtime_error("custom-key-revision-exhausted") when the revision is final.
void deactivate_resource_custom_keys(Catalog& catalog, CustomKeyItemRegistry& registry, const std::string& resource);

}  // namespace QELMP::CustomKeys
