// The AI navigation blocker functions in the running server: shapes become polygons in script
// units (a box, a turned box, a cylinder, a clockwise polygon read back reversed), bad shapes
// are false before the host sees them, the host refuses what the navigation refuses, another
// resource reads and changes nothing of them, and a stopped resource's blockers are gone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"
#include "worldapi/ResourceServer.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;

// Every console command prints one line that the test waits for.
constexpr const char* kOwnerScript = R"lua(
local function num(v)
    if math.abs(v) < 1e-9 then v = 0 end
    return string.format("%g", math.floor(v * 1000 + 0.5) / 1000)
end
local function points(data)
    local out = {}
    for _, p in ipairs(data.points) do out[#out + 1] = "(" .. num(p.x) .. "," .. num(p.y) .. ")" end
    return table.concat(out, " ")
end
local function show(label, id)
    local d = getAiNavigationBlockerData(id)
    print(label .. " " .. id .. " " .. points(d) .. " minZ " .. num(d.minZ) .. " maxZ " .. num(d.maxZ) ..
          " sight " .. tostring(d.blocksSight) .. " enabled " .. tostring(d.enabled) .. " owner " .. d.ownerResource ..
          " shape " .. d.shape)
end
local square = {{x = 0, y = 0}, {x = 1, y = 0}, {x = 1, y = 1}, {x = 0, y = 1}}
local last
addCommandHandler("nav", function(_, _, what)
    if what == "box" then
        last = createAiNavigationBlocker({shape = "box", x = 0, y = 0, z = 0, width = 4, depth = 2, height = 3})
        show("box", last)
    elseif what == "turned" then
        show("turned", createAiNavigationBlocker({shape = "box", x = 0, y = 0, z = 0, width = 4, depth = 2, height = 3,
                                                  yaw = 90}))
    elseif what == "cylinder" then
        local id = createAiNavigationBlocker({shape = "cylinder", x = 10, y = 20, z = 1, radius = 1, height = 2})
        local d = getAiNavigationBlockerData(id)
        print("cylinder " .. #d.points .. " " .. string.format("%.6f %.6f", d.points[1].x, d.points[1].y))
    elseif what == "clockwise" then
        show("clockwise", createAiNavigationBlocker({shape = "polygon", minZ = 0, maxZ = 2, enabled = false,
            points = {{x = 0, y = 0}, {x = 0, y = 1}, {x = 1, y = 1}, {x = 1, y = 0}}}))
    elseif what == "refusals" then
        local seventeen = {}
        for i = 1, 17 do seventeen[i] = {x = math.cos(i), y = math.sin(i)} end
        local results = {
            createAiNavigationBlocker({shape = "box", x = 0, y = 0, z = 0, width = 4, depth = 2, height = 3, yaw = "90"}),
            createAiNavigationBlocker({shape = "Box", x = 0, y = 0, z = 0, width = 4, depth = 2, height = 3}),
            createAiNavigationBlocker({shape = "polygon", minZ = 0, maxZ = 1, enabled = 0, points = square}),
            createAiNavigationBlocker({shape = "polygon", minZ = 0, maxZ = 1, points = seventeen}),
            createAiNavigationBlocker({shape = "polygon", minZ = 0, maxZ = 1,
                                       points = {{x = 0, y = 0}, {x = 1, y = 1}, {x = 2, y = 2}}}),
            createAiNavigationBlocker({shape = "polygon", minZ = 0, maxZ = 1,
                                       points = {{x = 0, y = 0}, {x = 2, y = 0}, {x = 1, y = 0.5}, {x = 1, y = 2}}}),
            createAiNavigationBlocker({shape = "polygon", minZ = 2, maxZ = 1, points = square}),
            createAiNavigationBlocker("box"),
            updateAiNavigationBlocker("0", {shape = "polygon", minZ = 0, maxZ = 1, points = square}),
            getAiNavigationBlockerData("abc"),
        }
        local out = {}
        for i = 1, 10 do out[i] = tostring(results[i]) end
        print("refusals " .. table.concat(out, " "))
    elseif what == "flags" then
        setAiNavigationBlockerEnabled(last, false)
        local moved = updateAiNavigationBlocker(last, {shape = "polygon", minZ = -1, maxZ = 1, points = square})
        local sight = setAiNavigationBlockerBlocksSight(last, false)
        local d = getAiNavigationBlockerData(last)
        local list = getAiNavigationBlockers()
        print("flags " .. tostring(moved) .. " " .. tostring(sight) .. " enabled " .. tostring(d.enabled) ..
              " sight " .. tostring(d.blocksSight) .. " listed " .. #list .. " first " .. list[1].id ..
              " listSight " .. tostring(list[1].blocksSight))
    elseif what == "count" then
        print("count " .. #getAiNavigationBlockers())
    end
end)
)lua";

// Runs in a resource that owns no blockers and prints what it gets for the given id: the read, the
// destroy, the disable, then the length of its own list. While demo holds four, "peek 1" must
// print "false false false 0".
constexpr const char* kOtherScript = R"lua(
addCommandHandler("peek", function(_, _, id)
    print("peek " .. tostring(getAiNavigationBlockerData(id)) .. " " .. tostring(destroyAiNavigationBlocker(id)) .. " " ..
          tostring(setAiNavigationBlockerEnabled(id, false)) .. " " .. #getAiNavigationBlockers())
end)
)lua";

// Starts a new server with both resources for each test. The two scripts talk to the test only
// through printed lines, so a check is a console command and the text it must bring out.
class AiNavigationBlockerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Both scripts are written before the server starts, which is told to run them by these
        // names. The name demo also comes back as the owner in the expected lines.
        write_script_resource(folder, "demo", kOwnerScript);
        write_script_resource(folder, "other", kOtherScript);
        child = start_resource_server(folder, "demo,other");
        // Commands are sent only once the console reports ready. A failure here skips the test
        // body, but gtest still runs TearDown.
        ASSERT_TRUE(child->wait_for_output("Administration console ready.", 15s)) << child->output();
    }
    void TearDown() override {
        child->console("quit");
        // The exit code is part of the test: a server that hangs on quit or ends with an error
        // fails it even when every command matched.
        EXPECT_EQ(child->wait(15s), 0) << child->output();
    }
    // The text may be just a part of the printed line: the "nav turned" case leaves out the sight,
    // enabled and owner fields that show() prints after maxZ.
    bool run(const std::string& console, const std::string& line) {
        child->console(console);
        return child->wait_for_output(line, 5s);
    }

    // Declared before child, so it is destroyed after it: members go in reverse order.
    TestSupport::ServerFolder folder;
    std::unique_ptr<ServerChild> child;
};

