/*
 * Counts, gives and takes inventory items for scripts, and spawns or settles item drops in the
 * world. Giving works out the new total, tells the client, stores it and then brings equipment and
 * ammunition into line. Spawning turns script arguments into a placement in engine units, enters
 * the drop in the drop table, broadcasts it and raises a server event. Sessions, drops and send
 * hooks are all reached through the services of the shared item transactions.
 */
#include "providers/items/InventoryCallbacks.h"

#include <cmath>
#include <limits>
#include <utility>

#include "protocol/data/ItemLookups.h"
#include "protocol/items/WorldItemTransactions.h"
#include "protocol/packets/records/ItemRecords.h"
#include "providers/players/PlayerActionArguments.h"

namespace QELMP::Server {

namespace {

constexpr std::int32_t kMaxGiveAmount = 1000;
constexpr std::size_t kMaxSpawnCodeBytes = 64;
constexpr double kMaxScriptCoordinate = 1000000.0;    // script units
// The script limit times the scale, 1000000 * 100, so a coordinate at the script limit still
// passes the engine check.
constexpr double kMaxEngineCoordinate = 100000000.0;  // engine units
constexpr double kMaxHeightOffset = 100.0;            // script units
constexpr double kScriptToEngine = 100.0;
constexpr const char* kTestItemCode = "apple";

struct Placement {
    double x = 0, y = 0, z = 0, yaw = 0;
    std::uint8_t flag = 0;
};

bool within(double value, double limit) { return std::isfinite(value) && std::fabs(value) <= limit; }

// 70 units in front of the player along its facing, the offset in script units above it.
std::optional<Placement> in_front_of(const PlayerSession& session, double offset, std::uint8_t flag) {
    // Without a snapshot there is no position to place the item by; the empty result makes `spawn`
    // refuse.
    if (!session.has_snapshot) return std::nullopt;
    const FrontPlacement front = in_front_of_player(session);
    return Placement{front.x, front.y, front.z + offset * kScriptToEngine, front.yaw, flag};
}

std::optional<double> height_offset(const ScriptValueList& arguments, std::size_t index) {
    const auto offset = read_number_argument(arguments, index);
    if (!offset || std::fabs(*offset) > kMaxHeightOffset) return std::nullopt;
    return offset;
}

}  // namespace

InventoryCallbacks::InventoryCallbacks(WorldItemTransactions& items,
                                       std::function<bool(std::uint32_t, const std::string&)> key_ready,
                                       std::function<std::uint64_t()> now_ms)
    : items_(items), key_ready_(std::move(key_ready)), now_ms_(std::move(now_ms)) {}

std::optional<std::int64_t> InventoryCallbacks::get_player_item_count(std::uint32_t player,
                                                                      const std::string& code) const {
    const PlayerSession* session = items_.services().sessions.find_by_player_id(player);
    if (session == nullptr) return std::nullopt;
    // An item the player does not hold counts as 0, while an unknown player gives no value.
    const auto found = session->inventory.find(code);
    return found == session->inventory.end() ? 0 : found->second;
}

bool InventoryCallbacks::give_player_item(const std::string& resource, std::uint32_t player, const std::string& code,
                                          std::int32_t amount) {
    WorldItemServices& s = items_.services();
    PlayerSession* session = s.sessions.find_by_player_id(player);
    if (session == nullptr) return false;
    // Negative amounts take items away; a single call moves at most 1000 either way.
    if (amount == 0 || amount > kMaxGiveAmount || amount < -kMaxGiveAmount) return false;
    if (resolve_inventory_class_name(code).empty()) return false;
    if (is_custom_key_code(code) && !(key_ready_ && key_ready_(player, code))) return false;
    const auto held = session->inventory.find(code);
    // Added in 64 bits so the sum cannot overflow. A result outside the range is refused, not
    // clamped: holding 3, an amount of -5 gives -2 and nothing changes.
    const std::int64_t next = std::int64_t{held == session->inventory.end() ? 0 : held->second} + amount;
    if (next < 0 || next > inventory_limit(code)) return false;
    const ScriptValueList message{ScriptValue::from_string("inventory_set"), ScriptValue::from_string(code),
                                  ScriptValue::from_integer(next)};
    // The message carries the new total and not the difference: holding 3 and given 2, the client
    // is told 5.
    if (!s.send_client_event || !s.send_client_event(resource, player, kPlayerControlEvent, message)) return false;
    // The send runs code outside this class, so the earlier pointer is not trusted to have
    // survived it and the session is looked up again.
    session = s.sessions.find_by_player_id(player);
    if (session == nullptr) return false;
    store_inventory_count(*session, code, next);
    revalidate_upgrade_slots(s.armor, *session);
    // An item whose count reaches 0 cannot stay equipped. The weapon is cleared here and the
    // client told, while armor goes through the armor change routine. The result of this second
    // send is ignored, as the new count is already stored.
    if (next == 0 && session->weapon_key == code) {
        session->weapon_key.clear();
        s.send_client_event(resource, player, kPlayerControlEvent,
                            {ScriptValue::from_string("set_equipment"), ScriptValue::from_string("weapon"),
                             ScriptValue::from_string("")});
    } else if (next == 0 && session->armor_code == code) {
        apply_armor_change(s.armor, *session, "", 0, 0);
    }
    // Looked up once more after the equipment changes. If the player is gone by now, only the
    // ammunition step is skipped and the call still succeeds.
    if (PlayerSession* again = s.sessions.find_by_player_id(player)) items_.follow_ammo(*again, code, next);
    return true;
}

bool InventoryCallbacks::run_item_action(const std::string& resource, std::uint32_t player, const std::string& action,
                                         const ScriptValueList& arguments) {
    if (action == "spawn_item") return spawn(player, arguments, false);
    if (action == "spawn_test_item") return spawn(player, arguments, true);
    if (action != "complete_world_item_drop" || arguments.size() != 2) return false;
    const auto id = read_integer_argument(arguments, 0);
    const auto accept = read_boolean_argument(arguments, 1);
    // Ids start at 1; refusing lower ones keeps the casts below from turning a negative number
    // into a huge id.
    if (!id || *id < 1 || !accept) return false;
    // A drop may be settled only for the player it belongs to and by the resource recorded as its
    // owner. A drop without an owner is refused here.
    const auto open = items_.services().pending.find(static_cast<std::uint64_t>(*id));
    if (open == items_.services().pending.end() || player == 0 || open->second.player_id != player ||
        open->second.owner.empty() || open->second.owner != resource) {
        return false;
    }
    return items_.run_world_item_drop(player, static_cast<std::uint64_t>(*id), *accept);
}

// Each branch fills `row` and `placement` as far as its arguments allow, and one check after them
// refuses the spawn if either is still empty.
bool InventoryCallbacks::spawn(std::uint32_t player, const ScriptValueList& arguments, bool test_item) {
    WorldItemServices& s = items_.services();
    std::optional<ItemRow> row;
    std::optional<Placement> placement;
    const PlayerSession* session = s.sessions.find_by_player_id(player);
    if (test_item) {
        if (arguments.size() > 1 || session == nullptr) return false;
        row = find_item_by_code(kTestItemCode);
        if (arguments.empty()) {
            // Flag 1 goes with the default height. Any given offset, even 0, sets the flag to 0.
            placement = in_front_of(*session, 0.0, 1);
        } else if (const auto offset = height_offset(arguments, 0)) {
            placement = in_front_of(*session, *offset, 0);
        }
    } else {
        const std::size_t n = arguments.size();
        // Three forms are accepted: the code alone, the code with a height offset, or the code
        // with x, y, z, yaw and flag.
        if (n != 1 && n != 2 && n != 6) return false;
        const auto code = read_string_argument(arguments, 0);
        if (!code || code->size() > kMaxSpawnCodeBytes) return false;
        row = find_item_by_code(*code);
        if (n == 6) {
            // Full coordinates need no player position, so player 0 may use them; any other number
            // must belong to a session. The shorter forms need a session in every case.
            if (player != 0 && session == nullptr) return false;
            const auto x = read_number_argument(arguments, 1);
            const auto y = read_number_argument(arguments, 2);
            const auto z = read_number_argument(arguments, 3);
            const auto yaw = read_number_argument(arguments, 4);
            const auto flag = read_boolean_argument(arguments, 5);
            if (!x || !y || !z || !yaw || !flag) return false;
            if (!within(*x, kMaxScriptCoordinate) || !within(*y, kMaxScriptCoordinate) ||
                !within(*z, kMaxScriptCoordinate)) {
                return false;
            }
            // Scales to engine units, so 12.5 becomes 1250, and folds the yaw into -180 to 180, so
            // 270 becomes -90. An infinite yaw turns into NaN here and is refused below.
            placement = Placement{*x * kScriptToEngine, *y * kScriptToEngine, *z * kScriptToEngine,
                                  std::remainder(*yaw, 360.0), static_cast<std::uint8_t>(*flag ? 1 : 0)};
        } else if (session != nullptr) {
            if (n == 1) {
                placement = in_front_of(*session, 0.0, 1);
            } else if (const auto offset = height_offset(arguments, 1)) {
                placement = in_front_of(*session, *offset, 0);
            }
        }
    }
    if (!row || !placement) return false;
    // Placements in front of a player have not been range checked until now. This also stops a NaN
    // height offset, which the comparison in `height_offset` lets through.
    if (!within(placement->x, kMaxEngineCoordinate) || !within(placement->y, kMaxEngineCoordinate) ||
        !within(placement->z, kMaxEngineCoordinate) || !std::isfinite(placement->yaw)) {
        return false;
    }
    const auto image =
        s.drops.spawn(WorldItemSpawnRequest{row->wire_id, 1, player, static_cast<float>(placement->x),
                                            static_cast<float>(placement->y), static_cast<float>(placement->z),
                                            static_cast<float>(placement->yaw), placement->flag},
                      now_ms_());
    // If the drop table gives no image, nothing is broadcast and no event is raised.
    if (!image) return false;
    items_.broadcast(*image);
    if (s.trigger_server_event) {
        // Raised after the broadcast, with the id and position read from the drop's own image and
        // not from the script's arguments.
        s.trigger_server_event(
            "onWorldItemSpawn",
            {ScriptValue::from_integer(static_cast<std::int64_t>(image->get(Net::WorldItemDropPacket::drop_id))),
             ScriptValue::from_string(std::string(row->code)), ScriptValue::from_integer(1),
             ScriptValue::from_double(image->get(Net::WorldItemDropPacket::position_x)),
             ScriptValue::from_double(image->get(Net::WorldItemDropPacket::position_y)),
             ScriptValue::from_double(image->get(Net::WorldItemDropPacket::position_z)),
             ScriptValue::from_integer(player)});
    }
    return true;
}

}  // namespace QELMP::Server
