/*
 * Turns a session whose handshake has passed into a joined player, or refuses it with a reason.
 * The steps that can be refused come first, registration in the mechanism store and the custom key
 * catalog included; then the session is filled, and only then does the client get its first state.
 * The later sends read the images that reset_fresh_character builds in the session, so the reset
 * must come before them. Door placements, world objects and dropped items are only queued here.
 * Other players are told the newcomer's name and voice state, and the join event follows the
 * sends.
 */
#include "admission/join/PlayerAdmission.h"

#include <algorithm>
#include <cstring>

#include "admission/handshake/AdmissionRefusal.h"
#include "admission/listing/OfficialListingService.h"
#include "admission/traffic/TrafficGuard.h"
#include "core/config/ServerConfig.h"
#include "core/foundation/Log.h"
#include "core/foundation/Metrics.h"
#include "core/foundation/SteadyClock.h"
#include "protocol/clientevents/ClientEventSink.h"
#include "protocol/combat/MagicPosition.h"
#include "protocol/environment/WorldEnvironmentBroadcast.h"
#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/items/Trinkets.h"
#include "protocol/native/NativeFeatureSenders.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/packets/records/ProgressionRecords.h"
#include "protocol/packets/records/VoiceRecords.h"
#include "protocol/players/Nameplates.h"
#include "protocol/players/PlayerNames.h"
#include "protocol/players/Progression.h"
#include "protocol/voice/VoiceRelay.h"
#include "protocol/worldobjects/MechanismStore.h"
#include "protocol/worldobjects/WorldDoorStore.h"
#include "protocol/worldobjects/WorldObjectStates.h"
#include "resources/ResourceHttpServer.h"
#include "world/magic/MagicReplication.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {

