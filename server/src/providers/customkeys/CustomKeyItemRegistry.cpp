/*
 * Keeps the records that let the item lookups find custom keys by wire id or by code.
 * register_item creates a record or wakes up a known one, and deactivate hides it from both
 * lookups. The texts of a record are written once, at creation, because the rows handed out point
 * into them.
 */
#include "providers/customkeys/CustomKeyItemRegistry.h"

#include "protocol/items/CustomKeyCatalog.h"

namespace QELMP::CustomKeys {

namespace {

constexpr std::size_t kMaxItemCodeBytes = 64;

// Owners and key names are ASCII, so each byte is one code point.
void append_ascii(std::u32string& out, std::string_view text) {
    // Without the unsigned step a negative char would widen to a huge code point.
    for (const char c : text) out.push_back(static_cast<unsigned char>(c));
}

}  // namespace

// Owner "a_b" with id "c" ends in "3_a_b_c", and owner "a" with id "b_c" ends in "1_a_b_c";
// without the number both would end in "a_b_c".
std::u32string key_class_path(std::string_view owner, std::string_view id) {
    std::u32string path(kKeyClassPathPrefix);
    append_ascii(path, std::to_string(owner.size()));
    path.push_back(U'_');
    append_ascii(path, owner);
    path.push_back(U'_');
    append_ascii(path, id);
    return path;
}

CustomKeyItemRegistry& CustomKeyItemRegistry::process() {
    static CustomKeyItemRegistry registry;
    return registry;
}

bool CustomKeyItemRegistry::register_item(const Entry& entry) {
    const std::u32string class_path = key_class_path(entry.owner, entry.id);
    if (!entry.active || entry.wire_id == 0 || entry.item.size() < 3 || entry.item.size() > kMaxItemCodeBytes ||
        entry.item.compare(0, 3, "ck:") != 0 ||
        class_path.compare(0, kKeyClassPathPrefix.size(), kKeyClassPathPrefix) != 0) {
        return false;
    }
    if (const auto known = records_.find(entry.wire_id); known != records_.end()) {
        Record& record = known->second;
        if (record.item != entry.item || record.class_path != class_path || record.template_path != kKeyTemplatePath) {
            return false;
        }
        // Only the flag changes here; assigning the texts anew could invalidate views that were
        // handed out before.
        record.active = 1;
        return true;
    }
    if (records_.size() >= kMaxRegistryRecords) return false;
    // The map is keyed by wire id only, so a duplicate code or class path is found by going over
    // the records, at most 255 at this point.
    for (const auto& [wire_id, record] : records_) {
        if (record.item == entry.item || record.class_path == class_path) return false;
    }
    Record& record = records_[entry.wire_id];
    record.item = entry.item;
    record.class_path = class_path;
    record.template_path = kKeyTemplatePath;
    record.active = 1;
    // Map nodes never move, so the views stay valid for the registry's life.
    record.view = Server::ItemRow{entry.wire_id, record.item, record.item, record.class_path, record.template_path};
    return true;
}

void CustomKeyItemRegistry::deactivate(std::uint32_t wire_id) {
    if (const auto found = records_.find(wire_id); found != records_.end()) found->second.active = 0;
}

std::optional<Server::ItemRow> CustomKeyItemRegistry::active_item_by_wire_id(std::uint32_t wire_id) const {
    const auto found = records_.find(wire_id);
    if (found == records_.end() || found->second.active == 0) return std::nullopt;
    return found->second.view;
}

std::optional<Server::ItemRow> CustomKeyItemRegistry::active_item_by_code(std::string_view code) const {
    // At most one record can match, because register_item refuses a second one with the same code.
    for (const auto& [wire_id, record] : records_) {
        if (record.active != 0 && record.item == code) return record.view;
    }
    return std::nullopt;
}

}  // namespace QELMP::CustomKeys
