// The presentation functions in the running server: a resource drives a real test client's
// camera, shows and hides chapter screens and area notifications, sets its Discord presence
// after the client reported, and takes everything back when it stops.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/clientevents/ClientEvent.h"
#include "protocol/players/CameraCommand.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptedServerProcess.h"

namespace QELMP::Test {
namespace {

using Server::CameraCommand;
using Server::CameraPathPoint;
using Server::CameraPose;
using Server::ScriptValue;
using Server::ScriptValueList;

// What one Lua call sends: nothing (refused, false) or a camera document, checked by adjusting
// the record that every camera call starts from.
struct CameraCase {
    // Pasted unescaped behind `return` inside a generated `function(p)`, so it must be one Lua
    // expression. It may use the script's local helper `path(n, ms)`.
    const char* call;                              // Lua, with `p` the calling player
    // Edits a record made by started(0), so a row writes only what differs from it: SetCameraPos
    // leaves op at 0, and MoveCameraTo with a nil easing keeps 1.
    std::function<void(CameraCommand&)> expected;  // empty: false, nothing sent
};

CameraCommand started(std::uint32_t op) {
    CameraCommand command;
    command.op = op;
    command.pose.fov = 90;
    command.easing = 1;
    return command;
}

// Mirrors the Lua helper `path`, and the two must change together: points(2, 500) lie at x 1 and x
// 2, each with 500 ms. Lua's path(1) leaves durationMs nil, which is why its row expects 2000.
std::vector<CameraPathPoint> points(int count, std::uint32_t duration) {
    std::vector<CameraPathPoint> list;
    for (int i = 1; i <= count; ++i) list.push_back({CameraPose{double(i), 0, 0, 0, 0, 0, 90}, duration, 0});
    return list;
}

// Row order matters: script() emits the calls in this order, result i of the printed line belongs
// to row i, and the accepted rows are matched in order with the controls received. The fov limits
// are tested from both sides: 14 and 151 are refused, 15 and 150 accepted.
const std::vector<CameraCase>& camera_cases() {
    static const std::vector<CameraCase> cases = {
        {"SetCameraPos(p, 10, 20, 30)", [](CameraCommand& c) { c.pose.x = 10, c.pose.y = 20, c.pose.z = 30; }},
        {"SetCameraPos(p + 0.5, 10, 20, 30)", {}},
        {"SetCameraPos(tostring(p), 10, 20, 30)", {}},
        {"SetCameraPos(0, 10, 20, 30)", {}},
        {"SetCameraPos(4294967296, 10, 20, 30)", {}},
        {"SetCameraPos(p + 1000, 10, 20, 30)", {}},
        {"setCameraPosition(p, '10', 20, 30)", {}},
        {"SetCameraRot(p, 10, 20)", [](CameraCommand& c) { c.op = 1, c.pose.pitch = 10, c.pose.yaw = 20; }},
        {"SetCameraRot(p, 10)", {}},
        {"setCameraLookAt(p, 1, 2, 3)",
         [](CameraCommand& c) {
             c.op = 2, c.focus = {1, 2, 3};
         }},
        {"setCameraFov(p, 14)", {}},
        {"SetCameraFOV(p, 151)", {}},
        {"SetCameraFOV(p, 15)", [](CameraCommand& c) { c.op = 3, c.pose.fov = 15; }},
        {"setCameraFov(p, 150)", [](CameraCommand& c) { c.op = 3, c.pose.fov = 150; }},
        {"SetCameraPose(p, {x = 1, y = 2, z = 3, yaw = 45})",
         [](CameraCommand& c) { c.op = 4, c.pose = {1, 2, 3, 0, 45, 0, 90}; }},
        {"SetCameraPose(p, {x = 1, y = 2})", {}},
        {"MoveCameraTo(p, {x = 1, y = 2, z = 3}, 500, 'out')",
         [](CameraCommand& c) { c.op = 5, c.pose = {1, 2, 3, 0, 0, 0, 90}, c.durationMs = 500, c.easing = 3; }},
        {"MoveCameraTo(p, {x = 1, y = 2, z = 3}, 500, nil)",
         [](CameraCommand& c) { c.op = 5, c.pose = {1, 2, 3, 0, 0, 0, 90}, c.durationMs = 500; }},
        {"MoveCameraTo(p, {x = 1, y = 2, z = 3}, 500, 'Out')", {}},
        {"MoveCameraTo(p, {x = 1, y = 2, z = 3}, 500, 3)", {}},
        {"MoveCameraTo(p, {x = 1, y = 2, z = 3}, 500.5)", {}},
        {"PlayCameraPath(p, {})", {}},
        {"PlayCameraPath(p, path(33))", {}},
        {"PlayCameraPath(p, path(2, 0))", {}},
        {"PlayCameraPath(p, path(1))", [](CameraCommand& c) { c.op = 6, c.points = points(1, 2000); }},
        {"playCameraPath(p, path(32, 18750), {loop = true, easing = 'linear'})",
         [](CameraCommand& c) { c.op = 6, c.points = points(32, 18750), c.loop = true, c.easing = 0; }},
        {"PlayCameraPath(p, path(1), {loop = 1})", {}},
        {"OrbitCamera(p, {x = 0, y = 0, z = 0}, {})", [](CameraCommand& c) { c.op = 7, c.durationMs = 10000; }},
        {"OrbitCamera(p, {x = 0, y = 0, z = 0}, {durationMs = 99})", {}},
        {"OrbitCamera(p, {x = 0, y = 0, z = 0}, {radius = 60})", {}},
        {"OrbitCamera(p, {x = 0, y = 0, z = 0}, 5)", {}},
        {"StopCameraMovement(p, 1)", {}},
        {"StopCameraMovement(p)", [](CameraCommand& c) { c.op = 8; }},
        {"ResetCameraPos(p, 10001)", {}},
        {"ResetCameraPos(p)", [](CameraCommand& c) { c.op = 9; }},
    };
    return cases;
}

// One screen call: its result, and for a show the texts and duration that reach the client.
struct ScreenCase {
    // Backslashes are doubled for C++, so that Lua receives an escape such as \t and itself turns
    // it into a tab.
    const char* call;
    bool sent;
};

// ScreenTextsAreCheckedShownAndHidden reads the controls of the four accepted rows as received[0]
// to received[3]. Another accepted row moves those indexes and the totals 4 and 7 there.
const std::vector<ScreenCase>& screen_cases() {
    static const std::vector<ScreenCase> cases = {
        {"showChapterScreen(p, '', 'Act I')", true},
        {"ShowAreaNotification(p, '', string.rep('x', 512))", true},
        {"showChapterScreen(p, string.rep('a', 256), 'b', 1000)", true},
        {"showChapterScreen(p, 'a', 'b', 30000)", true},
        {"showChapterScreen(p, 'a\\tb', 'b')", false},
        {"showChapterScreen(p, 'a', 'b\\194\\133')", false},
        {"showChapterScreen(p, 'a', 'b\\226\\128\\168')", false},
        {"showChapterScreen(p, '\\193\\129', 'b')", false},
        {"showChapterScreen(p, string.rep('a', 257), 'b')", false},
        {"showChapterScreen(p, 'a', string.rep('b', 513))", false},
        {"showChapterScreen(p, 'a', '')", false},
        {"showChapterScreen(p, 'a', 'b', 999)", false},
        {"showChapterScreen(p, 'a', 'b', 30000.5)", false},
        {"showChapterScreen(p, 'a', 'b', '6000')", false},
        {"showChapterScreen(p, 1, 'b')", false},
        {"showChapterScreen(p + 0.5, 'a', 'b')", false},
        {"hideAreaNotification(p, 1)", false},
    };
    return cases;
}

// Wraps each call in its own function, so building the table runs nothing; a call happens when
// `run` invokes it with the player. Lua accepts the comma after the last entry.
std::string case_list(const std::vector<const char*>& calls) {
    std::ostringstream lua;
    lua << "{\n";
    for (const char* call : calls) lua << "    function(p) return " << call << " end,\n";
    lua << "}";
    return lua.str();
}

// Generates the Lua from the same tables the tests compare against. `path` has to be declared
// before `cases`: below it, the generated functions would look for a global of that name.
std::string script() {
    std::vector<const char*> camera, screens;
    for (const CameraCase& c : camera_cases()) camera.push_back(c.call);
    for (const ScreenCase& c : screen_cases()) screens.push_back(c.call);
    // The handler picks its branch by the step event's argument and prints lines starting with a
    // fixed word that the tests wait for. tostring is needed because table.concat refuses
    // booleans; a call returning nil would print `nil` and fail the comparison.
    return R"(
local function path(n, ms)
    local t = {}
    for i = 1, n do t[i] = {x = i, y = 0, z = 0, durationMs = ms} end
    return t
end
local cases = {camera = )" +
           case_list(camera) + ",\nscreens = " + case_list(screens) + R"(}

local function run(name, p)
    local results = {}
    for i, call in ipairs(cases[name]) do results[i] = tostring(call(p)) end
    print(name .. " " .. table.concat(results, ","))
end

addEvent("step", true)
addEventHandler("step", root, function(_, what)
    local p = client
    if cases[what] then
        run(what, p)
    elseif what == "hides" then
        print("hides " .. tostring(HideChapterScreen(p)) .. "," .. tostring(ShowChapterScreen(p, "", "x")) .. "," ..
              tostring(HideChapterScreen(p)) .. "," .. tostring(hideChapterScreen(p)))
    elseif what == "leave" then
        print("leave " .. tostring(setDiscordApplicationId("12345678901234567")) .. " " ..
              tostring(ShowAreaNotification(p, "", "Harbour")) .. " " ..
              tostring(ShowChapterScreen(p, "", "Act II")) .. " " .. tostring(SetCameraPos(p, 1, 2, 3)))
        local ok, reason = setPlayerDiscordPresence(p, {state = "At sea", partyId = "crew", partySize = 2, partyMax = 4})
        print("presence " .. tostring(ok) .. " '" .. reason .. "'")
    end
end)
)";
}

// The list grows over the whole test and the tests index it from the start: after four controls
// from one step, the next step's first is number 4.
std::vector<PlayerControl> controls(const TestClient& client) { return player_controls(client, "demo"); }

std::vector<std::string> presence_states(const TestClient& client) {
    std::vector<std::string> found;
    for (const Net::ClientEvent& event : received_events(client, "qel_discord", "state:v1")) {
        // An event with another number of arguments still takes a place, as `?`, so it fails the
        // count or the text comparison instead of being passed over or read out of bounds.
        found.push_back(event.arguments.size() == 1 ? event.arguments[0].as_string() : "?");
    }
    return found;
}

class PresentationProcess : public ScriptedServerProcess {
protected:
    void SetUp() override {
        source = script();
        start(source.c_str());
    }

