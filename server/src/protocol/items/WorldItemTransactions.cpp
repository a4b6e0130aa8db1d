/*
 * Moves items between player inventories and the world. A pickup claims a drop and adds it to the
 * inventory in one step. A drop request takes two: it spawns the drop, opens a pending
 * transaction, takes the items away and offers the transaction to an owner resource, and
 * run_world_item_drop later commits it or withdraws the drop and gives the items back. While a
 * transaction is pending its drop is not announced, listed or open to pickup. Events and client
 * calls run in the middle of these steps, so state is written before they are made and sessions
 * are looked up again afterwards.
 */
#include "protocol/items/WorldItemTransactions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "core/foundation/PickupTraceRecorder.h"
#include "core/foundation/SteadyClock.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/MovementRecords.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {

namespace {

constexpr const char* kCoreResource = "core";
constexpr std::uint32_t kMaxDropRequestCount = 1000;
constexpr double kMaxDropCoordinate = 100000000.0;

// A custom key item needs a client that knows its key's current definition.
bool player_may_hold(const CustomKeys::Catalog* keys, std::uint32_t player, const std::string& code) {
    if (!is_custom_key_code(code)) return true;
    return keys != nullptr && CustomKeys::player_has_custom_key(*keys, player, code);
}

// A code absent from the inventory counts as 0, matching store_inventory_count, which erases a
// code instead of storing zero.
std::int32_t held(const PlayerSession& session, const std::string& code) {
    const auto found = session.inventory.find(code);
    return found == session.inventory.end() ? 0 : found->second;
}

// Same order as the onWorldItemDrop event in handle_drop_request: drop id, player, code, count,
// time. A resource therefore reads the offer, the commit and the cancellation alike, and
// created_ms repeats the time given in the offer.
ScriptValueList completion_arguments(const PendingDropTransaction& t) {
    return {ScriptValue::from_integer(static_cast<std::int64_t>(t.drop_id)), ScriptValue::from_integer(t.player_id),
            ScriptValue::from_string(t.item_code), ScriptValue::from_integer(t.count),
            ScriptValue::from_integer(static_cast<std::int64_t>(t.created_ms))};
}

// The code the inventory keeps the item under (arrow, not itam_arrow).
std::string item_code_of(const ItemRow& row) { return std::string(item_code_for_class_name(row)); }

}  // namespace

// The count is narrowed to 32 bits, so callers must bound it first: handle_pickup does so through
// inventory_limit and give_back by its own test.
void store_inventory_count(PlayerSession& session, const std::string& code, std::int64_t count) {
    session.mark_pose();  // the count may decide whether a worn piece counts
    if (count <= 0) {
        session.inventory.erase(code);
    } else {
        session.inventory[code] = static_cast<std::int32_t>(count);
    }
}

bool is_custom_key_code(const std::string& code) { return code.size() > 2 && code.compare(0, 3, "ck:") == 0; }

FrontPlacement in_front_of_player(const PlayerSession& session) {
    // The remainder brings any yaw into -180..180, so 450 becomes 90 and 270 becomes -90. A yaw
    // that is not finite comes out as NaN, which handle_drop_request refuses. The height stays the
    // player's own.
    const double yaw = std::remainder(static_cast<double>(session.snapshot.get(Net::PlayerMovementPacket::yaw)), 360.0);
    const double radians = yaw * std::numbers::pi / 180.0;
    return FrontPlacement{session.snapshot.get(Net::PlayerMovementPacket::x) + kDropDistance * std::cos(radians),
                          session.snapshot.get(Net::PlayerMovementPacket::y) + kDropDistance * std::sin(radians),
                          session.snapshot.get(Net::PlayerMovementPacket::z), yaw};
}

// Arrows and bolts stop at 65535 because follow_ammo passes their count on in 16 bits.
std::int64_t inventory_limit(const std::string& code) { return code == "arrow" || code == "bolt" ? 65535 : 100000; }

