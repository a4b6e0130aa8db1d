// The per-player side of the custom keys: the two documents, the definition pump, the keyring
// round robin and the acceptance of a client's acknowledgement.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "protocol/items/CustomKeyCatalog.h"
#include "providers/customkeys/CustomKeyDefinition.h"
#include "providers/customkeys/CustomKeyDelivery.h"
#include "providers/customkeys/CustomKeyItemRegistry.h"

namespace QELMP::CustomKeys {
namespace {

using nlohmann::json;

// The expected JSON texts below contain this number literally as 41, so both have to change
// together.
constexpr std::uint64_t kEpoch = 41;

// A catalog with the active key "ck:keys:gate" (revision 1) and one tracked player, 7.
struct OneKey {
    // The checks use EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow.
    OneKey() {
        std::string item, reason;
        EXPECT_TRUE(define_custom_key(catalog, "keys", "gate", {{"name", "Gate key"}}, item, reason)) << reason;
        EXPECT_TRUE(catalog.add_player(7, kEpoch));
        gate = find_entry(catalog, "ck:keys:gate", false);
    }

    // Runs the definition pump with a sender that records (player, document) and succeeds.
    std::vector<std::pair<std::uint32_t, std::string>> pump(bool succeed = true) {
        std::vector<std::pair<std::uint32_t, std::string>> sent;
        deliver_pending_key_definitions(catalog, [&](std::uint32_t player, const Entry& entry, std::uint64_t epoch) {
            // The document is recorded before the result is returned, so an attempt reported as
            // failed is listed too.
            sent.emplace_back(player, build_key_definition_document(entry, epoch));
            return succeed;
        });
        return sent;
    }

    // Builds a well-formed acknowledgement with exactly the four members that are accepted. The
    // refused cases change one thing about it at a time.
    std::string ack(std::uint64_t epoch, std::uint64_t revision, const std::string& item = "ck:keys:gate") const {
        return json{{"epoch", epoch}, {"revision", revision}, {"item", item}, {"ok", true}}.dump();
    }

    // Calls that leave out now_ms all happen at 1000 and so share one rate window of sixteen
    // acknowledgements.
    bool accept(const std::string& text, std::uint64_t now_ms = 1000) {
        std::string item;
        return catalog.accept_definition_ack(7, text, now_ms, item);
    }