    // Hides the base class's join, hence the qualified call, and waits for a message of type 64
    // before the test takes its first step. The check is an EXPECT because gtest's fatal
    // assertions need a function that returns void.
    TestClient& join(const std::string& name) {
        TestClient& client = add_client(name);
        ScriptedServerProcess::join(client);
        EXPECT_TRUE(pump_until([&] { return client.count_type(64) > 0; })) << child->output();
        return client;
    }

    // Returns void so that ASSERT_TRUE can be used. A failed encoding ends only this function; the
    // calling test carries on without the event having been sent.
    void send_event(TestClient& client, const std::string& channel, const std::string& name,
                    ScriptValueList arguments) {
        Net::ClientEvent event;
        // Counted across channels and clients: in the presence test the step carries 1 and the
        // report 2.
        event.sequence = ++event_sequence;
        event.channel = channel;
        event.event_name = name;
        event.arguments = std::move(arguments);
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(Net::encode_event_arguments(event, bytes));
        client.send(bytes);
    }

    // `what` must be a key of the script's `cases` or one of its named branches; with another word
    // the handler prints nothing and the test waits in vain.
    void step(TestClient& client, const char* what) {
        send_event(client, "demo", "step", {ScriptValue::from_string(what)});
    }

    // Owns the text behind the pointer given to start(); as a member it outlives SetUp.
    std::string source;
    std::uint32_t event_sequence = 0;
};

// Builds the same text as table.concat in the script: sent, refused, sent gives `true,false,true`,
// with no comma at either end.
std::string expected_results(std::size_t count, const std::function<bool(std::size_t)>& sent) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += std::string(i ? "," : "") + (sent(i) ? "true" : "false");
    return text;
}