// An item with no row or an ordinary code is visible to everyone. A custom key's drop shows only
// to players who have its definition, and to nobody when there is no catalog.
bool may_see_drop(const CustomKeys::Catalog* keys, const PlayerSession& session,
                  const Net::WorldItemDropPacket& image) {
    const auto row = find_item_by_wire_id(image.get(Net::WorldItemDropPacket::item_id));
    if (!row || !is_custom_key_code(std::string(row->code))) return true;
    return keys != nullptr && CustomKeys::player_has_custom_key(*keys, session.player_id, row->code);
}

void send_world_item_drop(ENetPeer* peer, const Net::WorldItemDropPacket& image) { Net::send_reliable(peer, image); }

// The handlers capture this object by pointer, so it must stay in place for as long as the table
// can call them.
void WorldItemTransactions::install(PacketHandlerTable& receive_path) {
    receive_path.set_handler(Net::WorldItemPickupPacket::kType,
                             typed_handler<Net::WorldItemPickupPacket>(
                                 [this](const PacketContext& context, const Net::WorldItemPickupPacket& packet) {
                                     handle_pickup(context.session, packet, context.now_ms);
                                 }));
    receive_path.set_handler(Net::WorldItemDropRequestPacket::kType,
                             typed_handler<Net::WorldItemDropRequestPacket>(
                                 [this](const PacketContext& context, const Net::WorldItemDropRequestPacket& packet) {
                                     handle_drop_request(context.session, packet, context.now_ms);
                                 }));
}

// Used for committed, claimed and withdrawn images alike, so clients learn of a drop's end the
// same way as of its start.
void WorldItemTransactions::broadcast(const Net::WorldItemDropPacket& image) {
    for (PlayerSession& session : s_.sessions) {
        if (!is_broadcast_eligible(session) || session.player_id == 0) continue;
        if (!may_see_drop(s_.custom_keys, session, image)) continue;
        send_world_item_drop(session.peer, image);
    }
}

std::vector<std::uint64_t> WorldItemTransactions::live_drop_ids() const {
    std::vector<std::uint64_t> ids;
    for (const Net::WorldItemDropPacket& image : s_.drops.snapshot()) {
        const std::uint64_t id = image.get(Net::WorldItemDropPacket::drop_id);
        // A pending drop already exists in the drop table but may still be cancelled, so it is
        // left out until its commit.
        if (s_.pending.count(id) == 0) ids.push_back(id);
    }
    return ids;
}

// Keeps the ranged side's ammo equal to the inventory count; other codes are ignored. The clamp
// comes before the cast, so 70000 gives 65535 and not a wrapped number.
void WorldItemTransactions::follow_ammo(const PlayerSession& session, const std::string& code, std::int64_t count) {
    if (s_.ranged == nullptr || (code != "arrow" && code != "bolt")) return;
    const auto kept = static_cast<std::uint16_t>(std::clamp<std::int64_t>(count, 0, 65535));
    s_.ranged->set_ammo(session.player_id, code == "arrow" ? kRangedAmmoArrows : kRangedAmmoBolts, kept);
}

// Sends the new total and not a difference, so the same message both reports a change and corrects
// a client whose count is wrong.
void WorldItemTransactions::send_inventory_set(const std::string& resource, std::uint32_t player,
                                               const std::string& code, std::int64_t count) {
    if (!s_.send_client_event) return;
    s_.send_client_event(resource, player, kPlayerControlEvent,
                         {ScriptValue::from_string("inventory_set"), ScriptValue::from_string(code),
                          ScriptValue::from_integer(count)});
}

namespace {

// The pickup's samples of the performance trace: the whole request is stage 13, its parts 14 to 16.
constexpr std::uint8_t kTraceServerPickup = 13;
constexpr std::uint8_t kTraceServerValidate = 14;
constexpr std::uint8_t kTraceServerBroadcast = 15;
constexpr std::uint8_t kTraceServerLua = 16;

// Opens a span when built and records it when destroyed, so every early return of handle_pickup is
// measured too. Copying is barred because a copy would record the same span a second time.
class PickupTraceSample {
public:
    PickupTraceSample(std::uint8_t stage, std::uint64_t drop, std::uint32_t revision, std::uint32_t player)
        : span_(PickupTraceRecorder::global().begin_span(stage, drop, revision, 0, player, true)) {}
    ~PickupTraceSample() { PickupTraceRecorder::global().record(span_); }
    PickupTraceSample(const PickupTraceSample&) = delete;
    PickupTraceSample& operator=(const PickupTraceSample&) = delete;

private:
    PickupTraceSpan span_;
};

}  // namespace

