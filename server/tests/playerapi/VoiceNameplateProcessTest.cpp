// Voice settings and nameplates changed by real Lua resources in the running server, seen by real
// test clients: per-viewer overrides reach only their viewer, an own nameplate change reaches the
// viewers that have the player streamed in, slots belong to one resource until it stops, the
// mutation bucket refuses a change it has no token for, and a voice write reaches every client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admission/RunningServer.h"
#include "protocol/clientevents/ClientEvent.h"
#include "relay/RelayClients.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using RelayTest::count_about;
using RelayTest::last_about;
using RelayTest::read_at;
using RelayTest::Walker;

// Packet type numbers as the clients receive them. They are handed to count_about, last_about and
// about together with Bravo's id to pick packets out of a client's history.
constexpr std::uint8_t kTypeVoiceState = 56;
constexpr std::uint8_t kTypeNameplate = 57;

// Each action prints "<name> <results>" so that the test reads what the functions answered.
constexpr const char* kDemoScript = R"(
local function say(name, ...)
    local parts = {}
    for i = 1, select("#", ...) do parts[#parts + 1] = tostring((select(i, ...))) end
    print(name .. " " .. table.concat(parts, ","))
end

local actions = {
    guard = function(a, b, c)
        say("guard", setPlayerNameplateTextFor(a, b, "Guard"))
        local s = getPlayerNameplateStateFor(c, b)
        say("seen", s.text, s.visible, s.idVisible, s.textOverridden, s.textOverride)
        local t = getPlayerNameplateStateFor(a, b)
        say("guarded", t.text, t.textOverridden, t.textOverride, t.visibleOverride, t.idVisibilityOverridden)
        say("textFor", getPlayerNameplateTextFor(a, b), GetPlayerNameplateTextFor(c, b))
    end,
    own = function(a, b)
        say("own", setPlayerNameplateText(b, "Boss"), getPlayerNametagText(b))
    end,
    ownAgain = function(a, b)
        say("ownAgain", setPlayerNametagText(b, "Boss"))
    end,
    ownReset = function(a, b)
        say("ownReset", setPlayerNameplateText(b, ""), getPlayerNameplateText(b))
    end,
    hideFor = function(a, b)
        say("hideFor", setPlayerNameplateVisibleFor(a, b, false), setPlayerNameplateVisibleFor(a, b, false))
    end,
    textFor = function(a, b)
        say("textFor", setPlayerNameplateTextFor(a, b, "Scout"), setPlayerNameplateVisibleFor(a, b, true))
    end,
    burst = function(a, b)
        say("burst", setPlayerNameplateVisibleFor(a, b, false), setPlayerNameplateIdVisibleFor(a, b, false),
            resetPlayerNameplateVisibleFor(a, b), setPlayerNameplateIdVisibleFor(a, b, false))
    end,
    args = function(a, b)
        say("lenient", setPlayerNameplateVisible(b + 0.4, nil), isPlayerNametagShowing(tostring(b)),
            setPlayerNameplateVisible(b, 1), setPlayerNameplateText(b, 123), getPlayerNameplateText(b),
            setPlayerNameplateText(b, "a&b"), getPlayerNameplateText(b), resetPlayerNametagText(b, "extra"))
        say("args", setPlayerNameplateIdVisibleFor(a, b + 0.5, true), setPlayerNameplateIdVisibleFor(a, tostring(b), true),
            setPlayerNameplateIdVisibleFor(a, b, nil), setPlayerNameplateIdVisibleFor(a, b, true, 1),
            setPlayerNameplateIdVisible(b, nil), isPlayerNameplateIdVisible(b, 1), setPlayerNameplateTextFor(a, b, 5),
            setPlayerNameplateTextFor(a, b, "a<b"), setPlayerNameplateTextFor(a, b, string.rep("x", 49)))
    end,
    voice = function(a, b)
        say("voice", setPlayerVoiceMode(b, "CHANNEL"), getPlayerVoiceMode(b), setPlayerVoiceMode(b, "loud"),
            setPlayerVoiceRange(b, 500), getPlayerVoiceRangePreset(b), getPlayerVoiceRange(b),
            setPlayerVoiceRange(b, 0), setPlayerVoiceVolume(b, 2.01), setPlayerVoiceVolume(b, -0.5),
            setPlayerVoiceChannel(b, 7.6), getPlayerVoiceChannel(b), setPlayerVoiceChannel(b, 4294967296),
            isPlayerTalking(b), isPlayerTalking(4000))
    end,
}

addEvent("act", true)
addEventHandler("act", root, function(sender, name, a, b, c)
    actions[name](a, b, c)
    print("done " .. name)
end)
addEventHandler("onPlayerNameplateChange", root, function(...) say("nameplateChange", ...) end)
addEventHandler("onPlayerVoiceStateChange", root, function(player) say("voiceChange", player, getPlayerVoiceMode(player)) end)
)";