TEST_F(PresentationProcess, CameraCallsSendTheirDocumentOrReturnFalse) {
    TestClient& client = join("Director");
    const auto& cases = camera_cases();
    step(client, "camera");
    ASSERT_TRUE(
        output_has("camera " +
                   expected_results(cases.size(), [&](std::size_t i) { return static_cast<bool>(cases[i].expected); })))
        << child->output();

    // Refused calls send nothing, so the controls must line up with the accepted rows alone:
    // sent[i] belongs to received[i].
    std::vector<const CameraCase*> sent;
    for (const CameraCase& c : cases) {
        if (c.expected) sent.push_back(&c);
    }
    // An exact count: a document sent by a refused call would raise it and shift the pairing
    // below.
    ASSERT_TRUE(pump_until([&] { return controls(client).size() == sent.size(); })) << child->output();
    const std::vector<PlayerControl> received = controls(client);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(received[i].action, "camera_command") << sent[i]->call;
        ASSERT_EQ(received[i].arguments.size(), 1u) << sent[i]->call;
        std::string reason;
        const auto command = Server::parse_camera_command(received[i].arguments[0].as_string(), reason);
        ASSERT_TRUE(command) << sent[i]->call << ": " << reason;
        CameraCommand expected = started(0);
        sent[i]->expected(expected);
        EXPECT_EQ(*command, expected) << sent[i]->call << "\n" << received[i].arguments[0].as_string();
    }
}

