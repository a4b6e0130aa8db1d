#pragma once
// Eating, drinking and smoking under script authority. A type 29 request is checked against the
// item's definition, the inventory, the player's state and the running animation; the item is
// taken and the resource "velmar_rp" is asked to commit, then to finalize. Its answers are queued
// and carried out by the per-pass settlement, which applies the effects as progression values and
// answers the client with type 30. Repeated requests get their stored answer. Main thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/foundation/GameMode.h"
#include "protocol/clientevents/ScriptValue.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Consumables {
struct ConsumableRow;
}

namespace QELMP::Server {

class PacketHandlerTable;

// The one resource whose answers count.
inline constexpr const char* kConsumableAuthority = Server::kGameModeResource;
inline constexpr std::size_t kConsumableDecisionLimit = 1024;

// Result codes of type 30.
enum class ConsumableCode : std::uint8_t {
    Ok = 0,
    OtherPlayer = 1,
    BadSequence = 2,
    NotFinite = 3,
    NoDefinition = 4,
    NoItem = 5,
    TooMany = 6,
    NotAlive = 10,
    Frozen = 11,
    Waiting = 12,
    NotUsable = 13,
    WrongCategory = 14,
    Cancelled = 15,
    TimedOut = 16,
};

// One queued answer or step of a use: the scripts' commit and finalize answers and the server's
// own cancellations and finalize retries.
struct ConsumableDecision {
    std::string resource;  // "velmar_rp", or "server" for the server's own entries
    std::string item_code;
    std::uint32_t player = 0;
    std::uint32_t request_id = 0;
    std::uint32_t finalize_id = 0;  // 0 for a commit; the recording number it finalizes
    bool finalize = false;
    bool accepted = false;
    std::uint64_t due_ms = 0;
    std::uint8_t attempts = 0;
};

struct ConsumableServices {
    PlayerSessionMap& sessions;
    // True when some handler ran to its end (ResourceManager::trigger_server_event).
    std::function<bool(const std::string& event, const ScriptValueList&)> trigger_server_event;
    // The "inventory_set" control event of the item's count.
    std::function<void(std::uint32_t player, const std::string& code, std::int64_t count)> send_inventory_set;
    // The server-wide count of progression value changes.
    std::uint32_t& progression_counter;
    // The player's pose, health and mana to the magic replication; unset does nothing.
    std::function<void(PlayerSession&)> update_magic_position = {};
    // The changed interaction to the viewers; unset sends nothing.
    std::function<void(PlayerSession&, const Net::InteractionStatePacket&)> send_interaction_state = {};
    std::uint64_t process_id = 0;
    std::uint64_t server_start_ms = 0;
};

// The ten values a use leaves: health, max health, mana, max mana, strength, dexterity, alcohol,
// swampweed, then the health and mana changes.
using ConsumableValues = std::array<float, 10>;

ConsumableValues compute_consumable_limits(const PlayerSession& session, const Consumables::ConsumableRow& definition);
// The eating, drinking or smoking animation of the kept interaction image has run its built-in
// time (plus 250 ms) by `now`.
bool consumable_animation_elapsed(const PlayerSession& session, std::uint64_t now);

class ConsumableUses {
public:
    explicit ConsumableUses(ConsumableServices services);
    ~ConsumableUses();

    // The type 29 handler.
    void install(PacketHandlerTable& path);
    void handle_consumable_request(PlayerSession& session, const Net::ConsumableRequestPacket& packet,
                                   std::uint64_t now);

    // The scripts' answers; false queues nothing.
    bool complete_use(const std::string& resource, std::uint32_t player, std::uint32_t request,
                      const std::string& item_code, bool accepted);
    bool complete_finalize(const std::string& resource, std::uint32_t player, std::uint32_t request,
                           std::uint32_t finalize_id, const std::string& item_code, bool accepted);

    // Every main-loop pass, after the resource tick: the queued entries that are due.
    void settle_consumables(std::uint64_t now);
    // The per-session passes: a use undecided for 10000 ms is answered 16; effects over time.
    void expire_consumable_use(PlayerSession& session, std::uint64_t now);
    void run_consumable_effect_ticks(PlayerSession& session, std::uint64_t now, std::size_t max_effects);
    // The player quits with a use pending: finalized when committed, else reported detached.
    void release_on_quit(PlayerSession& session);

    std::size_t queued() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
