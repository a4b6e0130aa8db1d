// The 3D text store of the resource manager: the text rule, the value rules, the limits, owner
// checks, ids that are never handed out twice, and what each change sends to the players.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "resources/Text3DStore.h"
#include "worldapi/WorldApiFixture.h"

namespace QELMP::Test {
namespace {

using Server::is_valid_3d_text;

// Appends whole pieces, so a multi-byte character stays intact, which the fill constructor of
// std::string cannot do as it repeats a single char. With "\xC3\xA9" and 128 the result is 256
// bytes but 128 characters.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(Text3DRule, BytesCharactersAndEncoding) {
    struct Case {
        const char* label;
        std::string text;
        bool valid;
    };
    // Length is limited in characters as well as bytes: 256 'a' are refused, yet 128 two-byte
    // characters, also 256 bytes, pass. The malformed entries are built to look decodable: C0 AF
    // and E0 80 AF both carry the bits of 0x2F, ED A0 80 those of U+D800, and F4 90 80 80 those of
    // U+110000.
    const Case cases[] = {
        {"short", "Shop", true},
        {"256 bytes, 128 characters", repeated("\xC3\xA9", 128), true},
        {"256 one-byte characters", std::string(256, 'a'), false},
        {"129 characters", std::string(129, 'a'), false},
        {"128 characters", std::string(128, 'a'), true},
        {"257 bytes", repeated("\xC3\xA9", 128) + "a", false},
        {"empty", "", false},
        {"tab", "a\tb", false},
        {"line feed", "a\nb", false},
        {"DEL", "a\x7F", false},
        {"e acute", "caf\xC3\xA9", true},
        {"lone lead byte at the end", "caf\xC3", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"encoded surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"four-byte emoji", "\xF0\x9F\x98\x80", true},
        {"stray continuation", "\x80", false},
        {"lead byte F8", "\xF8\x88\x80\x80\x80", false},
    };
    // The label goes into the failure message because several of the texts are not printable
    // UTF-8.
    for (const Case& c : cases) EXPECT_EQ(is_valid_3d_text(c.text), c.valid) << c.label;
}

TEST(Text3DRule, PositionDistanceAndScaleBounds) {
    // Every ordered comparison with NaN is false, so a check that only refuses values below the
    // minimum or above the maximum would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(Server::valid_3d_text_position(1000000, -1000000, 0));
    EXPECT_FALSE(Server::valid_3d_text_position(1000000.001, 0, 0));
    EXPECT_FALSE(Server::valid_3d_text_position(0, nan, 0));
    EXPECT_FALSE(Server::valid_3d_text_position(0, 0, inf));
    // Both ends of the range belong to it; the scale below follows the same rule.
    for (double ok : {1.0, 1000.0}) EXPECT_TRUE(Server::valid_3d_text_draw_distance(ok)) << ok;
    for (double bad : {0.5, 1000.5, nan}) EXPECT_FALSE(Server::valid_3d_text_draw_distance(bad)) << bad;
    for (double ok : {0.25, 5.0}) EXPECT_TRUE(Server::valid_3d_text_scale(ok)) << ok;
    for (double bad : {0.2, 5.1, inf}) EXPECT_FALSE(Server::valid_3d_text_scale(bad)) << bad;
}

// Filled by position, so the order of the fields in Text3D matters. The id 0 is only a filler:
// create returns the id the store chose.
Server::Text3D label(const std::string& owner) { return {0, owner, "x", 0, 0, 0, 30, 1, 255, 255, 255, 255}; }

TEST(Text3DStore, OwnerAndStoreLimits) {
    Server::Text3DStore store;
    // Eight owners with 1024 texts each fill the store to exactly 8192. The two limits are tied
    // here, so a change to either constant needs another owner count.
    for (int owner = 0; owner < 8; ++owner) {
        for (std::size_t i = 0; i < Server::kMaxTexts3DPerOwner; ++i) {
            ASSERT_TRUE(store.create(label("r" + std::to_string(owner))));
        }
        // The 1025th of one owner is refused while the others may still create.
        EXPECT_FALSE(store.create(label("r" + std::to_string(owner))));
    }
    EXPECT_EQ(store.size(), Server::kMaxTexts3D);
    EXPECT_FALSE(store.create(label("late")));  // the 8193rd of the store
    EXPECT_FALSE(store.create(label("")));
    EXPECT_FALSE(store.create(label(std::string(97, 'n'))));
}

TEST(Text3DStore, IdsAreNeverHandedOutTwice) {
    Server::Text3DStore store;
    EXPECT_EQ(store.create(label("a")), 1u);
    EXPECT_EQ(store.create(label("a")), 2u);
    // Erases the highest id and then empties the store, so neither "highest kept id plus one" nor
    // "size plus one" would yield 3. The counter has to outlive the texts.
    store.erase(2);
    store.clear();
    EXPECT_EQ(store.create(label("a")), 3u);
}

class Text3DManager : public WorldApiTest {};

TEST_F(Text3DManager, ChangesSendTheWholeTextAndForeignOwnersAreRefused) {
    // The first call builds the manager and installs the recording sink; later calls return the
    // same manager.
    manager();
    auto id = manager().create_3d_text("shop", "Shop", 1, 2, 3, 30, 1, 255, 255, 255, 255);
    ASSERT_EQ(id, 1u);
    ASSERT_EQ(sent.size(), 1u);
    // Refers into `sent`, whose elements may move when another event is recorded, so it is read
    // before the next change that sends.
    const SentClientEvent& created = sent.back();
    // Player 0 addresses everyone, whereas the join replay names a single player.
    EXPECT_EQ(created.player, 0u);
    EXPECT_EQ(created.resource, "shop");
    EXPECT_EQ(created.event, "qel:3dText:upsert:v1");
    ASSERT_EQ(created.values.size(), 11u);
    // The id travels as a string, the position as doubles and the colour as integers at indexes 7
    // to 10.
    EXPECT_EQ(created.values[0].as_string(), "1");
    EXPECT_EQ(created.values[1].as_string(), "Shop");
    EXPECT_DOUBLE_EQ(created.values[2].as_double(), 1);
    EXPECT_DOUBLE_EQ(created.values[4].as_double(), 3);
    EXPECT_EQ(created.values[7].as_integer(), 255);
    EXPECT_TRUE(created.values[7].is_integer());

    // Another resource can neither change nor destroy it; nothing is sent.
    EXPECT_FALSE(manager().set_3d_text_position("other", *id, 0, 0, 0));
    EXPECT_FALSE(manager().set_3d_text_color("other", *id, 1, 2, 3, 4));
    EXPECT_FALSE(manager().destroy_3d_text("other", *id));
    EXPECT_FALSE(manager().set_3d_text_text("Shop", *id, "x"));  // the owner name is compared byte for byte
    EXPECT_EQ(sent.size(), 1u);

    // A refused value changes nothing; the same value is sent again.
    EXPECT_FALSE(manager().set_3d_text_scale("shop", *id, 5.1));
    EXPECT_TRUE(manager().set_3d_text_scale("shop", *id, 1));
    EXPECT_TRUE(manager().set_3d_text_color("shop", *id, 12, 0, 0, 7));
    // One event from the creation, one from the repeated scale and one from the colour; the
    // refused 5.1 added none.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent.back().values[7].as_integer(), 12);
    EXPECT_EQ(sent.back().values[10].as_integer(), 7);

    EXPECT_TRUE(manager().destroy_3d_text("shop", *id));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent.back().event, "qel:3dText:destroy:v1");
    EXPECT_EQ(sent.back().values.size(), 1u);
    // The id is gone after the first destroy, so even its former owner is refused.
    EXPECT_FALSE(manager().destroy_3d_text("shop", *id));
    EXPECT_EQ(manager().create_3d_text("shop", "Again", 0, 0, 0, 30, 1, 1, 1, 1, 1), 2u);
}

TEST_F(Text3DManager, JoinReplaySendsEveryTextToAConnectedPlayerOnly) {
    manager().create_3d_text("a", "One", 0, 0, 0, 30, 1, 1, 1, 1, 1);
    manager().create_3d_text("b", "Two", 0, 0, 0, 30, 1, 1, 1, 1, 1);
    // Drops the two creation events, so that only the replay is counted below.
    sent.clear();
    // Connected before the first event, so the double 7.0 can only be refused for its type.
    connected.insert(7);
    manager().trigger_server_event("onPlayerJoin", {Server::ScriptValue::from_double(7.0)});
    EXPECT_TRUE(sent.empty()) << "a double is not a player id";
    manager().trigger_server_event("onPlayerJoin", {Server::ScriptValue::from_integer(8)});
    EXPECT_TRUE(sent.empty()) << "player 8 is not connected";
    manager().trigger_server_event("onPlayerJoin", {Server::ScriptValue::from_integer(7)});
    ASSERT_EQ(sent.size(), 2u);
    for (const SentClientEvent& e : sent) {
        EXPECT_EQ(e.player, 7u);
        EXPECT_EQ(e.event, "qel:3dText:upsert:v1");
    }
}

TEST_F(Text3DManager, StoppedResourceLosesItsTextsAndIdsStayUnused) {
    start("signs", R"(
        create3DText("A", 0, 0, 0)
        create3DText("B", 0, 0, 0)
    )");
    start("other", R"(create3DText("C", 0, 0, 0))");
    sent.clear();
    std::string error;
    // A failed ASSERT inside the lambda leaves only the lambda, and the test goes on with the
    // checks below.
    capture([&] { ASSERT_TRUE(manager().stop_resource("signs", error)) << error; });
    const auto destroyed = sent_named("qel:3dText:destroy:v1");
    ASSERT_EQ(destroyed.size(), 2u);
    for (const SentClientEvent& e : destroyed) {
        EXPECT_EQ(e.resource, "signs");
        EXPECT_EQ(e.player, 0u);
    }
    // Only "C" of the other resource is left.
    EXPECT_EQ(manager().texts_3d().size(), 1u);
    // The earlier scripts took ids 1 to 3, so the restarted resource gets 4 although 1 and 2 are
    // free again.
    const auto restarted = start("signs", R"(outputDebugString(create3DText("A", 0, 0, 0)))");
    EXPECT_EQ(restarted, std::vector<std::string>{"4"});
}

TEST_F(Text3DManager, TextsWithoutSinkAreKeptForTheJoinReplay) {
    // Must be set before `start`, which makes the first manager() call: the flag is read only
    // while the manager is built.
    with_sink = false;
    const auto lines = start("early", R"(outputDebugString(tostring(create3DText("Early", 0, 0, 0))))");
    EXPECT_EQ(lines, std::vector<std::string>{"1"});
    EXPECT_EQ(manager().texts_3d().size(), 1u);
}

}  // namespace
}  // namespace QELMP::Test
