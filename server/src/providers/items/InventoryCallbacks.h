#pragma once
// The scripts' inventory operations (count and give) and the item actions of the player action
// table: "spawn_item", "spawn_test_item" and "complete_world_item_drop". A change is first told
// to the client ("inventory_set" on the calling resource's player control channel) and stored
// only once that message was handed on. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/clientevents/ScriptValue.h"

namespace QELMP::Server {

class WorldItemTransactions;

class InventoryCallbacks {
public:
    // is_player_key_definition_ready (player, key): a custom key item may be given only then.
    InventoryCallbacks(WorldItemTransactions& items, std::function<bool(std::uint32_t, const std::string&)> key_ready,
                       std::function<std::uint64_t()> now_ms);

    std::optional<std::int64_t> get_player_item_count(std::uint32_t player, const std::string& code) const;
    bool give_player_item(const std::string& resource, std::uint32_t player, const std::string& code,
                          std::int32_t amount);
    // One of the three item actions; false for any other name.
    bool run_item_action(const std::string& resource, std::uint32_t player, const std::string& action,
                         const ScriptValueList& arguments);

private:
    bool spawn(std::uint32_t player, const ScriptValueList& arguments, bool test_item);

    WorldItemTransactions& items_;
    std::function<bool(std::uint32_t, const std::string&)> key_ready_;
    std::function<std::uint64_t()> now_ms_;
};

}  // namespace QELMP::Server