// Refusals come in two kinds. A request that fails the first group of tests gets no answer, while
// later ones mostly resend the drop and the server's count so the client can undo what it showed.
void WorldItemTransactions::handle_pickup(PlayerSession& session, const Net::WorldItemPickupPacket& packet,
                                          std::uint64_t now_ms) {
    PickupTraceRecorder::global().open_capture_window(steady_now_us());
    const PickupTraceSample whole(kTraceServerPickup, packet.get(Net::WorldItemPickupPacket::drop_id),
                                  packet.get(Net::WorldItemPickupPacket::drop_revision), session.player_id);
    SequencedWindow& window = session.pickup_window;
    window.window.restart_if_due(now_ms, kWorldItemWindowMs);
    const std::uint32_t sequence = packet.get(Net::WorldItemPickupPacket::sequence);
    const std::uint64_t drop_id = packet.get(Net::WorldItemPickupPacket::drop_id);
    const std::uint32_t revision = packet.get(Net::WorldItemPickupPacket::drop_revision);
    // A request refused here costs neither allowance nor sequence. One that came too early for a
    // pending drop can thus be sent again with the same sequence after the commit.
    const bool accepted = window.window.count < kWorldItemRequestsPerWindow &&
                          packet.get(Net::WorldItemPickupPacket::player_id) == session.player_id &&
                          session.player_id != 0 && drop_id != 0 && sequence != 0 && revision != 0 &&
                          sequence > window.last_sequence && session.has_snapshot && s_.pending.count(drop_id) == 0;
    if (!accepted) return;
    // Charged before the drop is looked up, so a request for a drop that does not exist still
    // counts towards the window.
    ++window.window.count;
    window.last_sequence = sequence;
    const auto image = s_.drops.find(drop_id);
    if (!image) return;
    const auto row = find_item_by_wire_id(image->get(Net::WorldItemDropPacket::item_id));
    if (!row) {
        // Without a row there is no code to send a count for, so the drop alone is sent back.
        send_world_item_drop(session.peer, *image);
        return;
    }
    const std::string code = item_code_of(*row);
    const std::int64_t current = held(session, code);
    const std::int64_t next = current + image->get(Net::WorldItemDropPacket::count);
    const std::uint32_t player = session.player_id;
    // Tested before the claim because nothing below returns a claimed drop. With 65530 arrows
    // held, a drop of 10 would make 65540, above 65535, so the drop stays and the client is set
    // back to 65530.
    if (!player_may_hold(s_.custom_keys, player, code) || next > inventory_limit(code)) {
        send_world_item_drop(session.peer, *image);
        send_inventory_set(kCoreResource, player, code, current);
        return;
    }
    // The lambda ends the validation sample as soon as the claim returns. The position handed over
    // is the server's snapshot of the player, not a value from the packet.
    const WorldItemClaimResult claim = [&] {
        const PickupTraceSample validate(kTraceServerValidate, drop_id, revision, player);
        return s_.drops.claim(player, drop_id, revision, now_ms, session.snapshot.get(Net::PlayerMovementPacket::x),
                              session.snapshot.get(Net::PlayerMovementPacket::y),
                              session.snapshot.get(Net::PlayerMovementPacket::z));
    }();
    if (claim.code != WorldItemClaimCode::claimed) {
        // Some refusals carry no image, and those end without an answer.
        if (claim.image) {
            send_world_item_drop(session.peer, *claim.image);
            send_inventory_set(kCoreResource, player, code, current);
        }
        return;
    }
    // Stored before anything is sent or triggered, so the scripts called below already find the
    // new count.
    store_inventory_count(session, code, next);
    follow_ammo(session, code, next);
    send_inventory_set(kCoreResource, player, code, next);
    {
        const PickupTraceSample sample(kTraceServerBroadcast, drop_id, revision, player);
        broadcast(*claim.image);
    }
    // Lives to the end of the function and so spans the script event that follows.
    const PickupTraceSample lua(kTraceServerLua, drop_id, revision, player);
    if (s_.trigger_server_event) {
        s_.trigger_server_event("onWorldItemPickup",
                                {ScriptValue::from_integer(static_cast<std::int64_t>(drop_id)),
                                 ScriptValue::from_integer(player), ScriptValue::from_string(code),
                                 ScriptValue::from_integer(image->get(Net::WorldItemDropPacket::count)),
                                 ScriptValue::from_integer(static_cast<std::int64_t>(now_ms))});
    }
}

