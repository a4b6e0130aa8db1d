#pragma once
// Items moving between inventories and the world: pickups (type 50) complete at once; a drop
// (type 61) takes the items out of the inventory, creates a hidden drop and asks the resource
// that owns the item to commit it (the drop appears for everyone) or cancel it (the items go
// back). Inventory changes reach the client as "inventory_set" on the player control channel.
// Main thread only; events may run Lua handlers, so sessions are looked up again after them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/GameMode.h"
#include "protocol/clientevents/ScriptValue.h"
#include "protocol/items/PendingWorldItemDropTable.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/players/Appearance.h"
#include "protocol/players/PositionControl.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/items/WorldItemDropTable.h"

namespace QELMP::CustomKeys {
class Catalog;
}

namespace QELMP::Server {

class PacketHandlerTable;
class RangedReplication;

inline constexpr const char* kDefaultDropOwner = kGameModeResource;
inline constexpr std::uint32_t kWorldItemRequestsPerWindow = 12;
inline constexpr std::uint64_t kWorldItemWindowMs = 1000;
inline constexpr float kDropDistance = 70.0f;  // engine units in front of the player

struct WorldItemServices {
    PlayerSessionMap& sessions;
    WorldItemDropTable& drops;
    PendingWorldItemDropTable& pending;
    ArmorChangeServices armor;
    RangedReplication* ranged = nullptr;
    // ResourceManager::trigger_client_event (resource, player, event, arguments).
    std::function<bool(const std::string&, std::uint32_t, const std::string&, const ScriptValueList&)>
        send_client_event;
    std::function<bool(const std::string&, const std::string&, const ScriptValueList&)> trigger_resource_event;
    std::function<void(const std::string&, const ScriptValueList&)> trigger_server_event;
    std::function<std::vector<std::string>()> running_resources;  // in start order
    std::function<void(const std::string&, const std::string&, const ScriptValueList&)> queue_notification;
    // Who may hold and see custom key items, and the resources their drops go to; null: nobody
    // holds them.
    const CustomKeys::Catalog* custom_keys = nullptr;
};

// The inventory holds `count` of the item; at 0 or less the entry goes.
void store_inventory_count(PlayerSession& session, const std::string& code, std::int64_t count);

// A custom key item: a code longer than two bytes beginning with "ck:".
bool is_custom_key_code(const std::string& code);

// The point `kDropDistance` in front of the player's last snapshot along its facing, and that
// facing (the IEEE remainder of the snapshot yaw by 360, degrees).
struct FrontPlacement {
    double x = 0, y = 0, z = 0, yaw = 0;
};
FrontPlacement in_front_of_player(const PlayerSession& session);

// The count limit after a change: 65535 for arrows and bolts, 100000 for everything else.
std::int64_t inventory_limit(const std::string& code);

class WorldItemTransactions {
public:
    explicit WorldItemTransactions(WorldItemServices services) : s_(std::move(services)) {}

    void install(PacketHandlerTable& receive_path);
    void handle_pickup(PlayerSession& session, const Net::WorldItemPickupPacket& packet, std::uint64_t now_ms);
    void handle_drop_request(PlayerSession& session, const Net::WorldItemDropRequestPacket& packet,
                             std::uint64_t now_ms);
    bool run_world_item_drop(std::uint32_t player, std::uint64_t drop_id, bool commit);
    // Cancels every open transaction offered to a stopping resource: nothing else may complete it.
    void cancel_resource_transactions(const std::string& resource);

    void broadcast(const Net::WorldItemDropPacket& image);
    // The live drops without an open transaction, for a newly admitted player.
    std::vector<std::uint64_t> live_drop_ids() const;
    // Ranged ammunition follows arrow and bolt counts.
    void follow_ammo(const PlayerSession& session, const std::string& code, std::int64_t count);
    void send_inventory_set(const std::string& resource, std::uint32_t player, const std::string& code,
                            std::int64_t count);

    const WorldItemServices& services() const { return s_; }
    WorldItemServices& services() { return s_; }

private:
    void give_back(const PendingDropTransaction& transaction);
    // ("set_equipment", "weapon", code) on the core channel; the equipped weapon follows.
    void send_weapon(PlayerSession& session, const std::string& code);

    WorldItemServices s_;
};

// A drop of an active custom key item is seen only by players whose client knows the key
// (CustomKeys::player_has_custom_key); without a catalog by nobody. Every other drop by everyone.
bool may_see_drop(const CustomKeys::Catalog* keys, const PlayerSession& session, const Net::WorldItemDropPacket& image);

// Sends one copy of a drop image, reliable on channel 1.
void send_world_item_drop(ENetPeer* peer, const Net::WorldItemDropPacket& image);

}  // namespace QELMP::Server