// A second resource that owns the visible slot of a pair.
constexpr const char* kOtherScript = R"(
addEvent("actOther", true)
addEventHandler("actOther", root, function(sender, name, a, b)
    if name == "hideFor" then print("hideFor " .. tostring(setPlayerNameplateVisibleFor(a, b, false))) end
    print("done " .. name)
end)
)";

// Lays out a resource with a single server-side script: scripts.xml names server.lua, and
// server.lua holds the given Lua text. It has to run before the server starts, so start() calls it
// from the callback that fills the server folder.
void write_resource(TestSupport::ServerFolder& folder, const std::string& name, const char* script) {
    TestSupport::write_file(folder.dir() / ("resources/" + name + "/scripts.xml"),
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / ("resources/" + name + "/server.lua"), script);
}

// The part of a nameplate packet the tests look at. In flags, bit 0 goes with a visible plate and
// bit 1 with a custom text: 1 is visible with no custom text, 2 is hidden with one, 3 is visible
// with one.
struct Plate {
    std::uint16_t flags = 0;
    std::string text;
};

// Reads the fields at fixed byte offsets: flags as 16 bits at 15 and the text from 21. The caller
// must pass a nameplate packet, because nothing here checks its type or length.
Plate plate_of(const ReceivedPacket& packet) {
    Plate plate;
    plate.flags = read_at<std::uint16_t>(packet, 15);
    const char* text = reinterpret_cast<const char*>(packet.bytes.data() + 21);
    // The text ends at the first zero byte or after 96 bytes, so a field filled to its end needs
    // no terminator.
    plate.text.assign(text, strnlen(text, 96));
    return plate;
}

// Drives a real server process with four clients. A test calls start(), then act() sends a client
// event that runs a Lua action. The answers are read back from the server's console output, while
// the effect on viewers is read from the packets each client has collected. Packets arrive only
// while pump() services the clients, so a check on them has to follow a pump().
class VoiceNameplateProcess : public ::testing::Test {
protected:
    // The extra text is appended behind the [resources] section, so it must open a section of its
    // own to set anything else, as "[nameplates]\n..." does.
    void start(const std::string& extra = "") {
        server = std::make_unique<RunningServer>(
            [](TestSupport::ServerFolder& folder) {
                write_resource(folder, "demo", kDemoScript);
                write_resource(folder, "other", kOtherScript);
            },
            "[resources]\nautostart = demo,other\n" + extra);
        ASSERT_TRUE(server->ready) << server->child->output();
        // Alpha and Charlie stand by Bravo; Delta is far away and never sees it.
        const char* names[] = {"Alpha", "Bravo", "Charlie", "Delta"};
        const float xs[] = {0.0f, 100.0f, 200.0f, 900000.0f};
        // The join order fixes the indexes: clients, ids, walkers and places are parallel, with
        // Alpha at 0, Bravo at 1, Charlie at 2 and Delta at 3. The accessors below and act() rely
        // on it.
        for (int i = 0; i < 4; ++i) {
            clients.push_back(server->join(names[i]));
            ids.push_back(RunningServer::own_id(*clients.back()));
            ASSERT_NE(ids.back(), 0u) << server->child->output();
        }
        // Places are reported only once all four have joined, because report_places() walks over
        // four clients.
        for (int i = 0; i < 4; ++i) places[i] = xs[i];
        report_places();
        // A packet of type 4 about Bravo is taken as the sign that a viewer has Bravo streamed in.
        // Without this wait a nameplate change could come before Alpha or Charlie is a viewer.
        ASSERT_TRUE(pump([&] {
            return count_about(alpha(), 4, bravo_id()) > 0 && count_about(charlie(), 4, bravo_id()) > 0;
        })) << server->child->output();
        // The condition never holds, so this services the clients for the whole 200 ms. That a
        // packet did not come can be checked only after it had time to arrive; the same form is
        // used in the tests below.
        pump([] { return false; }, 200);  // Delta stays out of range
        ASSERT_EQ(count_about(delta(), 4, bravo_id()), 0u);
    }

