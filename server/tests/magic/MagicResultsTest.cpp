// Who receives a magic result (audience, streamed-in viewers, the other id, the dimension) and
// which script events a result raises, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <enet/enet.h>

#include "protocol/combat/MagicResults.h"

namespace QELMP::Server {
namespace {

// kCaster is used both as a result's actor_id and as the caster session's player_id, so the two
// uses must stay equal for the caster cases to hold.
constexpr std::uint32_t kCaster = 1;
constexpr std::uint32_t kViewer = 2;
constexpr std::uint32_t kTarget = 3;

// std::nullopt puts no dimension on the result, while a value such as 4 limits it to sessions in
// dimension 4. The packet is a blank cast state because the receiver check is exercised through
// the other fields.
MagicResult result_of(std::uint8_t audience, std::uint32_t other, std::optional<std::uint32_t> dimension) {
    MagicResult r;
    r.audience = audience;
    r.actor_id = kCaster;
    r.other_id = other;
    r.packet = Net::SpellCastStatePacket{};
    r.dimension = dimension;
    return r;
}

TEST(MagicResults, ReceiversFollowAudienceStreamingAndDimension) {
    ENetPeer peer{};
    peer.state = ENET_PEER_STATE_CONNECTED;
    int admitted = 1;
    // The peer counts as admitted when its data pointer is not null; the value behind it plays no
    // part in the expectations.
    peer.data = &admitted;
    // The sessions share one admitted peer, so the table rows differ only by player id, streamed
    // ids and dimension.
    const auto session = [&](std::uint32_t id, bool streams_caster, std::uint32_t dimension) {
        PlayerSession s;
        s.peer = &peer;
        s.player_id = id;
        s.dimension = dimension;
        if (streams_caster) s.streamed_ids.insert(kCaster);
        return s;
    };
    struct Case {
        const char* what;
        MagicResult result;
        PlayerSession receiver;
        bool receives;
    };
    // Audience 1 reaches a player who has kCaster in streamed_ids, and being the result's other_id
    // is not enough. Audience 2 reaches other_id even without streaming. The dimension is an extra
    // condition: a result in dimension 4 misses even its caster while that session is in dimension
    // 0.
    const Case cases[] = {
        {"the caster, audience 0", result_of(0, 0, std::nullopt), session(kCaster, false, 0), true},
        {"a viewer, audience 0", result_of(0, 0, std::nullopt), session(kViewer, true, 0), false},
        {"a viewer, audience 1", result_of(1, 0, std::nullopt), session(kViewer, true, 0), true},
        {"any other value is audience 1", result_of(9, 0, std::nullopt), session(kViewer, true, 0), true},
        {"a player not seeing the caster", result_of(1, 0, std::nullopt), session(kTarget, false, 0), false},
        {"the hit player, audience 2", result_of(2, kTarget, std::nullopt), session(kTarget, false, 0), true},
        {"the other id, audience 1", result_of(1, kTarget, std::nullopt), session(kTarget, false, 0), false},
        {"a viewer in another dimension", result_of(1, 0, 4u), session(kViewer, true, 0), false},
        {"the caster in another dimension", result_of(0, 0, 4u), session(kCaster, false, 0), false},
        {"a viewer in the result's dimension", result_of(1, 0, 4u), session(kViewer, true, 4), true},
    };
    for (const Case& c : cases) EXPECT_EQ(receives_magic_result(c.receiver, c.result), c.receives) << c.what;

    // This session equals the one in the table's first row, which does receive. Only the null peer
    // data differs, so the refusal can be put down to that.
    PlayerSession pending = session(kCaster, false, 0);
    ENetPeer unadmitted{};
    unadmitted.state = ENET_PEER_STATE_CONNECTED;
    pending.peer = &unadmitted;
    EXPECT_FALSE(receives_magic_result(pending, result_of(0, 0, std::nullopt))) << "peer data 0";
}

// Audience, other id and dimension keep their defaults, because these results are dispatched to an
// empty session map and only the script events are examined.
MagicResult cast_state(std::uint8_t phase, std::uint8_t status, std::uint8_t reason, std::uint16_t spell = 2) {
    Net::SpellCastStatePacket p;
    p.set(Net::SpellCastStatePacket::actor_id, kCaster);
    p.set(Net::SpellCastStatePacket::spell_id, spell);
    p.set(Net::SpellCastStatePacket::phase, phase);
    p.set(Net::SpellCastStatePacket::status, status);
    p.set(Net::SpellCastStatePacket::reason, reason);
    MagicResult r;
    r.actor_id = kCaster;
    r.packet = p;
    return r;
}

TEST(MagicResults, CastStatesRaiseTheStateEventThenTheirOwn) {
    struct Case {
        const char* what;
        MagicResult result;
        std::vector<std::string> events;
        std::string reason;
        std::string code;
    };
    // The expected texts come from the packet's numbers: reason 10 gives "duplicate_cast" and 17
    // gives "unknown", while spell 2 gives "fire_bolt" and spell 28 gives "none".
    const Case cases[] = {
        {"rejected",
         cast_state(2, 2, 10),
         {"onPlayerSpellCastState", "onPlayerSpellCastRejected"},
         "duplicate_cast",
         "fire_bolt"},
        {"phase 7 accepted is a cancel",
         cast_state(7, 1, 0),
         {"onPlayerSpellCastState", "onPlayerSpellCastCancel"},
         "none",
         "fire_bolt"},
        {"charging raises only the state", cast_state(3, 1, 0, 28), {"onPlayerSpellCastState"}, "none", "none"},
        {"a release", cast_state(6, 1, 0), {"onPlayerSpellCastState", "onPlayerSpellRelease"}, "none", "fire_bolt"},
        {"completed",
         cast_state(8, 3, 17),
         {"onPlayerSpellCastState", "onPlayerSpellCastComplete"},
         "unknown",
         "fire_bolt"},
    };
    PlayerSessionMap nobody;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> names;
        std::vector<ScriptValueList> arguments;
        // Names are recorded in the order raised, so comparing the whole vector also proves that
        // the general state event precedes the specific one.
        dispatch_magic_results(nobody, {c.result}, [&](const std::string& name, const ScriptValueList& args) {
            names.push_back(name);
            arguments.push_back(args);
        });
        EXPECT_EQ(names, c.events);
        // These two fatal checks guard the indexing below, which would read out of bounds on a
        // missing event or a short argument list.
        ASSERT_FALSE(arguments.empty());
        ASSERT_EQ(arguments[0].size(), 11u);
        EXPECT_EQ(arguments[0][1].as_string(), c.code);
        EXPECT_EQ(arguments[0][6].as_string(), c.reason);
        // The specific event must carry as many arguments as the state event, so handlers of
        // either can rely on the same length.
        for (const ScriptValueList& list : arguments) EXPECT_EQ(list.size(), arguments[0].size());
    }
}

TEST(MagicResults, AFreezingIceBlockHoldsTheHitPlayersStunAndReactionLock) {
    PlayerSessionMap sessions;
    ENetPeer peer{};
    // The peer has null data, which the receiver test above shows is not sent to. The stun and
    // lock are therefore expected on the session whether or not the packet goes out.
    PlayerSession& target = sessions.find_or_create(&peer);
    target.player_id = kTarget;
    target.hit_reaction.reaction_lock_until_ms = 9000;  // a later lock stays
    Net::SpellProjectileImpactPacket impact;
    impact.set(Net::SpellProjectileImpactPacket::hit_actor_id, kTarget);
    impact.set(Net::SpellProjectileImpactPacket::server_time_ms, 5000);
    impact.set(Net::SpellProjectileImpactPacket::spell_id, 11);  // ice_block
    impact.set(Net::SpellProjectileImpactPacket::flags, 0x08);
    MagicResult freeze;
    freeze.audience = 2;
    freeze.actor_id = kCaster;
    freeze.other_id = kTarget;
    freeze.packet = impact;
    // The hold runs from the impact's server time, so it ends at 5000 + 3000 = 8000.
    freeze.lock_duration_ms = 3000;
    dispatch_magic_results(sessions, {freeze}, [](const std::string&, const ScriptValueList&) {});
    EXPECT_EQ(target.interaction_state.hit_stun_until_ms, 8000u);
    EXPECT_EQ(target.hit_reaction.reaction_lock_until_ms, 9000u);
    // With the earlier lock cleared, the same result raises it to 8000. In the first dispatch 9000
    // was already later than 8000, so it stayed.
    target.hit_reaction.reaction_lock_until_ms = 0;
    dispatch_magic_results(sessions, {freeze}, [](const std::string&, const ScriptValueList&) {});
    EXPECT_EQ(target.hit_reaction.reaction_lock_until_ms, 8000u);
}

}  // namespace
}  // namespace QELMP::Server
