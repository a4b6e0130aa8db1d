/*
 * Moves players, NPCs and monsters between dimensions for scripts. set_entity_dimension reads the
 * present dimension through the wired getter, hands over to the move function of the kind, and
 * re-streams, logs and raises the event only when that function reports a real move. A move
 * function returns false for a refusal, and true with `moved` still false when the entity is
 * already in the target. A player's move sends the barrier to its client first and touches the
 * session only once that send has succeeded.
 */
#include "providers/world/DimensionCallbacks.h"

#include <limits>

#include "core/foundation/Log.h"
#include "protocol/clientevents/ClientEvent.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "protocol/combat/MagicResults.h"
#include "protocol/combat/RangedResults.h"
#include "protocol/native/NativeSync.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/sessions/PlayerPredicates.h"
#include "world/magic/MagicReplication.h"
#include "world/monsters/MonsterSystem.h"
#include "world/npcs/NpcSystem.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {

namespace {

// The largest signed 32-bit value: a target of 2147483648 is refused before anything is looked up.
constexpr std::uint32_t kMaxTargetDimension = 2147483647u;
constexpr std::uint32_t kMinFeatureLevel = 2;
constexpr std::uint8_t kGenericInteractionKind = 9;
constexpr std::uint8_t kInteractionActive = 20;
constexpr const char* kBarrierEvent = "barrier";

const char* event_of(Dimensions::Kind kind) {
    switch (kind) {
        case Dimensions::Kind::player: return "onPlayerDimensionChange";
        case Dimensions::Kind::npc: return "onNpcDimensionChange";
        case Dimensions::Kind::monster: return "onMonsterDimensionChange";
    }
    return "";
}

// Monster ids are looked up as full 64-bit values, so scripts get them as decimal text. Player and
// NPC ids fit a signed integer: monster 5 arrives as the text "5", player 5 as the number 5.
ScriptValue id_value(Dimensions::Kind kind, std::uint64_t id) {
    if (kind == Dimensions::Kind::monster) return ScriptValue::from_string(std::to_string(id));
    return ScriptValue::from_integer(static_cast<std::int64_t>(id));
}

// Returns a pointer into the session map itself, since move_player changes the session through it;
// null when no session has the id.
PlayerSession* first_session(PlayerSessionMap& sessions, std::uint64_t id) {
    for (PlayerSession& session : sessions) {
        if (session.player_id == id) return &session;
    }
    return nullptr;
}

// An active generic interaction (kind 9, state 20) is what holds a player in place.
bool interaction_active(const PlayerSession& session) {
    // The image's fields count only while has_interaction is set, so the flag is tested first.
    const StateImages& images = session.state_images;
    return images.has_interaction &&
           images.interaction.get(Net::InteractionStatePacket::kind) == kGenericInteractionKind &&
           images.interaction.get(Net::InteractionStatePacket::state) == kInteractionActive;
}

// Puts back the images of a fresh StateImages and clears both flags, so interaction_active answers
// false afterwards and nothing of the old dimension's interaction is kept.
void forget_interaction(PlayerSession& session) {
    const StateImages empty;
    StateImages& images = session.state_images;
    images.interaction = empty.interaction;
    images.attack_interaction = empty.attack_interaction;
    images.has_interaction = false;
    images.has_attack_interaction = false;
}

}  // namespace

