#pragma once
// The two host callbacks behind the item stats change of the scripts: the readiness check (no
// joined client too old for item stats) and the broadcast of a committed change to the clients,
// the NPCs and the players who wear a changed item. Main thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/items/ItemStatsResult.h"

namespace QELMP::Server {

struct ArmorChangeServices;
struct NpcAudience;
class NpcSystem;
class PlayerSessionMap;
class ResourceManager;

inline constexpr std::uint32_t kLastClientLevelWithoutItemStats = 8;

struct ItemStatsCallbackWiring {
    PlayerSessionMap& sessions;
    ResourceManager& resources;
    NpcSystem* npcs = nullptr;                  // may be absent
    const NpcAudience* npc_audience = nullptr;  // the NPCs' viewers; absent with `npcs`
    // The item-stat profile flag that admission reads; set once a trinket profile changes.
    bool& item_stat_profiles;
    std::function<std::uint64_t()> now_ms;
};

class ItemStatsCallbacks {
public:
    explicit ItemStatsCallbacks(ItemStatsCallbackWiring wiring) : wiring_(std::move(wiring)) {}

    // Empty when item type stats may change now, else "connected-client-does-not-support-item-stats".
    std::string item_stats_blocker_callback() const;
    // Throws std::runtime_error "item-stats-broadcast-pending" when a document could not be
    // handed to the client event sink, after every other step has run.
    void broadcast_item_stats_callback(const ItemStats::Result& result);

private:
    void resend_npcs(const ItemStats::Result& result);
    bool send_documents(const ItemStats::Result& result);
    void update_wearers(const ItemStats::Result& result, bool any_trinket);
    ArmorChangeServices trinket_services() const;

    ItemStatsCallbackWiring wiring_;
};

}  // namespace QELMP::Server