    Catalog catalog;
    // Points into this object's own catalog. A copy of the struct would still point to the entry
    // of the original.
    const Entry* gate = nullptr;
};

TEST(CustomKeyDocuments, AreCompactAndSorted) {
    OneKey keys;
    // nlohmann::json keeps object members in key order, which makes the text predictable. The
    // default weight is 0.1 held as a float, and widening it to double gives the long fraction.
    EXPECT_EQ(
        build_key_definition_document(*keys.gate, kEpoch),
        R"({"active":true,"epoch":41,"id":"gate","options":{"description":"","maxStack":99,"model":"cavalorn_key",)"
        R"("name":"Gate key","value":0,"weight":0.10000000149011612},"owner":"keys","revision":1,"schema":1})");
    // The wire ids go in as 9, 3 and come out ascending.
    EXPECT_EQ(build_keyring_document(41, {9, 3}, 2), R"({"epoch":41,"keys":[3,9],"revision":2})");
    EXPECT_EQ(build_keyring_document(41, {}, 1), R"({"epoch":41,"keys":[],"revision":1})");
}

TEST(CustomKeyAcks, OnlyTheSentRevisionOfTheCurrentEpochIsAccepted) {
    OneKey keys;
    // Epoch and revision already match here; the only thing lacking is that the definition was
    // sent.
    EXPECT_FALSE(keys.accept(keys.ack(kEpoch, 1))) << "before the definition was sent";
    ASSERT_EQ(keys.pump().size(), 1u);
    // JSON allows trailing spaces, so the padded last row would parse and is refused for its
    // length alone. The row with 41.0 shows that numbers must be written as integers.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"the previous connection's epoch", keys.ack(kEpoch - 1, 1)},
        {"an unsent revision", keys.ack(kEpoch, 2)},
        {"an unknown key", keys.ack(kEpoch, 1, "ck:keys:other")},
        {"ok false", R"({"epoch":41,"revision":1,"item":"ck:keys:gate","ok":false})"},
        {"five members", R"({"epoch":41,"revision":1,"item":"ck:keys:gate","ok":true,"x":1})"},
        {"a fractional epoch", R"({"epoch":41.0,"revision":1,"item":"ck:keys:gate","ok":true})"},
        {"revision 0", keys.ack(kEpoch, 0)},
        {"an epoch above 2^63-1", keys.ack(std::uint64_t{1} << 63, 1)},
        {"not JSON", "{\"epoch\":"},
        {"longer than 512 bytes", keys.ack(kEpoch, 1) + std::string(600, ' ')},
    };
    // One earlier attempt, these ten and the good one below make twelve in the window, so none is
    // refused by the limit of sixteen.
    for (const auto& [what, text] : refused) EXPECT_FALSE(keys.accept(text)) << what;
    EXPECT_FALSE(player_has_custom_key(keys.catalog, 7, "ck:keys:gate"));
    EXPECT_TRUE(keys.accept(keys.ack(kEpoch, 1)));
    EXPECT_TRUE(player_has_custom_key(keys.catalog, 7, "ck:keys:gate"));
    // At 5000 a new window has opened, so the refusal comes from the repeated revision and not
    // from the rate limit.
    EXPECT_FALSE(keys.accept(keys.ack(kEpoch, 1), 5000)) << "the same revision twice";
}

TEST(CustomKeyAcks, SixteenFitInAWindowOfOneSecond) {
    OneKey keys;
    keys.pump();
    // Acknowledgements that are refused count as well: these sixteen, from 1000 to 1015, use up
    // the window that began at 1000.
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(keys.accept("{}", 1000 + i));
    EXPECT_FALSE(keys.accept(keys.ack(kEpoch, 1), 1999)) << "the 17th within the window";
    // The same text was turned away at 1999 without being used up, so it is still good once the
    // window ends.
    EXPECT_TRUE(keys.accept(keys.ack(kEpoch, 1), 2000)) << "1000 ms after the window start";
    // The new window counts the acknowledgement that opened it.
    EXPECT_EQ(keys.catalog.players.at(7).acks_in_window, 1u);
    // A clock before the window start opens a new window too.
    EXPECT_FALSE(keys.accept("{}", 500));
    EXPECT_EQ(keys.catalog.players.at(7).ack_window_start, 500u);
}

TEST(CustomKeyPump, FourDocumentsPerPlayerAndPassAndAFailedSendStaysPending) {
    Catalog catalog;
    std::string item, reason;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(define_custom_key(catalog, "keys", "k" + std::to_string(i), {{"name", "A"}}, item, reason));
    }
    ASSERT_TRUE(catalog.add_player(1, 5));
    ASSERT_TRUE(catalog.add_player(2, 6));
    std::map<std::uint32_t, std::vector<std::string>> sent;
    bool fail_player_2 = true;
    const auto send = [&](std::uint32_t player, const Entry& entry, std::uint64_t) {
        // Player 2 fails on its own, which shows that one player's failed send does not hold up
        // another.
        if (player == 2 && fail_player_2) return false;
        sent[player].push_back(entry.item);
        return true;
    };
    deliver_pending_key_definitions(catalog, send);
    // Pending codes are kept in a sorted set, so the first four go out in code order.
    EXPECT_EQ(sent[1], (std::vector<std::string>{"ck:keys:k0", "ck:keys:k1", "ck:keys:k2", "ck:keys:k3"}));
    // A code leaves the pending set only when its send succeeds, so all six are still waiting.
    EXPECT_EQ(catalog.players.at(2).pending.size(), 6u);
    EXPECT_EQ(catalog.players.at(1).sent.size(), 4u);
    fail_player_2 = false;
    deliver_pending_key_definitions(catalog, send);
    // The second pass sends player 1 the remaining two, 4 + 2 = 6. Player 2 gets its first four
    // and has two left.
    EXPECT_EQ(sent[1].size(), 6u);
    EXPECT_EQ(sent[2].size(), 4u);
}

// Passes that find nothing pending skip the players; a player tracked after them is still sent
// every active definition in the next pass.
TEST(CustomKeyPump, APlayerTrackedAfterIdlePassesIsSentEveryDefinition) {
    OneKey keys;
    ASSERT_EQ(keys.pump().size(), 1u);
    // A successful send is enough to empty the queue; the pump does not wait for an
    // acknowledgement before it falls silent.
    ASSERT_TRUE(keys.pump().empty());
    ASSERT_TRUE(keys.catalog.add_player(8, kEpoch));
    const auto sent = keys.pump();
    ASSERT_EQ(sent.size(), 1u);
    // Only the new player is served. Player 7 had the definition already and is not sent it again.
    EXPECT_EQ(sent[0].first, 8u);
    EXPECT_EQ(json::parse(sent[0].second).at("active"), true);
}

TEST(CustomKeyPump, AStoppedResourceIsSentAgainAsInactive) {
    OneKey keys;
    keys.pump();
    ASSERT_TRUE(keys.accept(keys.ack(kEpoch, 1)));
    CustomKeyItemRegistry registry;
    deactivate_resource_custom_keys(keys.catalog, registry, "keys");
    // Read straight from the entries, since find_entry with false would not return a stopped key.
    const Entry& gate = keys.catalog.entries.at("ck:keys:gate");
    const auto sent = keys.pump();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].second).at("active"), false);
    // The stop gave the key revision 2, yet the recorded sent revision stays 1, so an
    // acknowledgement of the inactive document has nothing to match.
    EXPECT_EQ(keys.catalog.players.at(7).sent.at(gate.wire_id), 1u) << "no sent revision for an inactive key";
    // The earlier acknowledgement no longer counts once the key is inactive.
    EXPECT_FALSE(player_has_custom_key(keys.catalog, 7, gate.item));
}