    // A server that did start must also shut down with exit code 0, even when the test itself
    // failed. The null check covers a start() that never got as far as creating one.
    void TearDown() override {
        if (!server) return;
        EXPECT_EQ(server->quit(), 0) << server->child->output();
    }

    // The clients report their places again while the test waits, as a game client does: a
    // snapshot left for 10 s goes stale and its player is streamed out of the others' view, which
    // a slow (sanitized, loaded) run would otherwise reach mid-test.
    void report_places() {
        // Only x differs between the players; the two other coordinates stay 0.
        for (int i = 0; i < 4; ++i) walkers[i].report(*clients[i], places[i], 0.0f, 0.0f);
        last_report = std::chrono::steady_clock::now();
    }

    // Services the clients until done() holds and returns true, or returns false once the time is
    // up. The condition is tested first, so one that already holds returns at once without
    // receiving anything.
    bool pump(const std::function<bool()>& done, int timeout_ms = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline) return false;
            // Reporting from inside the wait keeps the players fresh however long a test takes, as
            // long as it waits through pump().
            if (now - last_report > kReportEvery) report_places();
            for (auto& client : clients) client->service(1);
        }
        return true;
    }

    // Alpha asks `resource` to run the action with (Alpha, Bravo, Charlie) and waits for its line.
    std::string act(const std::string& action, const std::string& resource = "demo") {
        // The handlers get the sender first and then these arguments, so the action name becomes
        // "name" and the three ids become a, b and c.
        Net::ClientEvent event;
        // Counts up before use: the first event of a test carries 1 and no number is used twice.
        event.sequence = ++sequence;
        // The channel selects the resource, and the two resources listen under different event
        // names, so the name has to change along with it.
        event.channel = resource;
        event.event_name = resource == "demo" ? "act" : "actOther";
        event.arguments = {Server::ScriptValue::from_string(action), Server::ScriptValue::from_integer(ids[0]),
                           Server::ScriptValue::from_integer(ids[1]), Server::ScriptValue::from_integer(ids[2])};
        std::vector<std::uint8_t> bytes;
        EXPECT_TRUE(Net::encode_event_arguments(event, bytes));
        alpha().send(bytes);
        // The handler prints "done" after the action has returned, so once this line is out, the
        // lines printed by the action itself are out too. The closing newline keeps "done own"
        // from matching "done ownAgain".
        const std::string done = tag(resource) + "done " + action + "\n";
        // Compares counts instead of looking for the line, since the same action may already have
        // run in this test.
        const std::size_t seen = count_of(done);
        pump([&] { return count_of(done) > seen; });
        // The space after the name does the same job here: "own " does not match a line that
        // starts with "ownAgain ".
        return line_after(action + " ", resource);
    }

    // Searches the whole console output from the start on each call, so the number can only grow
    // while a test runs.
    std::size_t count_of(const std::string& text) const {
        const std::string out = server->child->output();
        std::size_t count = 0;
        for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
        return count;
    }

    // How a resource's print starts on the console.
    static std::string tag(const std::string& resource) { return "\n[lua][" + resource + "][info] "; }

    // The rest of the resource's last printed line that starts with `text`, or "".
    std::string line_after(const std::string& text, const std::string& resource = "demo") const {
        const std::string out = server->child->output();
        const std::string prefix = tag(resource).substr(1) + text;
        // Searches from the end for the latest matching line. The leading newline ties the match
        // to the start of a line, so the same text inside another message is not taken.
        const std::size_t at = out.rfind("\n" + prefix);
        if (at == std::string::npos) return {};
        // A line whose end has not been written yet counts as not found, so no half answer is
        // returned.
        const std::size_t end = out.find('\n', at + 1);
        if (end == std::string::npos) return {};
        // The position found is that of the newline, hence the + 1. For "own " in demo the prefix
        // is 18 + 4 = 22 characters, so "[lua][demo][info] own true,Boss" gives "true,Boss".
        return out.substr(at + 1 + prefix.size(), end - at - 1 - prefix.size());
    }

    // Counts over everything the client has received, including what came during start(). Tests
    // therefore take a count beforehand and compare with it.
    std::size_t plates(const TestClient& client) const { return count_about(client, kTypeNameplate, bravo_id()); }
    Plate last_plate(const TestClient& client) const {
        // last_about gives an index into the client's packets, so a nameplate packet about Bravo
        // must have arrived before this is called.
        return plate_of(client.packets[last_about(client, kTypeNameplate, bravo_id())]);
    }

    TestClient& alpha() { return *clients[0]; }
    TestClient& bravo() { return *clients[1]; }
    TestClient& charlie() { return *clients[2]; }
    TestClient& delta() { return *clients[3]; }
    std::uint32_t bravo_id() const { return ids[1]; }
    // The id as the Lua print shows it, for comparing with console lines.
    std::string id(int index) const { return std::to_string(ids[index]); }

    // Declared before clients, so it is destroyed after them.
    std::unique_ptr<RunningServer> server;
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<std::uint32_t> ids;
    Walker walkers[4];
    float places[4] = {};
    static constexpr std::chrono::milliseconds kReportEvery{1000};
    std::chrono::steady_clock::time_point last_report;
    std::uint32_t sequence = 0;
};