namespace {

// The newest feature level that lacks each capability.
constexpr std::uint32_t kLastLevelWithoutCustomKeys = 11;
constexpr std::uint32_t kLastLevelWithoutPlacedDoors = 9;
constexpr std::uint32_t kLastLevelWithoutItemStats = 8;

// Longest texts the announcement takes. The revision is written from byte 23 and ends at byte 86
// at the latest, so it cannot run into the URL, which starts at byte 88.
constexpr std::size_t kCatalogRevisionBytes = 64;
constexpr std::size_t kCatalogUrlBytes = 255;

// Works for any record that names its fields player_id and server_time_ms. Images made with the
// same arguments carry the same owner and time stamp.
template <class Record>
Record image_for(std::uint32_t player_id, std::uint64_t now) {
    Record record;
    record.set(Record::player_id, player_id);
    record.set(Record::server_time_ms, now);
    return record;
}

Net::ProgressionSnapshotPacket fresh_progression(std::uint32_t player_id, std::uint64_t now) {
    auto progression = image_for<Net::ProgressionSnapshotPacket>(player_id, now);
    set_stat(progression, kStatHealth, 100.0f);
    set_stat(progression, kStatMaxHealth, 100.0f);
    set_stat(progression, kStatDamageMultiplier, 1.0f);
    // Progression starts at revision 0, while the appearance, skin, body, customization and life
    // state images start at 1.
    progression.set(Net::ProgressionSnapshotPacket::revision, 0);
    progression.set(Net::ProgressionSnapshotPacket::catalog, kProgressionCatalog);
    fill_item_stats_defaults(progression, {}, nullptr);
    return progression;
}

// Replaces the images one by one with those of an unhurt character. The 100 health points stand in
// the progression, the sequence report and the life state, and again in the session's health and
// combat figures, so a different starting health has to be changed in all of them.
void rebuild_images(StateImages& images, std::uint32_t id, std::uint64_t now) {
    images.progression = fresh_progression(id, now);

    images.sequence_report = image_for<Net::ClientSequenceReportPacket>(id, now);
    images.sequence_report.set(Net::ClientSequenceReportPacket::health, 100.0f);
    images.sequence_report.set(Net::ClientSequenceReportPacket::max_health, 100.0f);
    images.sequence_report.set(Net::ClientSequenceReportPacket::damage_factor, 1.0f);

    images.appearance = image_for<Net::AppearanceStatePacket>(id, now);
    // The revisions of the appearance, skin and body images match the session's own counters,
    // which reset_fresh_character sets to 1 as well.
    images.appearance.set(Net::AppearanceStatePacket::sequence, 1);
    images.appearance.set(Net::AppearanceStatePacket::catalog, 2);
    images.appearance.set(Net::AppearanceStatePacket::revision, 1);

    images.skin = image_for<Net::PlayerSkinPacket>(id, now);
    images.skin.set(Net::PlayerSkinPacket::revision, 1);
    images.skin.set(Net::PlayerSkinPacket::format, 1);

    images.body = image_for<Net::PlayerBodyPacket>(id, now);
    images.body.set(Net::PlayerBodyPacket::revision, 1);
    images.body.set(Net::PlayerBodyPacket::format, 5);

    images.customization = image_for<Net::PlayerCustomizationStatePacket>(id, now);
    images.customization.set(Net::PlayerCustomizationStatePacket::revision, 1);
    // Written by raw offset instead of through a field, so a change to the record's layout has to
    // move these three offsets too.
    for (const std::size_t offset : {24, 25, 26}) images.customization.bytes[offset] = 0xFF;
    images.customization.set(Net::PlayerCustomizationStatePacket::format, 1);

    images.life_state = image_for<Net::PlayerLifeStatePacket>(id, now);
    images.life_state.set(Net::PlayerLifeStatePacket::revision, 1);
    images.life_state.set(Net::PlayerLifeStatePacket::health, 100.0f);
    images.life_state.set(Net::PlayerLifeStatePacket::state, kLifeAlive);
    images.life_state.set(Net::PlayerLifeStatePacket::cause, 4);

    images.action_state = image_for<Net::ActionStatePacket>(id, now);
    images.action_state.set(Net::ActionStatePacket::action_kind, 1);

    images.has_appearance = true;
    images.has_skin = true;
    images.has_body = true;
    images.body_metrics_valid = true;
    images.has_progression = true;
    // The action image is prepared with its owner and time but marked as absent, unlike the images
    // flagged above.
    images.has_action_state = false;
}

// Copies at most limit bytes and cuts longer text without notice. It adds no terminator and does
// not check the packet's size, so the caller must pick an offset and limit that fit.
void copy_text(Net::ResourceCatalogAnnouncePacket& packet, std::size_t offset, const std::string& text,
               std::size_t limit) {
    std::memcpy(packet.data() + offset, text.data(), std::min(text.size(), limit));
}

// The new figures go to the magic system, the trinket state out over the admission's own client
// event path.
ArmorChangeServices trinket_services(AdmissionServices& services) {
    // The callbacks hold services by reference, so the returned record must not be used after
    // services is gone.
    return ArmorChangeServices{
        .players = services.sessions,
        .clock = [&services] { return admission_now(services); },
        .update_magic = [&services](PlayerSession& session) { update_magic_position(services.magic, session); },
        .trigger_client_event =
            [&services](const std::string& resource, std::uint32_t player, const std::string& event,
                        const ScriptValueList& arguments) {
                // The two interfaces order their arguments differently: resource before player on
                // the way in, player before resource on the way out.
                return services.client_events.trigger_client_event(player, resource, event, arguments);
            },
    };
}

}  // namespace

// Needs session.player_id to be set already, because every image is stamped with it. Inventory and
// trinkets are emptied, so anything a new character should hold has to be added after this call.
void reset_fresh_character(PlayerSession& session, std::uint64_t now) {
    session.inventory.clear();
    session.trinkets = {};
    session.armor_code.clear();
    session.weapon_key.clear();
    session.appearance_revision = 1;
    session.skin_revision = 1;
    session.body_revision = 1;
    session.health = 100.0f;
    rebuild_images(session.state_images, session.player_id, now);
    // The body metrics that combat reads, valid from the join on: a fresh character can be hurt.
    session.combat_figures = CombatFigures{
        .valid = true, .health = 100.0f, .max_health = 100.0f, .damage_multiplier = 1.0f, .changed_ms = now};
    session.mark_pose();
    session.mark_weapon_mode();
}

