#pragma once
// The server's side of the custom keys: the host callbacks behind the scripts' key registration,
// readiness check and a stopped resource's cleanup; the senders of the key documents; the
// clients' definition acknowledgements; and the main loop's delivery pass. It works on the
// catalog and the process-wide item registry and reaches the clients only through the
// resource manager's client events. Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/items/PendingWorldItemDropTable.h"

namespace QELMP::CustomKeys {
class Catalog;
struct Entry;
class CustomKeyItemRegistry;
}  // namespace QELMP::CustomKeys

namespace QELMP::Server {

class ClientEventChannels;
class PlayerSessionMap;
struct PlayerSession;
class WorldItemDropTable;

// Client feature levels up to this one know no custom keys.
inline constexpr std::uint32_t kLastLevelWithoutCustomKeyDefinitions = 11;

struct CustomKeyWiring {
    PlayerSessionMap& sessions;
    CustomKeys::Catalog& catalog;
    CustomKeys::CustomKeyItemRegistry& registry;
    const WorldItemDropTable& drops;
    const PendingWorldItemDropTable& pending_drops;
    // ResourceManager::trigger_client_event (resource, player, event, arguments) -> handed on.
    std::function<bool(const std::string&, std::uint32_t, const std::string&, const ScriptValueList&)>
        trigger_client_event;
    std::function<void(const std::string&, const ScriptValueList&)> trigger_server_event;
};

class CustomKeyCallbacks {
public:
    explicit CustomKeyCallbacks(CustomKeyWiring wiring);

    // register_key_definition_callback: refused while a joined client of feature level 11 or
    // less is connected, else the all-or-nothing registration.
    bool register_key_definition(const std::string& resource, const std::string& key_name,
                                 const nlohmann::json& document, std::string& item, std::string& reason);
    bool is_player_key_definition_ready(std::uint32_t player, std::string_view item) const;
    // deactivate_resource_custom_keys_callback; throws when the revision is final.
    void deactivate_resource_custom_keys(const std::string& resource);

    bool send_key_definitions_to_player(std::uint32_t player, const CustomKeys::Entry& entry, std::uint64_t epoch);
    bool send_door_keyring_to_player(std::uint32_t player, const std::string& document);
    // The player's count of the item while its session is joined and not leaving, else 0. The
    // last session found is kept until forget_counted_session, so one player's keys cost one
    // walk of the sessions.
    std::int64_t count_player_key_items(std::uint32_t player, const std::string& item);

    // "qel:customKeys:ready:v1": an accepted acknowledgement tells the client its count of the
    // key, queues the key's live drops for the player's bootstrap and raises
    // "onPlayerKeyDefinitionReady"; a refusal is silent.
    void handle_definition_ack(PlayerSession& session, const std::string& text, std::uint64_t now_ms);

    // The main loop's custom key delivery: the definition pump, then the keyring round robin.
    void run_delivery_pass(std::uint64_t now_ms);

    const CustomKeys::Catalog& catalog() const { return w_.catalog; }
    const CustomKeys::CustomKeyItemRegistry& registry() const { return w_.registry; }

private:
    std::vector<std::uint64_t> live_drops_of(std::uint32_t wire_id) const;

    CustomKeyWiring w_;
    std::uint32_t counted_player_ = 0;
    PlayerSession* counted_session_ = nullptr;
};

// Installs the process-wide key items into the item lookups and the acknowledgement receiver
// into the client event channels.
void install_custom_keys(CustomKeyCallbacks& keys, ClientEventChannels& channels);

}  // namespace QELMP::Server
