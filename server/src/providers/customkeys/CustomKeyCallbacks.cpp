/*
 * Brings custom key definitions and keyrings to the players and handles their acknowledgements.
 * run_delivery_pass sends pending definitions first and keyrings second; once a client
 * acknowledges a definition, handle_definition_ack sends its item count, queues the live drops and
 * tells the server's scripts. The catalog, registry, sessions and drop tables are shared by
 * reference through the wiring, so they must outlive this object.
 */
#include "providers/customkeys/CustomKeyCallbacks.h"

#include <nlohmann/json.hpp>

#include "protocol/clientevents/ClientEventChannels.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/sessions/PlayerPredicates.h"
#include "protocol/sessions/PlayerSession.h"
#include "providers/customkeys/CustomKeyDefinition.h"
#include "providers/customkeys/CustomKeyDelivery.h"
#include "providers/customkeys/CustomKeyItemRegistry.h"
#include "world/items/WorldItemDropTable.h"

namespace QELMP::Server {

namespace {

// The client events sent from here go out under this resource name.
constexpr const char* kCoreResource = "core";
constexpr const char* kDefinitionEvent = "qel:customKeys:definition:v1";
constexpr const char* kKeyringEvent = "qel:doors:keyring:v1";
constexpr const char* kPlayerControlChannel = "qel:playerControl:v1";
constexpr const char* kReadyEvent = "onPlayerKeyDefinitionReady";

}  // namespace

// Moving the wiring transfers its two event functions; its references go on naming the same shared
// objects.
CustomKeyCallbacks::CustomKeyCallbacks(CustomKeyWiring wiring) : w_(std::move(wiring)) {}

bool CustomKeyCallbacks::register_key_definition(const std::string& resource, const std::string& key_name,
                                                 const nlohmann::json& document, std::string& item,
                                                 std::string& reason) {
    // One joined client at level 11 blocks the registration for everybody, while one at level 12
    // does not. Sessions that have not joined are passed over whatever their level.
    for (const PlayerSession& session : w_.sessions) {
        if (session.joined && session.client_feature_level <= kLastLevelWithoutCustomKeyDefinitions) {
            // Cleared so that the caller cannot take an old item name for the result of a refused
            // registration.
            item.clear();
            reason = "connected-player-needs-custom-key-client-update";
            return false;
        }
    }
    return CustomKeys::apply_key_definition(w_.catalog, w_.registry, resource, key_name, document, item, reason);
}

bool CustomKeyCallbacks::is_player_key_definition_ready(std::uint32_t player, std::string_view item) const {
    return CustomKeys::player_has_custom_key(w_.catalog, player, item);
}

void CustomKeyCallbacks::deactivate_resource_custom_keys(const std::string& resource) {
    CustomKeys::deactivate_resource_custom_keys(w_.catalog, w_.registry, resource);
}

bool CustomKeyCallbacks::send_key_definitions_to_player(std::uint32_t player, const CustomKeys::Entry& entry,
                                                        std::uint64_t epoch) {
    // Without a client event function this returns false before the document is built, so the
    // delivery learns that nothing was sent.
    return w_.trigger_client_event &&
           w_.trigger_client_event(kCoreResource, player, kDefinitionEvent,
                                   {ScriptValue::from_string(CustomKeys::build_key_definition_document(entry, epoch))});
}

bool CustomKeyCallbacks::send_door_keyring_to_player(std::uint32_t player, const std::string& document) {
    return w_.trigger_client_event &&
           w_.trigger_client_event(kCoreResource, player, kKeyringEvent, {ScriptValue::from_string(document)});
}

std::int64_t CustomKeyCallbacks::count_player_key_items(std::uint32_t player, const std::string& item) {
    // Three keys of player 7 in a row cost one lookup, but the order 7, 8, 7 costs three, since
    // only the last player is kept. A player without a session leaves a null pointer and is looked
    // up again each time.
    if (counted_session_ == nullptr || counted_player_ != player) {
        counted_player_ = player;
        counted_session_ = w_.sessions.find_by_player_id(player);
    }
    return held_item_count(counted_session_, item);
}

std::vector<std::uint64_t> CustomKeyCallbacks::live_drops_of(std::uint32_t wire_id) const {
    std::vector<std::uint64_t> ids;
    for (const Net::WorldItemDropPacket& image : w_.drops.snapshot()) {
        const std::uint64_t id = image.get(Net::WorldItemDropPacket::drop_id);
        // A drop still listed in pending_drops is left out even if its item matches and it is
        // live.
        if (image.get(Net::WorldItemDropPacket::item_id) == wire_id && drop_is_live(image) &&
            w_.pending_drops.count(id) == 0) {
            ids.push_back(id);
        }
    }
    return ids;
}

void CustomKeyCallbacks::handle_definition_ack(PlayerSession& session, const std::string& text, std::uint64_t now_ms) {
    const std::uint32_t player = session.player_id;
    std::string item;
    // The catalog checks the acknowledgement and fills in item, on which everything below depends.
    if (!w_.catalog.accept_definition_ack(player, text, now_ms, item)) return;
    const CustomKeys::Entry* entry = CustomKeys::find_entry(w_.catalog, item, false);
    // An accepted item without an entry ends here: no count, no drops and no event.
    if (entry == nullptr) return;
    // A key the player does not hold is sent as 0, not skipped, so the client gets a definite
    // count.
    const auto held = session.inventory.find(item);
    const std::int64_t count = held == session.inventory.end() ? 0 : held->second;
    // Copied now, so that the entry pointer is not needed once the client event has been
    // triggered.
    const std::uint32_t wire_id = entry->wire_id;
    if (w_.trigger_client_event) {
        w_.trigger_client_event(kCoreResource, player, kPlayerControlChannel,
                                {ScriptValue::from_string("inventory_set"), ScriptValue::from_string(item),
                                 ScriptValue::from_integer(count)});
    }
    // The client event may not touch the sessions, but look the player up again all the same.
    if (PlayerSession* again = w_.sessions.find_by_player_id(player)) {
        // The ids are added behind those already waiting for this player. note_bootstrap is called
        // even if no drop was found.
        for (const std::uint64_t id : live_drops_of(wire_id)) again->bootstrap.drop_ids.push_back(id);
        w_.sessions.note_bootstrap();
    }
    // Raised last, after the count was sent and the drops queued. It uses the player id copied at
    // the top, so it still runs if the session was not found again.
    if (w_.trigger_server_event) {
        w_.trigger_server_event(kReadyEvent, {ScriptValue::from_integer(player), ScriptValue::from_string(item)});
    }
}

void CustomKeyCallbacks::run_delivery_pass(std::uint64_t now_ms) {
    CustomKeys::deliver_pending_key_definitions(w_.catalog, [this](std::uint32_t player, const CustomKeys::Entry& entry,
                                                                   std::uint64_t epoch) {
        return send_key_definitions_to_player(player, entry, epoch);
    });
    // A pointer kept from an earlier count could belong to a session that has since ended, and the
    // same player id would reuse it. Clearing it forces a new lookup.
    counted_session_ = nullptr;
    CustomKeys::send_custom_key_lists(
        w_.catalog, now_ms,
        [this](std::uint32_t player, const std::string& item) { return count_player_key_items(player, item); },
        [this](std::uint32_t player, const std::string& document) {
            return send_door_keyring_to_player(player, document);
        });
    // Cleared again so that no session pointer is kept between passes, while sessions may come and
    // go.
    counted_session_ = nullptr;
}

void install_custom_keys(CustomKeyCallbacks& keys, ClientEventChannels& channels) {
    // The item lookup is process-wide and receives a pointer, so the registry must outlive its
    // use.
    set_custom_item_lookup(&keys.registry());
    // The receiver refers to keys itself, so that object must live as long as the channels can
    // deliver an acknowledgement.
    channels.receivers().custom_key_ack = [&keys](PlayerSession& session, const std::string& text,
                                                  std::uint64_t now_ms) {
        keys.handle_definition_ack(session, text, now_ms);
    };
}

}  // namespace QELMP::Server
