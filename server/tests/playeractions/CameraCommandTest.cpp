// The camera command document: the reader over the edge cases of every rule, writer-reader round
// trips, and the writer's exact text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/players/CameraCommand.h"

namespace QELMP::Server {
namespace {

using Json = nlohmann::json;

// The smallest change from the defaults that passes validation: a fov of 0 would be refused, and
// "stop" asks for neither points nor a minimum duration. Tests alter single fields from here, so a
// refusal has one cause.
CameraCommand base_command(CameraOperation op = CameraOperation::stop) {
    CameraCommand command;
    command.op = static_cast<std::uint32_t>(op);
    command.pose.fov = 90;
    command.easing = static_cast<std::uint32_t>(CameraEasing::smooth);
    return command;
}

// Taken from the writer so that it holds the full set of members. Should the writer refuse the
// base command, its empty text would make Json::parse throw.
Json base_document() { return Json::parse(build_camera_command_document(base_command())); }

// Borrows the valid base pose, leaving the two times as the values under test.
Json point(std::uint32_t duration, std::uint32_t hold) {
    Json p = base_document()["pose"];
    return Json{{"pose", p}, {"durationMs", duration}, {"holdMs", hold}};
}

struct ReaderCase {
    const char* name;
    // Gets the whole document by reference, so a case can change one member or replace the root,
    // as "array" does.
    std::function<void(Json&)> edit;
    const char* reason;  // empty: accepted
};

// Starting from "unset" catches a parser that leaves the reason untouched: success has to clear it
// and a refusal has to fill it. The check inside ties the two results together, so a command comes
// back exactly when the reason is empty.
std::string parse_reason(const std::string& text) {
    std::string reason = "unset";
    const auto command = parse_camera_command(text, reason);
    EXPECT_EQ(command.has_value(), reason.empty()) << text;
    return reason;
}

// Limits are tested in pairs where possible, the last accepted value beside the first refused one,
// such as 600000 and 600001 ms. Many cases keep the operation "stop", which shows that ranges of
// unused fields are checked too.
TEST(CameraCommandReader, EditedDocumentsGiveTheirReasons) {
    const std::vector<ReaderCase> cases = {
        {"unchanged", [](Json&) {}, ""},
        {"array", [](Json& d) { d = Json::array({1}); }, "unsupported-camera-version"},
        {"version 2", [](Json& d) { d["version"] = 2; }, "unsupported-camera-version"},
        {"version text", [](Json& d) { d["version"] = "1"; }, "unsupported-camera-version"},
        {"version 1.0", [](Json& d) { d["version"] = 1.0; }, ""},
        {"no version", [](Json& d) { d.erase("version"); }, "malformed-camera-command"},
        {"query", [](Json& d) { d["op"] = "query"; }, ""},
        {"easing case", [](Json& d) { d["easing"] = "Linear"; }, "invalid-operation-or-easing"},
        {"op not text", [](Json& d) { d["op"] = 8; }, "malformed-camera-command"},
        {"duration 600000", [](Json& d) { d["durationMs"] = 600000; }, ""},
        {"duration 600000.5", [](Json& d) { d["durationMs"] = 600000.5; }, "malformed-camera-command"},
        {"duration 600001", [](Json& d) { d["durationMs"] = 600001; }, "malformed-camera-command"},
        {"duration negative", [](Json& d) { d["durationMs"] = -1; }, "malformed-camera-command"},
        {"pose x text", [](Json& d) { d["pose"]["x"] = "0"; }, "malformed-camera-command"},
        {"no focus z", [](Json& d) { d["focus"].erase("z"); }, "malformed-camera-command"},
        {"loop number", [](Json& d) { d["loop"] = 1; }, "malformed-camera-command"},
        {"33 points",
         [](Json& d) {
             d["points"] = Json::array();
             // 33 points of 10 ms last 330 ms in total, so the count is at fault and not the
             // length.
             for (int i = 0; i < 33; ++i) d["points"].push_back(point(10, 0));
         },
         "invalid-path-points"},
        {"point duration 0", [](Json& d) { d["points"] = Json::array({point(0, 0)}); }, "invalid-path-point"},
        {"point without hold",
         [](Json& d) {
             d["points"] = Json::array({point(10, 0)});
             d["points"][0].erase("holdMs");
         },
         "malformed-camera-command"},
        {"path too long",
         [](Json& d) {
             // Holds count towards the length: 300000 + 0 + 300000 + 1 = 600001 ms, one over the
             // limit, though either point would fit alone.
             d["points"] = Json::array({point(300000, 0), point(300000, 1)});
         },
         "path-too-long"},
        {"path at the limit",
         [](Json& d) {
             d["op"] = "path";
             // 300000 + 0 + 299999 + 1 = 600000 ms, exactly the limit.
             d["points"] = Json::array({point(300000, 0), point(299999, 1)});
         },
         ""},
        {"empty path", [](Json& d) { d["op"] = "path"; }, "empty-path"},
        {"fov 15", [](Json& d) { d["pose"]["fov"] = 15; }, ""},
        {"fov 150", [](Json& d) { d["pose"]["fov"] = 150; }, ""},
        {"fov 14.9", [](Json& d) { d["pose"]["fov"] = 14.9; }, "invalid-pose"},
        {"fov 150.1 on a move",
         [](Json& d) {
             d["op"] = "move";
             d["pose"]["fov"] = 150.1;
         },
         "invalid-pose"},
        {"focus beyond the world", [](Json& d) { d["focus"]["y"] = 1000000.5; }, "invalid-pose"},
        {"radius 0.1", [](Json& d) { d["radius"] = 0.1; }, ""},
        {"radius 50", [](Json& d) { d["radius"] = 50; }, ""},
        {"radius 0.09", [](Json& d) { d["radius"] = 0.09; }, "invalid-orbit"},
        {"sweep -3600", [](Json& d) { d["sweepAngle"] = -3600; }, ""},
        {"sweep 3600.5", [](Json& d) { d["sweepAngle"] = 3600.5; }, "invalid-orbit"},
        {"orbit 99 ms",
         [](Json& d) {
             d["op"] = "orbit";
             // The floor is on time, not on angular speed: the base sweep of 360 degrees is
             // refused at 99 ms, while the writer test below gets 3600 degrees through at 100 ms.
             d["durationMs"] = 99;
         },
         "orbit-too-fast"},
        {"orbit 100 ms",
         [](Json& d) {
             d["op"] = "orbit";
             d["durationMs"] = 100;
         },
         ""},
        {"orbit past the edge",
         [](Json& d) {
             d["op"] = "orbit";
             d["durationMs"] = 1000;
             // The focus itself is inside the world, but 999990 + 20 = 1000010 passes the edge at
             // 1000000, so the circle must be checked and not just its centre.
             d["focus"]["x"] = 999990;
             d["radius"] = 20;
         },
         "orbit-out-of-world-bounds"},
        {"reset 10000",
         [](Json& d) {
             d["op"] = "reset";
             // A reset has its own ceiling of 10000 ms, far below the 600000 ms that other
             // durations may reach.
             d["durationMs"] = 10000;
         },
         ""},
        {"reset 10001",
         [](Json& d) {
             d["op"] = "reset";
             d["durationMs"] = 10001;
         },
         "reset-too-long"},
    };
    for (const ReaderCase& c : cases) {
        // Built anew for each case, so one edit cannot leak into the next.
        Json document = base_document();
        c.edit(document);
        EXPECT_EQ(parse_reason(document.dump()), c.reason) << c.name;
    }
}

TEST(CameraCommandReader, SizeAndSyntaxComeFirst) {
    const std::string valid = base_document().dump();
    std::string padded = valid;
    // Filled to exactly the size limit, which is accepted; one more space below is refused for its
    // size although the JSON is still valid.
    padded.resize(kMaxCameraCommandBytes, ' ');  // trailing whitespace is still one JSON value
    // The bracket case is refused as malformed and not for its size, so nesting has to be handled
    // for input that passes the size check. The last case gives its length explicitly because a
    // NUL byte would otherwise end the string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "invalid-command-size"},
        {padded, ""},
        {padded + " ", "invalid-command-size"},
        {valid + " x", "malformed-camera-command"},
        {"/* c */" + valid, "malformed-camera-command"},
        {"{\"version\":1,", "malformed-camera-command"},
        {std::string(12000, '[') + std::string(12000, ']'), "malformed-camera-command"},
        {std::string("\x00\xff", 2), "malformed-camera-command"},
    };
    for (const auto& [text, reason] : cases) EXPECT_EQ(parse_reason(text), reason) << text.substr(0, 40);
}

TEST(CameraCommandWriter, WhatTheWriterWritesReadsBackEqual) {
    std::vector<CameraCommand> commands;
    CameraCommand position = base_command(CameraOperation::position);
    // Many digits, a tiny magnitude and a value just inside the world edge: the text must carry
    // enough digits for the same doubles to come back.
    position.pose.x = -12.345678901234;
    position.pose.y = 1e-7;
    position.pose.z = 999999.99;
    commands.push_back(position);
    CameraCommand move = base_command(CameraOperation::move);
    move.pose = CameraPose{1, 2, 3, -89.5, 359000, 0.1, 15};
    move.durationMs = 600000;
    move.easing = static_cast<std::uint32_t>(CameraEasing::out);
    commands.push_back(move);
    CameraCommand path = base_command(CameraOperation::path);
    path.loop = true;
    for (std::uint32_t i = 1; i <= kMaxCameraPathPoints; ++i) {
        // Pose, duration and hold differ from point to point, so a dropped, swapped or reordered
        // point breaks the equality. Products such as 0.1 * 3 are not round in binary and need
        // their full digits.
        path.points.push_back(CameraPathPoint{CameraPose{0.1 * i, 2, 3, 0, 0, 0, 60}, i, i * 2});
    }
    commands.push_back(path);
    CameraCommand orbit = base_command(CameraOperation::orbit);
    // With the radius of 50 this orbit touches the edge exactly: -999950 - 50 = -1000000, which is
    // still accepted. The sweep and duration below sit on their limits as well.
    orbit.focus = CameraFocus{-999950, 5, 7.25};
    orbit.radius = 50;
    orbit.height = -50;
    orbit.startAngle = -360000;
    orbit.sweepAngle = 3600;
    orbit.durationMs = 100;
    commands.push_back(orbit);
    for (const CameraCommand& command : commands) {
        const std::string text = build_camera_command_document(command);
        // An empty text is how the writer reports a refusal, so it is caught here before the
        // reader would blame the size.
        ASSERT_FALSE(text.empty()) << command.op;
        std::string reason;
        const auto read = parse_camera_command(text, reason);
        ASSERT_TRUE(read.has_value()) << reason << " " << text;
        EXPECT_EQ(*read, command) << text;
    }
}

TEST(CameraCommandWriter, CompactTextWithSortedMembersAndWholeDurations) {
    CameraCommand command = base_command(CameraOperation::path);
    command.easing = static_cast<std::uint32_t>(CameraEasing::in);
    command.loop = true;
    command.points.push_back(CameraPathPoint{CameraPose{1.5, -2, 3, 10, 20, 30, 60}, 1000, 250});
    // Coordinates are doubles and keep ".0" even when whole, while times are integers without it.
    // Height, radius and sweepAngle are not set by the test, so a changed default in CameraCommand
    // shows up here.
    EXPECT_EQ(build_camera_command_document(command),
              R"({"durationMs":0,"easing":"in","focus":{"x":0.0,"y":0.0,"z":0.0},"height":2.0,"loop":true,)"
              R"("op":"path","points":[{"durationMs":1000,"holdMs":250,"pose":{"fov":60.0,"pitch":10.0,)"
              R"("roll":30.0,"x":1.5,"y":-2.0,"yaw":20.0,"z":3.0}}],"pose":{"fov":90.0,"pitch":0.0,"roll":0.0,)"
              R"("x":0.0,"y":0.0,"yaw":0.0,"z":0.0},"radius":5.0,"startAngle":0.0,"sweepAngle":360.0,"version":1})");
}

TEST(CameraCommandWriter, RefusedRecordsWriteNothing) {
    CameraCommand fast = base_command(CameraOperation::orbit);
    fast.durationMs = 99;
    CameraCommand unknown = base_command();
    // One past the code of "query", which is 10, so it has no name to write.
    unknown.op = 11;
    CameraCommand no_fov = base_command();
    no_fov.pose.fov = 0;
    for (const CameraCommand& command : {fast, unknown, no_fov}) {
        EXPECT_EQ(build_camera_command_document(command), "");
    }
    std::string reason;
    EXPECT_FALSE(validate_camera_command(fast, reason));
    EXPECT_EQ(reason, "orbit-too-fast");
    EXPECT_TRUE(validate_camera_command(base_command(), reason));
    // The reason still held "orbit-too-fast" from the call before, so this shows that validation
    // clears it on success.
    EXPECT_EQ(reason, "");
}

// Position has code 0, so an unknown name must give nullopt; returning 0 would turn a typing error
// into a camera move. Names are case-sensitive.
TEST(CameraCommandNames, OperationCodes) {
    EXPECT_EQ(camera_operation_code("position"), 0u);
    EXPECT_EQ(camera_operation_code("look_at"), 2u);
    EXPECT_EQ(camera_operation_code("query"), 10u);
    EXPECT_EQ(camera_operation_code("Query"), std::nullopt);
    EXPECT_EQ(camera_operation_code(""), std::nullopt);
}

}  // namespace
}  // namespace QELMP::Server
