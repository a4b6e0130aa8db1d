#pragma once
// The custom key items as the item lookups (protocol/data/ItemLookups.h) see them: one record per key
// that was ever active, by wire id, with the engine class path the client creates for it and
// the world template every key shares. Records are never removed (a stopped resource's keys
// only lose their active flag), so the views the lookups hand out stay valid for the run. The
// server keeps one process-wide registry; tests may build their own. Main thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/data/ItemLookups.h"

namespace QELMP::CustomKeys {

struct Entry;

inline constexpr std::size_t kMaxRegistryRecords = 256;
inline constexpr std::u32string_view kKeyClassPathPrefix = U"/Engine/Transient.QELMP_CK_Class_";
inline constexpr std::u32string_view kKeyTemplatePath =
    U"/Game/Items/Key/BP_ItKe_Cavalorn_01_World.BP_ItKe_Cavalorn_01_World_C";

// "/Engine/Transient.QELMP_CK_Class_" + the number of characters of the owner + "_" owner "_" id:
// the number keeps the path unambiguous, since '_' may occur in both names.
std::u32string key_class_path(std::string_view owner, std::string_view id);

class CustomKeyItemRegistry final : public Server::CustomItemLookup {
public:
    CustomKeyItemRegistry() = default;
    CustomKeyItemRegistry(const CustomKeyItemRegistry&) = delete;
    CustomKeyItemRegistry& operator=(const CustomKeyItemRegistry&) = delete;

    // The one registry of the server.
    static CustomKeyItemRegistry& process();

    // Enters an active entry. A known wire id is taken only with the same code and paths (and is
    // made active again); a new one only while fewer than 256 records exist and no record holds
    // its code or class path. An inactive entry, wire id 0, a code longer than 64 bytes or not
    // beginning with "ck:", or a class path without the prefix is refused.
    bool register_item(const Entry& entry);
    // Clears the active flag of the key's record, when there is one.
    void deactivate(std::uint32_t wire_id);

    std::size_t size() const { return records_.size(); }

    std::optional<Server::ItemRow> active_item_by_wire_id(std::uint32_t wire_id) const override;
    std::optional<Server::ItemRow> active_item_by_code(std::string_view code) const override;

private:
    struct Record {
        std::string item;
        std::u32string class_path;
        std::u32string template_path;
        std::uint8_t active = 0;
        Server::ItemRow view;  // views of the three texts above, with the wire id
    };

    std::map<std::uint32_t, Record> records_;
};

}  // namespace QELMP::CustomKeys
