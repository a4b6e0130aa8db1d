/*
 * Builds the equipment, world item and consumable services from the shared server parts, stores
 * each one back in those parts and then registers its packet handlers; trinkets get only a report
 * receiver. The services reach other parts through lambdas that capture the parts by reference and
 * look the target up at each call, so a target may be created after the install but must exist
 * before the first call. What is read outside a lambda, such as the event senders and raw
 * pointers, is taken once during the install and must be ready by then.
 */
#include "providers/items/ItemsInstall.h"

#include <unistd.h>

#include "core/foundation/SteadyClock.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "protocol/combat/MagicPosition.h"
#include "protocol/combat/RangedCombat.h"
#include "protocol/items/ConsumableUse.h"
#include "protocol/items/EquipmentControl.h"
#include "protocol/items/Trinkets.h"
#include "protocol/items/WorldItemTransactions.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/MagicRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/Appearance.h"
#include "protocol/players/InteractionState.h"
#include "providers/host/ServerParts.h"
#include "resources/ResourceManager.h"
#include "world/magic/MagicReplication.h"

namespace QELMP::Server {

namespace {

// The armor and trinket commits of the running server: the new figures go to the magic system,
// the trinket state out over the resources' client event path.
ArmorChangeServices armor_services(ServerParts& parts) {
    // The magic part is looked up at each update, while the client event sender is fetched once,
    // when this struct is built. The lambda holds a reference, so the parts must outlive every
    // service that receives the struct.
    return ArmorChangeServices{
        .players = parts.sessions,
        .clock = steady_now_ms,
        .update_magic = [&parts](PlayerSession& session) { update_magic_position(*parts.magic, session); },
        .trigger_client_event = parts.events.client_event(),
    };
}

}  // namespace

void install_equipment_control(ServerParts& parts, PacketHandlerTable& packets) {
    parts.equipment = std::make_unique<EquipmentControl>(EquipmentServices{
        .sessions = parts.sessions,
        .ranged_weapon_input =
            [&parts](std::uint32_t player, const Net::EquipmentStatePacket& packet, std::uint64_t now) {
                parts.ranged_combat->handle_weapon_input(player, packet, now);
            },
        .ranged_weapon_mode =
            [&parts](std::uint32_t player, std::uint8_t kind, std::uint32_t weapon, std::uint64_t now) {
                parts.ranged_combat->handle_weapon_mode(player, kind, weapon, now);
            },
        .magic_pose = [&parts](std::uint32_t player) -> std::optional<MagicPoseView> {
            // A player without spell equip state gives nullopt, which stays distinct from a pose
            // whose spell id or flags are zero.
            const std::optional<Net::SpellEquipPacket> equip = parts.magic->find_spell_equip_state(player);
            if (!equip) return std::nullopt;
            return MagicPoseView{equip->get(Net::SpellEquipPacket::time_ms), equip->get(Net::SpellEquipPacket::flags),
                                 equip->get(Net::SpellEquipPacket::spell_id)};
        },
        .take_magic_pose_changes =
            [&parts](std::vector<std::uint32_t>& out) { return parts.magic->take_changed_spell_equips(out); },
        .trigger_resource_event = parts.events.resource_event(),
        .trigger_server_event = parts.events.server_event(),
    });
    parts.equipment->install(packets);
    // Set after the equipment exists, so a report cannot meet an empty pointer. The receiver
    // captures the parts and not the object, and so follows the pointer if it is ever replaced.
    parts.client_event_channels->receivers().weapon_report = [&parts](const BuiltinClientEvent& report) {
        parts.equipment->handle_weapon_report(report.session, report.event, report.now_ms);
    };
}

void install_world_items(ServerParts& parts, PacketHandlerTable& packets) {
    // The ranged and custom key pointers are read now: one that is null at this moment stays null
    // for the service, so both parts have to be created earlier.
    parts.world_items = std::make_unique<WorldItemTransactions>(WorldItemServices{
        .sessions = parts.sessions,
        .drops = parts.world_item_drops,
        .pending = parts.pending_drops,
        .armor = armor_services(parts),
        .ranged = parts.ranged.get(),
        .send_client_event = parts.events.client_event(),
        .trigger_resource_event = parts.events.resource_event(),
        .trigger_server_event = parts.events.server_event(),
        .running_resources =
            [&parts] {
                // The names are copied afresh at each call, so the list shows what runs at that
                // moment and does not depend on the manifests afterwards.
                std::vector<std::string> names;
                for (const ResourceManifest& manifest : parts.resources->running_resource_manifests()) {
                    names.push_back(manifest.name);
                }
                return names;
            },
        .queue_notification = parts.events.native_notification(),
        .custom_keys = parts.custom_keys.get(),
    });
    parts.world_items->install(packets);
    // Admission asks for the live drops through this hook. The admission services are dereferenced
    // right here and must exist, while the world items are read at call time.
    parts.admission_services->live_drop_ids = [&parts] { return parts.world_items->live_drop_ids(); };
}

void install_consumables(ServerParts& parts, PacketHandlerTable& packets) {
    // The process id and the start time are fixed at this point, so run_start_ms must be set
    // before the install. The inventory lambda needs the world items only once a use changes an
    // inventory.
    parts.consumables = std::make_unique<ConsumableUses>(ConsumableServices{
        .sessions = parts.sessions,
        .trigger_server_event = parts.events.server_event(),
        .send_inventory_set =
            [&parts](std::uint32_t player, const std::string& code, std::int64_t count) {
                parts.world_items->send_inventory_set("core", player, code, count);
            },
        .progression_counter = parts.progression_values,
        .update_magic_position = [&parts](PlayerSession& session) { update_magic_position(*parts.magic, session); },
        .send_interaction_state =
            [&parts](PlayerSession& session, const Net::InteractionStatePacket& packet) {
                send_interaction_state(parts.sessions, session, packet);
            },
        .process_id = static_cast<std::uint64_t>(getpid()),
        .server_start_ms = parts.run_start_ms,
    });
    parts.consumables->install(packets);
}

void install_trinkets(ServerParts& parts) {
    // The trinkets get their own set of armor services, separate from the one in the world items;
    // both work on the same sessions and the same magic part.
    install_trinket_reports(parts.client_event_channels->receivers(), armor_services(parts));
}

}  // namespace QELMP::Server