Net::ResourceCatalogAnnouncePacket build_resource_catalog_announcement(const std::string& revision,
                                                                       std::uint64_t document_size,
                                                                       const std::string& public_base_url,
                                                                       std::uint16_t http_port,
                                                                       const std::string& http_mode) {
    // Bit 0 says that a public base URL is set, bit 1 that HTTP is switched off. A URL together
    // with the mode "off" gives 1 | 2 = 3; any mode text other than the two tested leaves bit 1
    // clear.
    std::uint8_t mode = public_base_url.empty() ? 0 : 1;
    if (http_mode == "off" || http_mode == "disabled") mode |= 2;
    Net::ResourceCatalogAnnouncePacket packet;
    packet.set(Net::ResourceCatalogAnnouncePacket::format, 1);
    packet.set(Net::ResourceCatalogAnnouncePacket::http_port, http_port);
    packet.set(Net::ResourceCatalogAnnouncePacket::mode, mode);
    packet.set(Net::ResourceCatalogAnnouncePacket::catalog_size, document_size);
    copy_text(packet, 23, revision, kCatalogRevisionBytes);
    copy_text(packet, 88, public_base_url, kCatalogUrlBytes);
    return packet;
}

// Refuses an old client only while the server uses something that client lacks. The checks run
// from the highest level to the lowest and the first match wins: a level 8 client on a server with
// custom keys and placed doors is told about the keys, a level 10 client is only ever tested for
// keys, and level 12 passes everything.
std::optional<std::string_view> PlayerAdmission::capability_refusal(std::uint32_t level) const {
    if (level <= kLastLevelWithoutCustomKeys && services_.custom_keys.has_active_definitions()) {
        return kNeedsCustomKeys;
    }
    if (level <= kLastLevelWithoutPlacedDoors && services_.doors.any()) return kNeedsPlacedDoors;
    // The flag is tested first, so the catalog query runs only when the flag is clear, and only if
    // the callback is set.
    if (level <= kLastLevelWithoutItemStats &&
        (services_.item_stat_profiles ||
         (services_.item_stat_profiles_in_use && services_.item_stat_profiles_in_use()))) {
        return kNeedsItemStatProfiles;
    }
    return std::nullopt;
}