TEST(CustomKeyRoundRobin, EightOfTwentyPlayersPerPassInIdOrderWrapping) {
    Catalog catalog;
    // Ids 10 to 200 in steps of ten, so a turn is shown to go to the next existing id and not to
    // cursor + 1.
    for (std::uint32_t id = 1; id <= 20; ++id) ASSERT_TRUE(catalog.add_player(id * 10, id));
    std::vector<std::uint32_t> visited;
    // Every player holds nothing. The first keyring is still sent, because the client has had none
    // yet.
    const auto count = [](std::uint32_t, const std::string&) { return std::int64_t{0}; };
    const auto send = [&](std::uint32_t player, const std::string&) {
        visited.push_back(player);
        return true;
    };
    std::vector<std::vector<std::uint32_t>> passes;
    for (std::uint64_t pass = 0; pass < 3; ++pass) {
        visited.clear();
        // The clock moves only 1 ms per pass, so players reached again after the wrap are still
        // inside their 100 ms pause. In the third pass they take four of the eight turns without a
        // send.
        send_custom_key_lists(catalog, 1000 + pass, count, send);
        passes.push_back(visited);
    }
    EXPECT_EQ(passes[0], (std::vector<std::uint32_t>{10, 20, 30, 40, 50, 60, 70, 80}));
    EXPECT_EQ(passes[1], (std::vector<std::uint32_t>{90, 100, 110, 120, 130, 140, 150, 160}));
    EXPECT_EQ(passes[2], (std::vector<std::uint32_t>{170, 180, 190, 200}))
        << "10 to 40 had their turn, but within 100 ms of their keyring";
}

// Players who leave and join between passes, the cursor's own player among them: the turns go on
// in id order after the cursor, and only the new players (whose first keyring is due) are sent one.
TEST(CustomKeyRoundRobin, LeavingAndJoiningPlayersTakeTheirTurnsInIdOrderAfterTheCursor) {
    Catalog catalog;
    for (std::uint32_t id = 1; id <= 6; ++id) ASSERT_TRUE(catalog.add_player(id * 10, id));
    std::vector<std::uint32_t> visited;
    const auto count = [](std::uint32_t, const std::string&) { return std::int64_t{0}; };
    const auto send = [&](std::uint32_t player, const std::string&) {
        visited.push_back(player);
        return true;
    };
    // Six players are fewer than the eight turns of a pass. Each gets one turn, and the cursor
    // stops at 60.
    send_custom_key_lists(catalog, 1000, count, send);
    EXPECT_EQ(visited, (std::vector<std::uint32_t>{10, 20, 30, 40, 50, 60}));
    catalog.remove_player(60);  // the cursor's player
    catalog.remove_player(20);
    for (const std::uint32_t id : {25u, 70u, 5u}) ASSERT_TRUE(catalog.add_player(id, 7));
    visited.clear();
    send_custom_key_lists(catalog, 1050, count, send);
    // The next id after 60 is 70, and then the order wraps to 5. The older players had a keyring
    // 50 ms ago and are passed over.
    EXPECT_EQ(visited, (std::vector<std::uint32_t>{70, 5, 25}));
    // The cursor follows turns, not sends: the last document went to 25, but the last turn went to
    // 50.
    EXPECT_EQ(catalog.keyring_cursor, 50u) << "seven turns from 60: 70, 5, 10, 25, 30, 40, 50";
}

TEST(CustomKeyRoundRobin, AKeyringGoesOutFirstAndThenOnlyWhenItChanges) {
    OneKey keys;
    std::int64_t held = 0;
    std::vector<std::string> documents;
    bool succeed = true;
    // Reads held by reference, so the test changes the player's inventory between passes by
    // assigning to it.
    const auto count = [&](std::uint32_t, const std::string&) { return held; };
    const auto send = [&](std::uint32_t, const std::string& document) {
        if (succeed) documents.push_back(document);
        return succeed;
    };
    send_custom_key_lists(keys.catalog, 1000, count, send);
    send_custom_key_lists(keys.catalog, 1100, count, send);
    send_custom_key_lists(keys.catalog, 1200, count, send);
    // The passes at 1100 and 1200 were due but found the same empty list, so they sent nothing.
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0], R"({"epoch":41,"keys":[],"revision":1})");

    held = 2;
    send_custom_key_lists(keys.catalog, 1250, count, send);
    EXPECT_EQ(documents.size(), 1u) << "within 100 ms of the last turn";
    succeed = false;
    // This pass is due, 100 ms after the turn at 1200, and fails. The failure also starts a new
    // pause, so 1350 is too early and 1400 is the next try.
    send_custom_key_lists(keys.catalog, 1300, count, send);
    succeed = true;
    send_custom_key_lists(keys.catalog, 1350, count, send);
    EXPECT_EQ(documents.size(), 1u) << "a failed send is tried again 100 ms later";
    send_custom_key_lists(keys.catalog, 1400, count, send);
    ASSERT_EQ(documents.size(), 2u);
    // The failed send used up no revision, so the list that arrives is number 2. The key is listed
    // once by its wire id although two are held.
    EXPECT_EQ(documents[1], R"({"epoch":41,"keys":[)" + std::to_string(keys.gate->wire_id) + R"(],"revision":2})");
}

}  // namespace
}  // namespace QELMP::CustomKeys
