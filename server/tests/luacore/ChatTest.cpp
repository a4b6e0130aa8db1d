// outputChatBox: its receivers by target, the message bounds, the colours and the flag.
#include "CoreApiTestSupport.h"

#include <string>
#include <vector>

namespace QELMP::Server::Testing {
namespace {

class ChatTest : public CoreApiTest {
protected:
    void SetUp() override {
        CoreApiTest::SetUp();
        // The largest 32-bit id is connected as well, so the cases cover the top of the range.
        host.connected = {1, 3, 4294967295u};
    }

    // Keeps the order of sending and any repeats, so a player addressed twice would show up as two
    // entries.
    std::vector<std::uint32_t> receivers() const {
        std::vector<std::uint32_t> out;
        for (const CoreHost::Chat& chat : host.chats) out.push_back(chat.player);
        return out;
    }
};

struct TargetCase {
    const char* target;  // Lua expression for argument 2; empty: no argument
    const char* result;
    std::vector<std::uint32_t> receivers;  // 0: everyone
};

// Numbers round to the nearest id, so 2.6 reaches player 3, and 7 fails because it is not
// connected. Tables are walked by value: {3, 7, 1} skips 7 and sends to 3 and 1, {3, 3, 3} sends
// once, and {[3] = 'x', y = 1} reaches player 1 because keys do not count. A type of 'root' wins
// over any numbers beside it.
TEST_F(ChatTest, TargetsChooseTheReceivers) {
    const std::vector<TargetCase> cases = {
        {"", "true", {0}},
        {"nil", "true", {0}},
        {"root", "true", {0}},
        {"{type = 'root'}", "true", {0}},
        {"{type = 'root', 3, 7}", "true", {0}},
        {"3", "true", {3}},
        {"2.6", "true", {3}},
        {"4294967295", "true", {4294967295u}},
        {"7", "false", {}},
        {"{3, 3, 3}", "true", {3}},
        {"{3, 7, 1}", "true", {3, 1}},
        {"{type = 'player', id = 3}", "true", {3}},
        {"{[3] = 'x', y = 1}", "true", {1}},
        {"{type = 'resource', name = 'x'}", "false", {}},
        {"{}", "false", {}},
        {"{'3', 7}", "false", {}},
        {"0", "false", {}},
        {"-3", "false", {}},
        {"4294967296", "false", {}},
        // Out-of-range and non-finite numbers name nobody: 2^32 + 1 is not player 1.
        {"4294967297", "false", {}},
        {"{4294967297, 0/0, 1/0, -1/0, 1e300}", "false", {}},
        {"0/0", "false", {}},
        {"1/0", "false", {}},
        {"'3'", "false", {}},
        {"true", "false", {}},
        {"print", "false", {}},
    };
    for (const TargetCase& entry : cases) {
        SCOPED_TRACE(entry.target);
        // All cases share one host, so the lines of the previous case must go first.
        host.chats.clear();
        // An empty target leaves the argument out altogether, which is a different call from
        // passing nil.
        const std::string target = *entry.target == '\0' ? "" : std::string(", ") + entry.target;
        EXPECT_EQ(eval("outputChatBox('hello'" + target + ")"), entry.result);
        EXPECT_EQ(receivers(), entry.receivers);
        for (const CoreHost::Chat& chat : host.chats) {
            EXPECT_EQ(chat.resource, "coreres");
            EXPECT_EQ(chat.message, "hello");
        }
    }
}

TEST_F(ChatTest, ATableTargetSucceedsWhenOneLineWasSent) {
    // The host still records each line but answers false. Both players of the table are tried, so
    // the first refusal does not stop the walk, and the result is false because no line succeeded.
    host.chat_result = false;
    EXPECT_EQ(eval("outputChatBox('hello', {1, 3})"), "false");
    EXPECT_EQ(receivers(), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(eval("outputChatBox('hello')"), "false");
    EXPECT_EQ(eval("outputChatBox('hello', 3)"), "false");
}

// Probes both edges of the length: 0 and 2049 bytes are refused and 2048 pass.
TEST_F(ChatTest, MessageMustHoldOneTo2048Bytes) {
    EXPECT_EQ(eval("outputChatBox('')"), "false");
    EXPECT_EQ(eval("outputChatBox(nil)"), "false");
    EXPECT_EQ(eval("outputChatBox({}, 3)"), "false");
    EXPECT_EQ(eval("outputChatBox(string.rep('x', 2049))"), "false");
    EXPECT_TRUE(host.chats.empty());
    // A bad message is turned down before the target is looked at: even the call that names player
    // 3 asks nothing about connections.
    EXPECT_TRUE(host.connection_checks.empty());
    EXPECT_EQ(eval("outputChatBox(string.rep('x', 2048))"), "true");
    // A number is accepted as a message and sent in its text form.
    EXPECT_EQ(eval("outputChatBox(12.5)"), "true");
    ASSERT_EQ(host.chats.size(), 2u);
    EXPECT_EQ(host.chats[0].message.size(), 2048u);
    EXPECT_EQ(host.chats[1].message, "12.5");
}

struct ColourCase {
    const char* arguments;  // arguments 3 to 6
    int red, green, blue;
    bool colour_coded;
};

// Each channel falls back on its own to 231, 217 or 176. In "300, -4, 12.5" the first two clamp to
// 255 and 0, while the fraction counts as absent and gives 176. Numeric strings and non-finite
// values count as absent too. The flag is set by the boolean true alone, so 1 and 'true' leave it
// off.
TEST_F(ChatTest, ColoursDefaultAndClamp) {
    const std::vector<ColourCase> cases = {
        {"", 231, 217, 176, false},
        {"300, -4, 12.5", 255, 0, 176, false},
        {"10, 20, 30, true", 10, 20, 30, true},
        {"255, 0, 254, 1", 255, 0, 254, false},
        {"'10', nil, false, 'true'", 231, 217, 176, false},
        // Clamped whole, before narrowing: 2^32 is far above 255, -2^32 + 5 far below 0.
        {"4294967296, -4294967291, 4294967551", 255, 0, 255, false},
        {"0/0, 1/0, -1/0", 231, 217, 176, false},
    };
    for (const ColourCase& entry : cases) {
        SCOPED_TRACE(entry.arguments);
        host.chats.clear();
        const std::string extra = *entry.arguments == '\0' ? "" : std::string(", ") + entry.arguments;
        // The nil target fills argument 2, so the case's values land on arguments 3 to 6 and one
        // line goes out to everyone.
        EXPECT_EQ(eval("outputChatBox('hi', nil" + extra + ")"), "true");
        ASSERT_EQ(host.chats.size(), 1u);
        // Player 0 is how the host is told to send to everyone.
        EXPECT_EQ(host.chats[0].player, 0u);
        EXPECT_EQ(host.chats[0].red, entry.red);
        EXPECT_EQ(host.chats[0].green, entry.green);
        EXPECT_EQ(host.chats[0].blue, entry.blue);
        EXPECT_EQ(host.chats[0].colour_coded, entry.colour_coded);
    }
}

}  // namespace
}  // namespace QELMP::Server::Testing