// Alpha gets a text override for Bravo while Charlie, standing just as near, must notice nothing.
// The second half changes Bravo's voice settings, which must reach even Delta, who does not have
// Bravo in view.
TEST_F(VoiceNameplateProcess, OverrideReachesOnlyItsViewerAndVoiceModeReachesEveryone) {
    start();
    const std::size_t charlie_before = plates(charlie());
    ASSERT_EQ(act("guard"), "true") << server->child->output();
    ASSERT_TRUE(pump([&] { return last_plate(alpha()).text == "Guard"; })) << server->child->output();
    EXPECT_EQ(last_plate(alpha()).flags, 3);
    // Charlie's view of Bravo: the text is still the player's name, and the override fields answer
    // false because nothing was set for this pair.
    EXPECT_EQ(line_after("seen "), "Bravo,true,true,false,false");
    // Alpha's view: only the text slot was written, so the visible and id slots report no
    // override.
    EXPECT_EQ(line_after("guarded "), "Guard,true,Guard,false,false");
    // The second answer is Charlie's, where no override exists, and it is read through the
    // capitalised name of the same function.
    EXPECT_EQ(line_after("textFor "), "Guard,false");
    pump([] { return false; }, 100);
    EXPECT_EQ(plates(charlie()), charlie_before);
    EXPECT_EQ(last_plate(charlie()).flags, 1);

    // A baseline for each client, because voice packets about Bravo may already have come in
    // before the action.
    std::vector<std::size_t> voice_before;
    for (auto& client : clients) voice_before.push_back(count_about(*client, kTypeVoiceState, bravo_id()));
    // In call order: "CHANNEL" is accepted and read back in lower case, while "loud" is refused.
    // Range 500 is accepted and makes the preset "custom"; range 0 is refused, as are volumes 2.01
    // and -0.5. Channel 7.6 is rounded to 8, and 4294967296, one more than 32 bits can hold, is
    // refused. The last two say that neither Bravo nor the unknown player 4000 is talking.
    EXPECT_EQ(act("voice"), "true,channel,false,true,custom,500,false,false,false,true,8,false,false,false")
        << server->child->output();
    ASSERT_TRUE(pump([&] {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (count_about(*clients[i], kTypeVoiceState, bravo_id()) <= voice_before[i]) return false;
        }
        return true;
    })) << server->child->output();
    // The first write: mode 2 ("channel").
    for (std::size_t i = 0; i < clients.size(); ++i) {
        std::size_t seen = 0;
        for (const ReceivedPacket& packet : clients[i]->packets) {
            // The counter moves only for voice packets about Bravo, because the type test comes
            // first. With a baseline of 2, the packets numbered 0 and 1 are skipped and the third
            // is checked.
            if (!RelayTest::about(packet, kTypeVoiceState, bravo_id()) || seen++ < voice_before[i]) continue;
            EXPECT_EQ(packet.bytes.size(), 39u);
            // The mode sits at byte 23.
            EXPECT_EQ(packet.bytes[23], 2);
            break;
        }
    }
    EXPECT_NE(server->child->output().find("voiceChange " + id(1) + ",channel"), std::string::npos)
        << server->child->output();
}