void PlayerAdmission::admit_player(ENetPeer* peer, PlayerSession& session, const std::string& name,
                                   const std::string& serial) {
    // Tested before anything is registered, so this refusal has nothing to undo.
    if (const auto refusal = capability_refusal(session.client_feature_level)) {
        return refuse_admission(session, peer, Net::RejectReason::ClientIncompatible, *refusal);
    }
    const std::uint32_t id = session.player_id;

    // The custom item handshake comes before the session is joined: a player refused here never
    // joined, so no quit event can follow a join event that was never raised.
    if (services_.mechanisms.player_count() >= kMaxMechanismPlayers ||
        services_.custom_keys.player_count() >= CustomKeys::kMaxCatalogPlayers) {
        return refuse_admission(session, peer, Net::RejectReason::ServerFull, kAdmissionServerFull);
    }
    const std::uint64_t tag = services_.mechanisms.register_player(id);
    // A tag of 0 means the mechanism store did not register the player, and the catalog is then
    // not asked. When the catalog refuses instead, the id must leave the store again, or it would
    // go on counting towards kMaxMechanismPlayers.
    if (tag == 0 || !services_.custom_keys.add_player(id, tag)) {
        services_.mechanisms.remove_player(id);
        return refuse_admission(session, peer, Net::RejectReason::ClientIncompatible, kCustomItemHandshakeFailed);
    }

    const std::uint64_t now = admission_now(services_);
    session.name = name;
    session.client_serial = serial;
    // The handshake's leftovers are cleared, so no challenge stays outstanding on a joined
    // session.
    session.hello_name.clear();
    session.challenge = {};
    session.challenge_nonce = 0;
    session.challenge_issued_ms = 0;
    session.challenge_outstanding = false;
    // Must be set before the player count is reported and the names are sent, since both look at
    // joined sessions.
    session.joined = true;
    session.joined_ms = steady_now_ms();
    session.mark_pose();
    session.mark_weapon_mode();

    if (id != 0) {
        // Overrides still kept under this id are removed before the new registration, whose result
        // is stored together with the id as the session's generation. Id 0 gets neither step.
        services_.nameplate_overrides.remove_player(id);
        session.nameplate_generation = {id, services_.nameplate_overrides.register_player(id)};
    }
    services_.peers[id] = peer;
    services_.traffic.mark_authenticated(peer, now);
    session.last_packet_ms = now;
    reset_fresh_character(session, now);
    // Has to follow the reset, which empties the inventory. The count is assigned, not added, so a
    // code listed twice still gives one item.
    for (const std::string& code : services_.starting_items) session.inventory[code] = 1;
    session.mark_pose();
    report_player_counts(services_);
    services_.magic.add_actor(id, now);
    services_.ranged.add_actor(id, now);
    set_peer_player_id(peer, id);

    // The acceptance is the first record this method sends; the offers, state images and names
    // follow it. Its tag is the one under which the mechanism store and the key catalog registered
    // the player.
    Net::JoinAcceptedPacket accepted;
    accepted.set(Net::JoinAcceptedPacket::player_id, id);
    accepted.set(Net::JoinAcceptedPacket::max_players, services_.max_players);
    accepted.set(Net::JoinAcceptedPacket::server_time_ms, now);
    accepted.set(Net::JoinAcceptedPacket::custom_item_sequence, tag);
    Net::send_reliable(peer, accepted);

    send_feature_offers(id);
    Net::send_reliable(peer, session.state_images.life_state);
    send_world_environment(peer, services_.world_clock, now);
    send_voice(peer, session, now);
    services_.nameplate_states.ensure_player(id);
    send_names(peer, session);
    announce_resource_catalog(peer);

    DoorPlacementQueue& doors = services_.door_delivery.placement_queue(id);
    // Doors are queued by id for later delivery, not sent from here.
    for (const std::uint64_t runtime_id : services_.doors.runtime_ids()) doors.insert(runtime_id);
    send_item_type_stats(id);
    fill_bootstrap_queues(session, now);
    services_.client_events.trigger_client_event(id, kCoreResource, "qel:playerControl:v1",
                                                 {ScriptValue::from_string("inventory_reset")});

    // Works on a copy, so clearing the acknowledgement leaves the stored image as it is.
    Net::AppearanceStatePacket appearance = session.state_images.appearance;
    appearance.set(Net::AppearanceStatePacket::client_ack, 0);
    Net::send_reliable(peer, appearance);
    // Once rings or amulets lend stats, every player's trinkets count, from an empty state.
    if (services_.item_stat_profiles) {
        // Set only now because the reset above replaces the whole trinket record and would clear
        // the flag. The other branch sends the plain progression snapshot instead.
        session.trinkets.enabled = true;
        session.mark_pose();
        apply_trinket_state(trinket_services(services_), session, 0);
    } else {
        send_progression_snapshot(peer, session);
    }
    Net::send_reliable(peer, session.state_images.customization);

    // Raised after the sends above, so a handler finds the player joined, indexed by id and
    // already sent the acceptance.
    if (services_.trigger_server_event) {
        services_.trigger_server_event("onPlayerJoin", {ScriptValue::from_integer(id)});
    }
    log_to_stdout("AUTH player=%u name=%s serial=%s address=%s\n", id, session.name.c_str(),
                  session.client_serial.c_str(), session.address_text.c_str());
}

void PlayerAdmission::announce_resource_catalog(ENetPeer* peer) {
    // Revision and size are read on each call, so calling this again announces the catalog as it
    // is then.
    const auto [revision, size] = services_.http.catalog_summary();
    Net::send_catalog_announce(
        peer, build_resource_catalog_announcement(revision, size, services_.http.public_base_url(),
                                                  services_.http_config.port, services_.http_config.mode));
}

void PlayerAdmission::send_feature_offers(std::uint32_t id) {
    NativeFeatureSenders& native = services_.native_features;
    native.send_mount_native_state(id, "qel:mountSync:offer:v2", {});
    native.send_acrobatics_native_state(id, "qel:acrobatics:offer:v1", {});
    native.send_climb_native_state(id, "qel:climb:offer:v1", {});
    // Climbing is offered in both protocol versions, one message each.
    native.send_climb_native_state(id, "qel:climb:offer:v2", {});
    native.send_look_native_state(id, "qel:look:offer:v1", {}, Net::kChannelReliable);
}