void WorldItemTransactions::handle_drop_request(PlayerSession& session, const Net::WorldItemDropRequestPacket& packet,
                                                std::uint64_t now_ms) {
    RateWindow& window = session.drop_window.window;
    window.restart_if_due(now_ms, kWorldItemWindowMs);
    const bool allowed = window.count < kWorldItemRequestsPerWindow;
    // Every request counts, refused ones too, unlike in handle_pickup. Stopping at the maximum
    // keeps the counter from wrapping to 0 and opening the window again.
    if (window.count < std::numeric_limits<std::uint32_t>::max()) ++window.count;

    const auto row = find_item_by_wire_id(packet.get(Net::WorldItemDropRequestPacket::item_id));
    const std::string code = row ? item_code_of(*row) : std::string();
    const std::int64_t current = row ? held(session, code) : 0;
    const std::uint32_t player = session.player_id;
    const std::uint32_t sequence = packet.get(Net::WorldItemDropRequestPacket::sequence);
    bool fresh = false;
    // The sequence is used up even if a later test refuses the request, so the client needs a
    // higher one to try again.
    if (packet.get(Net::WorldItemDropRequestPacket::player_id) == player &&
        sequence > session.drop_window.last_sequence) {
        session.drop_window.last_sequence = sequence;
        fresh = true;
    }
    const auto [x, y, z, yaw] = in_front_of_player(session);
    const std::uint32_t count = packet.get(Net::WorldItemDropRequestPacket::count);
    // Also bars NaN and infinity, which a bad snapshot would carry into the spawn position.
    const auto in_world = [](double v) { return std::isfinite(v) && std::fabs(v) <= kMaxDropCoordinate; };
    // The count the client believes it holds must equal the server's. If the server has 12 and the
    // packet says 10, the request is refused and the client is set to 12.
    const bool accepted = allowed && session.joined && player != 0 && fresh && session.has_snapshot && row &&
                          count >= 1 && count <= kMaxDropRequestCount && current >= count &&
                          current == packet.get(Net::WorldItemDropRequestPacket::held_count) && std::isfinite(yaw) &&
                          in_world(x) && in_world(y) && in_world(z) && player_may_hold(s_.custom_keys, player, code);
    // Valid only until the inventory is written below, since it sends the count read at the start.
    // An unknown item has no code, so nothing is sent for it.
    const auto refuse = [&] {
        if (row) send_inventory_set(kCoreResource, player, code, current);
    };
    if (!accepted) return refuse();

    const auto image =
        s_.drops.spawn(WorldItemSpawnRequest{row->wire_id, count, player, static_cast<float>(x), static_cast<float>(y),
                                             static_cast<float>(z), static_cast<float>(yaw), 1},
                       now_ms);
    // The drop is spawned before the items are taken, so a failed spawn costs the player nothing.
    if (!image) return refuse();
    const std::uint64_t drop_id = image->get(Net::WorldItemDropPacket::drop_id);
    PendingDropTransaction transaction;
    transaction.drop_id = drop_id;
    transaction.player_id = player;
    transaction.item = row->wire_id;
    transaction.count = count;
    transaction.revision = image->get(Net::WorldItemDropPacket::revision);
    transaction.item_code = code;
    transaction.created_ms = now_ms;
    // A key whose resource stopped has no owner: its drop is cancelled at once below.
    transaction.owner = s_.custom_keys != nullptr ? CustomKeys::custom_key_owner_resource(*s_.custom_keys, code)
                                                  : std::string(kDefaultDropOwner);
    // Equipment comes off only when the last copy goes. Dropping one of two equal swords leaves
    // both flags false and the weapon in hand.
    if (count == current) {
        transaction.weapon = session.weapon_key == code;
        transaction.armor = session.armor_code == code;
    }
    // If the id is already pending, the new drop is withdrawn so that none stays in the world
    // without a transaction of its own.
    if (!s_.pending.emplace(drop_id, transaction).second) {
        s_.drops.withdraw(drop_id, transaction.revision, now_ms);
        return refuse();
    }
    const std::int64_t next = current - count;
    store_inventory_count(session, code, next);
    revalidate_upgrade_slots(s_.armor, session);
    send_inventory_set(kCoreResource, player, code, next);
    // Looked up again by id because the calls above lead out of this class; if the player is gone,
    // the equipment steps are skipped.
    if (PlayerSession* again = s_.sessions.find_by_player_id(player)) {
        if (transaction.weapon) {
            send_weapon(*again, "");
        }
        if (transaction.armor) {
            apply_armor_change(s_.armor, *again, "", 0, 0);
            // Written to the stored entry because the local transaction is a separate copy.
            // give_back compares this revision to tell whether the appearance has changed since.
            s_.pending[drop_id].armor_revision = again->appearance_revision;
        }
        follow_ammo(*again, code, next);
    }
    const bool delivered = s_.trigger_resource_event &&
                           s_.trigger_resource_event(transaction.owner, "onWorldItemDrop",
                                                     {ScriptValue::from_integer(static_cast<std::int64_t>(drop_id)),
                                                      ScriptValue::from_integer(player), ScriptValue::from_string(code),
                                                      ScriptValue::from_integer(count),
                                                      ScriptValue::from_integer(static_cast<std::int64_t>(now_ms))});
    // The owner may commit or cancel inside the event, which removes the entry. A drop that nobody
    // received and that is still pending is cancelled here at once, so the items return to the
    // player.
    if (!delivered && s_.pending.count(drop_id) != 0) run_world_item_drop(player, drop_id, false);
}

