/*
 * Builds the nameplate packet that one player receives about another and checks its flags, text
 * and revision. The view is put together from an override registry, a registry of stored player
 * states and the two sessions, whose tokens must match their registration. The helpers read the
 * finished packet back, the text straight from its bytes. A separate table covers the rule for
 * which texts may be shown, and the last test writes into a stored state to see that rule applied
 * while a view is built.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/players/NameplateView.h"

namespace QELMP::RelayTest {
namespace {

using Server::PlayerSession;

struct Viewers {
    Server::NameplateOverrideRegistry overrides;
    Server::NameplateStateRegistry states;
    PlayerSession viewer;
    PlayerSession target;

    Viewers() {
        viewer.player_id = 1;
        viewer.name = "Viewer";
        target.player_id = 2;
        target.name = "Target";
        // Each session keeps its id with the token from its registration; without a matching pair
        // the view is refused.
        for (PlayerSession* s : {&viewer, &target}) {
            s->nameplate_generation = {s->player_id, overrides.register_player(s->player_id)};
        }
    }

    // Not a plain read: a build creates the target's state if there is none and gives the packet a
    // higher revision than the one before.
    Net::NameplateStatePacket build() { return Server::build_nameplate_view(overrides, states, viewer, target); }
};

std::uint16_t flags_of(const Net::NameplateStatePacket& packet) { return packet.get(Net::NameplateStatePacket::flags); }
std::uint32_t revision_of(const Net::NameplateStatePacket& packet) {
    return packet.get(Net::NameplateStatePacket::revision);
}

// The text field starts at byte 21 and is 96 bytes long. A text may fill it completely and leave
// no room for a NUL, so the length is bounded by the field.
std::string text_of(const Net::NameplateStatePacket& packet) {
    const auto* text = reinterpret_cast<const char*>(packet.data() + 21);
    return std::string(text, strnlen(text, 96));
}

TEST(NameplateView, AViewerSeesTheTargetsOwnNameplateWithRisingRevisions) {
    Viewers v;
    const Net::NameplateStatePacket first = v.build();
    EXPECT_EQ(first.get(Net::NameplateStatePacket::target_id), 2u);
    EXPECT_EQ(flags_of(first), 1);  // visible, name, id shown
    EXPECT_EQ(first.get(Net::NameplateStatePacket::reserved_id), -1);
    EXPECT_EQ(text_of(first), "");
    // The first byte after the text field, 21 + 96.
    EXPECT_EQ(first.bytes[117], 0);
    const Net::NameplateStatePacket second = v.build();
    // Nothing changed between the two builds, and the revision rises all the same.
    EXPECT_GT(revision_of(second), revision_of(first));
    ASSERT_NE(v.states.find(2), nullptr);  // created on first use
}

TEST(NameplateView, NoViewOfOneselfOrOfAnUnregisteredPlayer) {
    Viewers v;
    EXPECT_EQ(flags_of(Server::build_nameplate_view(v.overrides, v.states, v.target, v.target)), 4);
    // Changes the token in the session alone, so it no longer agrees with the registry.
    v.target.nameplate_generation.generation += 1;  // an earlier session's token
    const Net::NameplateStatePacket stale = v.build();
    EXPECT_EQ(flags_of(stale), 4);
    EXPECT_EQ(text_of(stale), "");
    EXPECT_FALSE(Server::resolve_nameplate_view(v.overrides, v.states, v.viewer, v.target));
}

TEST(NameplateView, TheNameplateTextRule) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Two limits apply together, 48 code points and 96 bytes, and the rows sit on either side of
    // each.
    const Case cases[] = {
        {"", false},
        {"Guard Captain", true},
        {std::string(48, 'a'), true},
        {std::string(49, 'a'), false},  // 49 code points
        {[] {
             std::string s;
             // Two bytes for each character, so 48 of them reach both limits exactly.
             for (int i = 0; i < 48; ++i) s += "\xc3\xa9";
             return s;
         }(),
         true},  // 96 bytes
        {[] {
             std::string s;
             // Three bytes for each character: 33 is well under 48 code points, so the byte limit
             // alone refuses this one.
             for (int i = 0; i < 33; ++i) s += "\xe2\x82\xac";
             return s;
         }(),
         false},  // 99 bytes
        {"tab\there", false},
        {"a<b", false},
        {"a&b", false},
        {"zero\xe2\x80\x8bwidth", false},  // U+200B
        {"bom\xef\xbb\xbf", false},        // U+FEFF
        {"\xc0\xaf", false},               // overlong
        {"\xed\xa0\x80", false},           // surrogate
        {"\xf4\x90\x80\x80", false},       // above U+10FFFF
        {"\xe2\x82", false},               // cut short
        {"\xc2\x85", false},               // C1 control
        {"\xf0\x9f\x97\xa1 ok", true},
    };
    for (const Case& c : cases) EXPECT_EQ(Server::valid_nameplate_text(c.text, false), c.valid) << c.text;
    // The second argument says whether an empty text is allowed; the table's first row has the
    // opposite answer.
    EXPECT_TRUE(Server::valid_nameplate_text("", true));
}

TEST(NameplateView, ACustomTextIsSentAndAnInvalidOneHidesTheText) {
    Viewers v;
    // Stands in for the providers, which replace a player's stored state when a script sets it.
    auto& state = const_cast<Net::NameplateStatePacket&>(v.states.ensure_player(2));
    // Clears the whole field before copying, as a shorter text would otherwise keep the tail of
    // the longer one: "The Guard" has 9 bytes, the next text 8. The text must fit in 96 bytes.
    const auto store = [&](std::uint16_t flags, const std::string& text) {
        state.set(Net::NameplateStatePacket::flags, flags);
        std::memset(state.data() + 21, 0, 96);
        std::memcpy(state.data() + 21, text.data(), text.size());
    };
    store(1 | 2 | 4, "The Guard");
    Net::NameplateStatePacket packet = v.build();
    EXPECT_EQ(flags_of(packet), 1 | 2 | 4);
    EXPECT_EQ(text_of(packet), "The Guard");

    // Written straight into the state, so the control character meets the text rule when the view
    // is built. The text is dropped and both stored flags go with it.
    store(1 | 2, "bad\x01text");
    packet = v.build();
    EXPECT_EQ(flags_of(packet), 0);
    EXPECT_EQ(text_of(packet), "");
}

}  // namespace
}  // namespace QELMP::RelayTest
