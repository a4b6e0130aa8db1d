#pragma once
// The custom key, world door and item type stats functions' part of the script host. ScriptHost is the union of the
// families' parts; its conventions (ScriptHost.h) hold here too.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "protocol/items/ItemStatChange.h"
#include "protocol/items/ItemStatsResult.h"

namespace QELMP::CustomKeys {
class Catalog;
}

namespace QELMP::Server {

class ItemTypeRegistry;

class ItemScriptHost {
public:
    virtual ~ItemScriptHost() = default;

    // Custom keys and world doors.
    // Null until the entry point hands the catalog over.
    virtual const CustomKeys::Catalog* custom_key_catalog() = 0;
    virtual bool register_key_definition(const std::string& resource, const std::string& key_name,
                                         const nlohmann::json& definition, std::string& out_id,
                                         std::string& out_error) = 0;
    virtual bool is_player_key_definition_ready(std::uint32_t player, std::string_view key_id) = 0;
    virtual std::string apply_world_door_key_operation(const std::string& resource, const std::string& door_id,
                                                       const std::string& operation, const std::string& key) = 0;
    virtual std::string set_world_doors(const std::string& resource, const std::string& door_list,
                                        bool validate_only) = 0;
    virtual nlohmann::json get_world_door(const std::string& resource, const std::string& door_id,
                                          std::uint32_t player) = 0;

    // Item type stats.
    virtual const ItemTypeRegistry& item_stats_registry() = 0;
    virtual ItemStats::Result apply_item_stats(const std::string& resource, std::span<const ItemStatChange> changes,
                                               std::optional<std::uint64_t> expected_revision) = 0;
};

}  // namespace QELMP::Server