TEST_F(PresentationProcess, ScreenTextsAreCheckedShownAndHidden) {
    TestClient& client = join("Reader");
    const auto& cases = screen_cases();
    step(client, "screens");
    ASSERT_TRUE(output_has("screens " + expected_results(cases.size(), [&](std::size_t i) { return cases[i].sent; })))
        << child->output();
    ASSERT_TRUE(pump_until([&] { return controls(client).size() == 4; })) << child->output();
    const auto text = [](const std::string& value) { return ScriptValue::from_string(value); };
    const auto ms = [](std::int64_t value) { return ScriptValue::from_integer(value); };
    std::vector<PlayerControl> received = controls(client);
    EXPECT_EQ(received[0].action, "chapter_show");
    // The call gave no duration, so 6000 is the chapter screen's default; the area notification
    // below gets 5000.
    EXPECT_EQ(received[0].arguments, (ScriptValueList{text(""), text("Act I"), ms(6000)}));
    EXPECT_EQ(received[1].action, "area_show");
    EXPECT_EQ(received[1].arguments, (ScriptValueList{text(""), text(std::string(512, 'x')), ms(5000)}));
    EXPECT_EQ(received[2].arguments, (ScriptValueList{text(std::string(256, 'a')), text("b"), ms(1000)}));
    EXPECT_EQ(received[3].arguments, (ScriptValueList{text("a"), text("b"), ms(30000)}));

    // The chapter screen shown above is hidden once; a second hide finds nothing to take back.
    step(client, "hides");
    // The calls run left to right as hide, show, hide, hide. The last returns false and sends no
    // control, so the total grows by three, from 4 to 7.
    ASSERT_TRUE(output_has("hides true,true,true,false")) << child->output();
    ASSERT_TRUE(pump_until([&] { return controls(client).size() == 7; })) << child->output();
    received = controls(client);
    EXPECT_EQ(received[4].action, "chapter_hide");
    EXPECT_TRUE(received[4].arguments.empty());
    EXPECT_EQ(received[5].action, "chapter_show");
    EXPECT_EQ(received[6].action, "chapter_hide");
}

TEST_F(PresentationProcess, PresenceReachesTheReportingClientAndAStoppedOwnerTakesEverythingBack) {
    TestClient& client = join("Sailor");
    step(client, "leave");
    ASSERT_TRUE(output_has("leave true true true true")) << child->output();
    ASSERT_TRUE(output_has("presence true ''")) << child->output();
    ASSERT_TRUE(pump_until([&] { return controls(client).size() == 3; })) << child->output();
    // Checked after the script has printed its success and the three controls have arrived, so an
    // empty list cannot just mean that the script has not run yet.
    EXPECT_TRUE(presence_states(client).empty()) << "nothing goes to a client that never reported";

    // The first report names an older revision: the record goes out at once.
    send_event(client, "qel_discord", "report:v1", {ScriptValue::from_string("idle"), ScriptValue::from_integer(0)});
    ASSERT_TRUE(pump_until([&] { return presence_states(client).size() == 1; })) << child->output();
    // Compared as exact text: the keys come in alphabetical order, and the party numbers appear as
    // 4.0 and 2.0 although Lua passed 4 and 2. Revision 1 is newer than the reported 0.
    EXPECT_EQ(presence_states(client)[0],
              R"({"applicationId":"12345678901234567","fields":{"partyId":"crew","partyMax":4.0,"partySize":2.0,)"
              R"("state":"At sea"},"revision":1})");

    child->console("stop demo");
    // Both counts stand in one wait because neither kind of message proves that the other has
    // arrived: three more controls make 6, one more presence record makes 2.
    ASSERT_TRUE(pump_until([&] { return controls(client).size() == 6 && presence_states(client).size() == 2; }))
        << child->output();
    const std::vector<PlayerControl> received = controls(client);
    EXPECT_EQ(received[3].action, "area_hide");
    EXPECT_EQ(received[4].action, "chapter_hide");
    EXPECT_EQ(received[5].action, "camera_reset");
    // Taking the presence back is itself a new record, with an empty application id, null fields
    // and the revision raised from 1 to 2.
    EXPECT_EQ(presence_states(client)[1], R"({"applicationId":"","fields":null,"revision":2})");
}

}  // namespace
}  // namespace QELMP::Test