// Without a ticket the client gets no voice records at all and nobody hears of its voice state.
// With one, the newcomer receives the full list of states, while the other players receive only
// the newcomer's.
void PlayerAdmission::send_voice(ENetPeer* peer, const PlayerSession& session, std::uint64_t now) {
    const auto ticket = issue_voice_ticket(services_.voice, session.player_id, peer->address.host, now);
    if (!ticket) return;
    Net::send_reliable(peer, *ticket);
    for (const Net::PlayerVoiceStatePacket& state : services_.voice.voice_state_list()) Net::send_reliable(peer, state);
    const auto own = services_.voice.find_voice_state(session.player_id);
    if (!own) return;
    for (const PlayerSession& other : services_.sessions) {
        if (&other != &session && is_broadcast_eligible(other)) Net::send_reliable(other.peer, *own);
    }
}

// Names travel both ways. The first pass gives the newcomer the name of every joined player, its
// own included because the session is already marked as joined; the second gives the newcomer's
// name to the others.
void PlayerAdmission::send_names(ENetPeer* peer, const PlayerSession& session) {
    for (const PlayerSession& other : services_.sessions) {
        if (other.joined) send_player_name(peer, other);
    }
    for (const PlayerSession& other : services_.sessions) {
        if (&other != &session && is_broadcast_eligible(other.peer)) send_player_name(other.peer, session);
    }
}

void PlayerAdmission::send_item_type_stats(std::uint32_t id) {
    if (!services_.item_type_stats_documents) return;
    // The callback returns its own vector, which lives as long as the loop, so each document can
    // be moved out instead of copied.
    for (std::string& document : services_.item_type_stats_documents()) {
        services_.client_events.trigger_client_event(id, kCoreResource, "qel:itemTypeStats:v1",
                                                     {ScriptValue::from_string(std::move(document))});
    }
}

// Starts from an empty record, so nothing queued earlier for this session survives. The queues
// hold ids only.
void PlayerAdmission::fill_bootstrap_queues(PlayerSession& session, std::uint64_t now) {
    Bootstrap& bootstrap = session.bootstrap;
    bootstrap = Bootstrap{};
    // Every known object, those that were changed first.
    const WorldObjectStates& objects = services_.world_objects;
    for (const auto& [object_id, state] : objects.states) {
        if (objects.changed_ids.count(object_id) != 0) bootstrap.world_object_ids.push_back(object_id);
    }
    // Must be read between the two passes: it is the length of the changed part at the front. If
    // the objects are visited as 1, 2, 3, 4 and 2 and 4 were changed, the queue becomes 2, 4, 1, 3
    // and prioritised is 2.
    const std::size_t changed = bootstrap.world_object_ids.size();
    for (const auto& [object_id, state] : objects.states) {
        if (objects.changed_ids.count(object_id) == 0) bootstrap.world_object_ids.push_back(object_id);
    }
    bootstrap.prioritised = static_cast<std::uint32_t>(changed);
    if (services_.live_drop_ids) {
        std::vector<std::uint64_t> drops = services_.live_drop_ids();
        // Sorting gives the drops a fixed ascending order, whatever order the callback returns.
        // Drops still in the pending table are left out of the queue.
        std::sort(drops.begin(), drops.end());
        for (const std::uint64_t drop_id : drops) {
            if (services_.pending_drops.count(drop_id) == 0) bootstrap.drop_ids.push_back(drop_id);
        }
    }
    bootstrap.started_ms = now;
    services_.sessions.note_bootstrap();
}

std::uint64_t admission_now(const AdmissionServices& services) {
    return services.clock ? services.clock() : steady_now_ms();
}

void report_player_counts(AdmissionServices& services) {
    // Counted anew from the sessions instead of stepped up or down, so an extra call does no harm.
    // The caller must update the joined flag first.
    const std::size_t joined = services.sessions.count_joined();
    services.listing.set_player_count(joined);
    services.http.set_player_count(static_cast<std::uint32_t>(joined));
}

}  // namespace QELMP::Server