// A change of Bravo's own plate goes to Alpha and Charlie once and never to Delta. Setting the
// same value again succeeds but sends nothing.
TEST_F(VoiceNameplateProcess, OwnChangeReachesViewersWithThePlayerStreamedInOnce) {
    start();
    const std::size_t alpha_before = plates(alpha()), charlie_before = plates(charlie());
    // Written through the Nameplate name and read through the Nametag one, which shows that both
    // work on the same text.
    EXPECT_EQ(act("own"), "true,Boss");
    ASSERT_TRUE(pump([&] { return plates(alpha()) > alpha_before && plates(charlie()) > charlie_before; }));
    for (TestClient* viewer : {&alpha(), &charlie()}) {
        EXPECT_EQ(last_plate(*viewer).text, "Boss");
        EXPECT_EQ(last_plate(*viewer).flags, 3);
    }
    // The event carries the player, the new text and, at the end, the resource that made the
    // change.
    EXPECT_EQ(line_after("nameplateChange "), id(1) + ",Boss,true,demo");
    EXPECT_EQ(act("ownAgain"), "true");
    // Leaves time for a second packet to arrive, so that the exact counts below mean something.
    pump([] { return false; }, 150);
    EXPECT_EQ(plates(alpha()), alpha_before + 1);
    EXPECT_EQ(plates(charlie()), charlie_before + 1);
    EXPECT_EQ(plates(delta()), 0u);
    EXPECT_EQ(line_after("nameplateChange "), id(1) + ",Boss,true,demo");  // no second event

    // An empty text removes the custom one: the setter answers true, and the getter then answers
    // false instead of a string.
    EXPECT_EQ(act("ownReset"), "true,false");
    ASSERT_TRUE(pump([&] { return plates(alpha()) > alpha_before + 1; }));
    // The custom text bit is gone and the packet's text is empty; the player's name is not sent in
    // its place.
    EXPECT_EQ(last_plate(alpha()).flags, 1);
    EXPECT_EQ(last_plate(alpha()).text, "");
}

// Ownership is kept per slot and not per pair: other holds the visible slot for Alpha and Bravo,
// while demo can still take the text slot of the same pair.
TEST_F(VoiceNameplateProcess, SlotsBelongToOneResourceUntilItStops) {
    start();
    EXPECT_EQ(act("hideFor", "other"), "true") << server->child->output();
    // The visible slot is other's; the text slot is free.
    EXPECT_EQ(act("textFor"), "true,false");
    ASSERT_TRUE(pump([&] { return last_plate(alpha()).text == "Scout"; }));
    EXPECT_EQ(last_plate(alpha()).flags, 2);  // hidden, custom text
    // The text stays "Scout" across the stop, so the new packet is recognised by the count and not
    // by its content.
    const std::size_t before = plates(alpha());
    server->child->console("stop other");
    ASSERT_TRUE(pump([&] { return plates(alpha()) > before; })) << server->child->output();
    // Stopping other removes its hiding, which turns flags 2 into 3, while the text set by demo
    // stays.
    EXPECT_EQ(last_plate(alpha()).flags, 3);
    EXPECT_EQ(last_plate(alpha()).text, "Scout");
    EXPECT_EQ(act("hideFor"), "true,true");  // free again; the second is unchanged
}

TEST_F(VoiceNameplateProcess, EmptyBucketRefusesTheNextChangeButNotAReset) {
    start("[nameplates]\nmutationsPerSecond = 1\nmutationBurst = 1\n");
    // The first change takes the one token and the second finds none. The reset goes through
    // without a token and gives none back, so the last change is refused too. The four calls run
    // in one handler, leaving practically no time for a refill at one token a second.
    EXPECT_EQ(act("burst"), "true,false,true,false") << server->child->output();
}

// Compares how two groups of functions treat odd arguments. The action prints the lenient line
// first and the args line second, so both are there when act() returns.
TEST_F(VoiceNameplateProcess, StrictAndLenientArguments) {
    start();
    // Refused here: an id with a fraction, an id given as a string, nil as the value, an extra
    // argument, a number as the text, a text with "<" and one of 49 characters.
    EXPECT_EQ(act("args"), "false,false,false,false,false,false,false,false,false") << server->child->output();
    // Here b + 0.4 with a nil value is accepted, as are 1 for a boolean, the number 123 as text
    // and an extra argument to the reset. A text with "&" is still refused and leaves 123 in
    // place.
    EXPECT_EQ(line_after("lenient "), "true,false,true,true,123,false,123,true");
}

}  // namespace
}  // namespace QELMP::Test