void WorldItemTransactions::send_weapon(PlayerSession& session, const std::string& code) {
    const std::uint32_t player = session.player_id;
    // The server's own view changes even when no client sender is set. An empty code clears the
    // weapon.
    session.weapon_key = code;
    if (s_.send_client_event) {
        s_.send_client_event(kCoreResource, player, kPlayerControlEvent,
                             {ScriptValue::from_string("set_equipment"), ScriptValue::from_string("weapon"),
                              ScriptValue::from_string(code)});
    }
}

// Completes a pending drop, and answers false when there is none for this player or the drop no
// longer matches it. In those cases the entry stays as it was.
bool WorldItemTransactions::run_world_item_drop(std::uint32_t player, std::uint64_t drop_id, bool commit) {
    const auto open = s_.pending.find(drop_id);
    if (open == s_.pending.end() || player == 0 || open->second.player_id != player) return false;
    // Copied, since the entry is erased below while its values are still needed.
    const PendingDropTransaction transaction = open->second;
    const auto image = s_.drops.find(drop_id);
    // The drop must be just as it was when the transaction opened; a different revision, item,
    // count or dropper means it is no longer the one the owner was asked about.
    if (!image || !drop_is_live(*image) || image->get(Net::WorldItemDropPacket::revision) != transaction.revision ||
        image->get(Net::WorldItemDropPacket::item_id) != transaction.item ||
        image->get(Net::WorldItemDropPacket::count) != transaction.count ||
        image->get(Net::WorldItemDropPacket::dropper_id) != transaction.player_id) {
        return false;
    }
    const ScriptValueList arguments = completion_arguments(transaction);
    if (commit) {
        // Erased before any event, so a handler that tries to complete the same drop again gets
        // false, and pickups are open by the time clients see it.
        s_.pending.erase(drop_id);
        broadcast(*image);
        // The names are held in a separate list, so a handler that starts or stops a resource does
        // not disturb the loop.
        const std::vector<std::string> running = s_.running_resources ? s_.running_resources()
                                                                      : std::vector<std::string>{};
        for (const std::string& resource : running) {
            if (s_.queue_notification) s_.queue_notification(resource, "onWorldItemDropCommitted", arguments);
            // The owner already had this event as the offer, so only the other resources get it
            // now. For a custom key they get just the commit notification.
            if (!is_custom_key_code(transaction.item_code) && resource != transaction.owner &&
                s_.trigger_resource_event) {
                s_.trigger_resource_event(resource, "onWorldItemDrop", arguments);
            }
        }
        return true;
    }
    const auto withdrawn = s_.drops.withdraw(drop_id, transaction.revision, s_.armor.clock());
    // If the drop cannot be withdrawn nothing is given back, or the items would exist both in the
    // world and in the inventory.
    if (!withdrawn) return false;
    s_.pending.erase(drop_id);
    broadcast(*withdrawn);
    if (s_.queue_notification) s_.queue_notification(transaction.owner, "onWorldItemDropCancelled", arguments);
    give_back(transaction);
    return true;
}