std::optional<std::uint32_t> find_entity_dimension(const PlayerSessionMap& sessions, const MonsterSystem& monsters,
                                                   const NpcSystem* npcs, Dimensions::Kind kind, std::uint64_t id) {
    // Monsters are answered before the 32-bit check below, because their ids may be larger than
    // that.
    if (kind == Dimensions::Kind::monster) return monsters.find_dimension(id);
    // Without this check the casts to 32 bits would wrap: id 4294967301 would become 5 and answer
    // for NPC 5.
    if (id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (kind == Dimensions::Kind::npc) {
        const auto npc = npcs != nullptr ? npcs->find(static_cast<std::uint32_t>(id)) : std::nullopt;
        return npc ? std::optional(npc->dimension) : std::nullopt;
    }
    if (kind != Dimensions::Kind::player) return std::nullopt;
    for (const PlayerSession& session : sessions) {
        // The first session with the id decides: if it has not joined, the answer is none and the
        // search does not go on.
        if (session.player_id == id) return session.joined ? std::optional(session.dimension) : std::nullopt;
    }
    return std::nullopt;
}

// Asks the sessions and systems directly, while set_entity_dimension goes through the wired
// entity_dimension function.
std::optional<std::uint32_t> DimensionCallbacks::get_entity_dimension(Dimensions::Kind kind, std::uint64_t id) const {
    return find_entity_dimension(wiring_.sessions, wiring_.monsters, wiring_.npcs, kind, id);
}

bool DimensionCallbacks::set_entity_dimension(const std::string& resource, Dimensions::Kind kind, std::uint64_t id,
                                              std::uint32_t target) {
    if (target > kMaxTargetDimension || !wiring_.entity_dimension) return false;
    // An entity without a dimension is refused here, before any change. When the getter answers as
    // find_entity_dimension does, player and NPC ids of 2^32 or more also stop here, so the casts
    // below lose nothing.
    const std::optional<std::uint32_t> from = wiring_.entity_dimension(kind, id);
    if (!from) return false;
    const std::uint64_t now = wiring_.now();
    bool moved = false;
    bool accepted = false;
    switch (kind) {
        case Dimensions::Kind::monster: accepted = move_monster(resource, id, *from, target, now, moved); break;
        case Dimensions::Kind::npc:
            accepted = move_npc(resource, static_cast<std::uint32_t>(id), *from, target, now, moved);
            break;
        case Dimensions::Kind::player:
            accepted = move_player(static_cast<std::uint32_t>(id), *from, target, now, moved);
            break;
    }
    // Covers both quiet endings: a refusal returns false, and a move from 3 to 3 returns true, in
    // both cases without a re-stream, log line or event.
    if (!accepted || !moved) return accepted;
    // The re-stream comes before the event, so script handlers run after the move has been carried
    // out.
    restream_after_dimension_change(wiring_.restream, now);
    log_to_stdout("[dimensions] changed kind=%u id=%llu from=%u to=%u resource=%s\n", static_cast<unsigned>(kind),
                  static_cast<unsigned long long>(id), *from, target, resource.c_str());
    if (wiring_.raise) {
        // The arguments are id, old dimension and new dimension: player 7 going from 0 to 3 raises
        // 7, 0, 3.
        wiring_.raise(event_of(kind),
                      {id_value(kind, id), ScriptValue::from_integer(*from), ScriptValue::from_integer(target)});
    }
    return true;
}

bool DimensionCallbacks::move_monster(const std::string& resource, std::uint64_t id, std::uint32_t from,
                                      std::uint32_t target, std::uint64_t now, bool& moved) {
    const auto owner = wiring_.monster_owners.find(id);
    // Ownership is checked before the same-dimension shortcut, so another resource gets false even
    // when the monster is already in the target.
    if (owner == wiring_.monster_owners.end() || owner->second != resource) return false;
    if (target == from) return true;
    if (!wiring_.monsters.set_dimension(id, target, now)) return false;
    moved = true;
    return true;
}

bool DimensionCallbacks::move_npc(const std::string& resource, std::uint32_t id, std::uint32_t from,
                                  std::uint32_t target, std::uint64_t now, bool& moved) {
    if (wiring_.npcs == nullptr) return false;
    const auto npc = wiring_.npcs->find(id);
    // As for monsters, the owner check precedes the shortcut for an unchanged dimension.
    if (!npc || npc->ownerResource != resource) return false;
    if (target == from) return true;
    // The NPC's id serves as the actor id for magic and ranged combat; both are handled while the
    // NPC is still recorded in its old dimension.
    change_combat_dimension(id, target, now);
    if (!wiring_.npcs->set_dimension(id, target, now)) return false;
    moved = true;
    return true;
}

bool DimensionCallbacks::move_player(std::uint32_t id, std::uint32_t from, std::uint32_t target, std::uint64_t now,
                                     bool& moved) {
    // A player has no owning resource, so no resource name is passed in and any resource may ask
    // for the move.
    PlayerSession* session = first_session(wiring_.sessions, id);
    if (session == nullptr || !is_session_connected(*session)) return false;
    // This comes before player_refusal, so a player with a pending transition still gets true when
    // asked into the dimension it is already in.
    if (target == from) return true;
    if (const char* reason = player_refusal(*session, now)) {
        log_to_stdout("[dimensions] reject player=%u target=%u reason=%s\n", id, target, reason);
        return false;
    }
    if (wiring_.client_event_sequence == nullptr) return false;
    const std::uint32_t sequence = wiring_.client_event_sequence->next();
    // At the 32-bit limit the move is refused, because adding one would wrap the revision to 0 and
    // break its rising order.
    if (session->dimension_revision == std::numeric_limits<std::uint32_t>::max()) return false;
    const std::uint32_t revision = session->dimension_revision + 1;
    Net::ClientEvent barrier;
    barrier.sequence = sequence;
    barrier.flags = Net::kClientEventFlagFromServer;
    barrier.channel = std::string(kDimensionsChannel);
    barrier.event_name = kBarrierEvent;
    // A player at revision 4 who is moved to dimension 2 is sent 5 and 2.
    barrier.arguments = {ScriptValue::from_integer(revision), ScriptValue::from_integer(target)};
    // Dimension, revision and pending flag are still untouched here, so a failed send leaves the
    // player where it was and free to be moved later.
    if (!Net::send_client_event(session->peer, barrier)) return false;
    // From now on player_refusal answers "transition-pending" for this player until the flag is
    // cleared.
    session->dimension_transition_pending = true;
    session->dimension_revision = revision;
    change_combat_dimension(id, target, now);
    forget_interaction(*session);
    session->dimension = target;
    session->mark_pose();
    moved = true;
    return true;
}

// The order of the checks decides which reason is logged when several apply. Without wired native
// state the mount and climbing checks are skipped, and the others still hold.
const char* DimensionCallbacks::player_refusal(const PlayerSession& session, std::uint64_t now) const {
    if (session.client_feature_level < kMinFeatureLevel) return "client-update-required";
    if (session.dimension_transition_pending) return "transition-pending";
    if (wiring_.native != nullptr && wiring_.native->player_holds_mount_lease(session.player_id)) {
        return "mount-lease-active";
    }
    if (wiring_.native != nullptr && wiring_.native->player_is_climbing(session.player_id, now)) {
        return "climbing-active";
    }
    if (!session.position_commands.empty()) return "position-control-pending";
    if (interaction_active(session)) return "interaction-active";
    return nullptr;
}

// The actor's spells, arrows and bolts end in the old dimension; their end reaches the viewers
// and raises no script event (the move itself is the script's doing and has its own event).
void DimensionCallbacks::change_combat_dimension(std::uint32_t actor, std::uint32_t target, std::uint64_t now) {
    // Magic and ranged combat are each optional, and one that is absent is skipped. Only move_npc
    // and move_player come through here; move_monster does not.
    if (wiring_.magic != nullptr) {
        dispatch_magic_results(wiring_.sessions, wiring_.magic->change_dimension(actor, target, now), {});
    }
    if (wiring_.ranged != nullptr) {
        dispatch_ranged_results(wiring_.sessions, wiring_.ranged->change_dimension(actor, target, now), nullptr);
    }
}

}  // namespace QELMP::Server