// One server carries the whole sequence, because later steps read the ids and flags that earlier
// ones left.
TEST_F(AiNavigationBlockerProcess, ShapesBecomeOwnedPolygonsThatLeaveWithTheirResource) {
    // The order matters. The four creating commands take ids 1 to 4, and the refusals add none, so
    // the list still holds 4 afterwards. "nav flags" works on blocker 1, the only one kept in the
    // script's last variable. Its update names no enabled field, and the flag set to false just
    // before must survive it. The count after "peek 1" shows that the other resource's destroy
    // removed nothing.
    const struct {
        const char* command;
        // Width 4, depth 2 and height 3 around the origin give x ±2, y ±1 and z ±1.5. A yaw of 90
        // takes (x,y) to (-y,x), so (-2,-1) becomes (1,-2). The cylinder's 16 corners lie outside
        // its circle so that the sides touch it: 1 / cos(11.25°) is 1.019591, which puts the first
        // corner at 10 + 1.019591.
        const char* line;
    } cases[] = {
        {"nav box",
         "box 1 (-2,-1) (2,-1) (2,1) (-2,1) minZ -1.5 maxZ 1.5 sight true enabled true owner demo shape polygon"},
        {"nav turned", "turned 2 (1,-2) (1,2) (-1,2) (-1,-2) minZ -1.5 maxZ 1.5"},
        {"nav cylinder", "cylinder 16 11.019591 20.000000"},
        {"nav clockwise", "clockwise 4 (1,0) (1,1) (0,1) (0,0) minZ 0 maxZ 2 sight true enabled false"},
        {"nav refusals", "refusals false false false false false false false false false false"},
        {"nav flags", "flags true true enabled false sight false listed 4 first 1 listSight nil"},
        {"peek 1", "peek false false false 0"},
        {"nav count", "count 4"},
    };
    // Stops at the first mismatch, since the cases after it would then start from a different
    // state.
    for (const auto& c : cases) ASSERT_TRUE(run(c.command, c.line)) << c.command << "\n" << child->output();

    // A stopped resource's blockers are removed, so the same resource name starts with none.
    ASSERT_TRUE(run("stop demo", "Resource demo stopped.")) << child->output();
    child->console("start demo");
    // The wait also covers the restart of demo. The earlier count printed 4, so that line cannot
    // be taken for this one.
    ASSERT_TRUE(run("nav count", "count 0")) << child->output();
}

}  // namespace
}  // namespace QELMP::Test