// Returns the items to a player who is still there, then restores the equipment the drop took off,
// as long as nothing has replaced it.
void WorldItemTransactions::give_back(const PendingDropTransaction& transaction) {
    PlayerSession* session = s_.sessions.find_by_player_id(transaction.player_id);
    if (session == nullptr) return;
    // Added in 64 bits so the sum can be tested before it is narrowed. inventory_limit is not
    // applied: with 65530 arrows held by now, a returned 10 still gives 65540.
    const std::int64_t sum = std::int64_t{held(*session, transaction.item_code)} + transaction.count;
    if (sum > std::numeric_limits<std::int32_t>::max()) {
        std::fprintf(stderr,
                     "World-item drop rollback cache overflow player=%u object=%llu item=%s current=%lld quantity=%u\n",
                     transaction.player_id, static_cast<unsigned long long>(transaction.drop_id),
                     transaction.item_code.c_str(), static_cast<long long>(held(*session, transaction.item_code)),
                     transaction.count);
        return;
    }
    store_inventory_count(*session, transaction.item_code, sum);
    send_inventory_set(kCoreResource, transaction.player_id, transaction.item_code, sum);
    session = s_.sessions.find_by_player_id(transaction.player_id);
    if (session == nullptr) return;
    // A sum that does not fit 16 bits is not passed to the ranged side.
    if (sum <= 65535) follow_ammo(*session, transaction.item_code, sum);
    // The weapon goes back only into an empty hand, so one equipped since the drop is kept.
    if (transaction.weapon && session->weapon_key.empty()) send_weapon(*session, transaction.item_code);
    session = s_.sessions.find_by_player_id(transaction.player_id);
    if (session == nullptr) return;
    // An empty armor code alone is not enough. If the drop left the appearance at revision 8 and
    // it is now 9, the player has changed since, and the armor just stays in the inventory.
    if (transaction.armor && session->armor_code.empty() &&
        session->appearance_revision == transaction.armor_revision) {
        apply_armor_change(s_.armor, *session, transaction.item_code, 0, 0);
    }
}

void WorldItemTransactions::cancel_resource_transactions(const std::string& resource) {
    // Collected first because run_world_item_drop erases from the pending table, which would break
    // a loop running over it.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> offered;
    for (const auto& [drop_id, transaction] : s_.pending) {
        if (transaction.owner == resource) offered.emplace_back(transaction.player_id, drop_id);
    }
    // The table has no fixed order; sorting by drop id makes the cancellations run in the same
    // order each time.
    std::sort(offered.begin(), offered.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [player, drop_id] : offered) {
        // When the drop is gone or has changed, the cancellation fails and leaves the entry, so it
        // is erased here and does not stay open for this resource.
        if (!run_world_item_drop(player, drop_id, false)) s_.pending.erase(drop_id);
    }
}

}  // namespace QELMP::Server
