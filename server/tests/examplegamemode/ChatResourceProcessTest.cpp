// The shipped "chat" resource in the running server with two real clients: a typed line sent as
// "chat:say" reaches both players as "qel:chatOutput", a "/" line runs as a command in another
// resource, and a line with a stale sequence or a control character reaches nobody.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/clientevents/ClientEvent.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"
#include "support/ScriptedServerProcess.h"

namespace QELMP::Test {
namespace {

namespace fs = std::filesystem;
using Server::ScriptValue;

// The chat lines a client received, each with the resource that sent it.
struct ChatLine {
    std::string text;
    std::string sender;
    friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

std::vector<ChatLine> received_chat(const TestClient& client) {
    std::vector<ChatLine> lines;
    for (const Net::ClientEvent& event : received_events(client, "chat", "qel:chatOutput")) {
        if (event.arguments.size() == 6)
            lines.push_back({event.arguments[0].as_string(), event.arguments[5].as_string()});
    }
    return lines;
}

// A game mode beside the chat resource, with one command that echoes its arguments.
constexpr const char* kGameMode = R"lua(
addCommandHandler("echo", function(player, name, ...)
    outputChatBox("echo " .. select("#", ...) .. ": " .. table.concat({...}, "|"), player)
end)
)lua";

class ChatResourceProcess : public ScriptedServerProcess {
protected:
    void SetUp() override {
        const fs::path shipped = fs::path(QELMP_TEST_SOURCE_DIR) / ".." / "resources" / "chat";
        fs::create_directories(folder.dir() / "resources");
        fs::copy(shipped, folder.dir() / "resources" / "chat", fs::copy_options::recursive);
        start(kGameMode, "[resources]\nautostart = chat, demo\n");
    }

    void say(TestClient& client, std::uint32_t sequence, const std::string& line) {
        send_client_event(client, sequence, "chat", "chat:say", {ScriptValue::from_string(line)});
    }

    bool saw(const TestClient& client, const ChatLine& line) {
        return pump_until([&] {
            for (const ChatLine& each : received_chat(client))
                if (each == line) return true;
            return false;
        });
    }

    static std::size_t count(const TestClient& client, const std::string& text) {
        std::size_t n = 0;
        for (const ChatLine& each : received_chat(client)) n += each.text == text ? 1 : 0;
        return n;
    }
};

TEST_F(ChatResourceProcess, CarriesTypedLinesAndCommandsBetweenTwoPlayers) {
    TestClient& alpha = add_client("Alpha");
    TestClient& bravo = add_client("Bravo");
    join(alpha);
    join(bravo);

    say(alpha, 1, "hello there");
    ASSERT_TRUE(saw(bravo, {"Alpha: hello there", "chat"})) << child->output();
    ASSERT_TRUE(saw(alpha, {"Alpha: hello there", "chat"})) << child->output();
    EXPECT_TRUE(output_has("Alpha: hello there")) << child->output();

    // A stale sequence (not above the last accepted one) and a line with a control character are
    // dropped; the next good line shows that both were read and passed over.
    say(alpha, 1, "stale line");
    say(alpha, 2, std::string("bell\x07"));
    say(alpha, 3, "after");
    ASSERT_TRUE(saw(bravo, {"Alpha: after", "chat"})) << child->output();
    EXPECT_EQ(count(bravo, "Alpha: stale line"), 0u);
    EXPECT_EQ(count(bravo, "Alpha: bell\x07"), 0u);

    // A "/" line runs as a command of another resource, its words as separate arguments; the
    // answer goes to the typing player only.
    say(bravo, 1, "/echo one  two three");
    ASSERT_TRUE(saw(bravo, {"echo 3: one|two|three", "demo"})) << child->output();
    say(bravo, 2, "/nosuch");
    ASSERT_TRUE(saw(bravo, {"Unknown command: nosuch", "chat"})) << child->output();
    EXPECT_EQ(count(alpha, "echo 3: one|two|three"), 0u);
}

// What a player types cannot pass for another line: invisible, reordering and line-breaking
// characters go, bad bytes show as U+FFFD, padding collapses; the log gets the same text.
TEST_F(ChatResourceProcess, RelaysALineCleanOfWhatCouldImitateAnotherLine) {
    TestClient& alpha = add_client("Alpha");
    TestClient& bravo = add_client("Bravo");
    join(alpha);
    join(bravo);
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string typed;
        std::string shown;
    };
    const Case cases[] = {
        {"hi\xE2\x80\xA8"
         "Bravo: I give up",
         "hi Bravo: I give up"},                 // U+2028
        {"hi\xE2\x80\xA9x\xC2\x85y", "hi x y"},  // U+2029, U+0085
        {"\xE2\x80\xAE"
         "evil\xE2\x81\xA6"
         "x\xE2\x80\x8F",
         "evilx"},                                                       // RLO, LRI, RLM
        {"ze\xE2\x80\x8Bro\xEF\xBB\xBFwidth\xE2\x81\xA0", "zerowidth"},  // ZWSP, BOM, WJ
        {"bad\xFF\xC0\xAF"
         "end\xE0\x80",
         "bad" + replacement + replacement + replacement + "end" + replacement +
             replacement},  // invalid, overlong, cut
        {"\xED\xA0\x80"
         "s",
         replacement + replacement + replacement + "s"},  // a surrogate
        {"pad" + std::string(150, ' ') +
             "\xE3\x80\x80"
             "Bravo: hi  ",
         "pad Bravo: hi"},                                                 // spaces, U+3000
        {"caf\xC3\xA9 \xF0\x9F\x99\x82", "caf\xC3\xA9 \xF0\x9F\x99\x82"},  // kept as it is
    };
    std::uint32_t sequence = 0;
    for (const Case& c : cases) {
        say(alpha, ++sequence, c.typed);
        ASSERT_TRUE(saw(bravo, {"Alpha: " + c.shown, "chat"})) << c.shown << child->output();
        EXPECT_TRUE(output_has("Alpha: " + c.shown)) << child->output();
    }
    // Nothing but invisible marks and separators is no line at all.
    say(alpha, ++sequence, "\xE2\x80\x8B\xE2\x80\xA8  \xE2\x80\xAE");
    say(alpha, ++sequence, "after");
    ASSERT_TRUE(saw(bravo, {"Alpha: after", "chat"})) << child->output();
    std::size_t fromAlpha = 0;
    for (const ChatLine& each : received_chat(bravo)) fromAlpha += each.text.rfind("Alpha: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(fromAlpha, std::size(cases) + 1);
    for (const char* raw : {"\xE2\x80\xA8", "\xE2\x80\xAE", "\xC2\x85", "\xFF", "pad  "})
        EXPECT_EQ(child->output().find(raw), std::string::npos) << "the log got the raw text";
}

}  // namespace
}  // namespace QELMP::Test
