// What the reference says where a script author would guess otherwise, run in the server binary
// with a real client: a console command's source and its split arguments, health writes that
// kill, a monster health above the maximum refused, a second monster on a taken spot refused,
// a voice flag read as a Lua truth value, a box blocker read back as a four-point polygon, a
// script's object state change raising no event, and a far walk refused with its reason.
// Then the guide's own examples of commands, spawning and SQLite migrations, copied from the page,
// run as a resource; and every example of the reference pages runs, each in its own protected
// call, beside a joined player, a monster, an NPC, a 3D text and a blocker to act on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "docs/LuaExamples.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"
#include "support/ScriptedServerProcess.h"

namespace QELMP::Test {
namespace {

const std::filesystem::path kScriptingDocs =
    std::filesystem::path(QELMP_TEST_SOURCE_DIR) / ".." / ".." / "docs" / "scripting";

constexpr const char* kScript = R"lua(
local s = tostring
local wolf
addEventHandler("onResourceStart", root, function()
    wolf = spawnMonster("wolf", 40, 10, 0)
    print("spawn " .. s(wolf ~= false) .. " " .. s(spawnMonster("wolf", 40, 10, 0)))
end)
addEventHandler("onPlayerCommand", root, function(player, command, arguments)
    if command == "probe" then
        print("command " .. player .. " " .. s(source.name) .. " " .. s(eventOrigin) .. " [" .. arguments .. "]")
    end
end)
addEventHandler("onPlayerDeath", root, function(player, killer, cause)
    print("death " .. killer .. " " .. cause)
end)
addEventHandler("onPlayerLifeStateChange", root, function(player, previous, state, byPlayer, cause)
    print("life " .. previous .. " " .. state .. " " .. byPlayer .. " " .. cause)
end)
addEventHandler("onWorldObjectStateChange", root, function(object)
    print("objectchange " .. object)
end)
addCommandHandler("probe", function(_, _, ...)
    print("words " .. select("#", ...) .. " " .. table.concat({...}, "|"))
    local _, maxHealth = getMonsterHealth(wolf)
    print("monster " .. s(setMonsterHealth(wolf, 1e9)) .. " " .. s(setMonsterHealth(wolf, maxHealth)) .. " " ..
          s(setMonsterHealth(wolf, -1)))
    local player = getPlayers()[1]
    print("voice " .. s(setPlayerVoiceEnabled(player, "no")) .. " " .. s(getPlayerVoiceEnabled(player)) .. " " ..
          s(setPlayerVoiceEnabled(player, false)) .. " " .. s(getPlayerVoiceEnabled(player)))
    local box = createAiNavigationBlocker({shape = "box", x = 100, y = 100, z = 0, width = 4, depth = 2, height = 2})
    local data = getAiNavigationBlockerData(box)
    print("blocker " .. data.shape .. " " .. #data.points .. " " .. data.minZ .. " " .. data.maxZ)
    print("health " .. s(setPlayerHealth(player, 0)) .. " " .. s(isPlayerDead(player)))
    print("npcid", 2147483648, 1/3)
    print("objectstate " .. s(setWorldObjectState("1203", "campfire", true, false)))
    local walking, why = walkMonsterTo(wolf, 40 + 301, 10, 0)
    print("farwalk " .. s(walking) .. " " .. s(why) .. " " .. s(select("#", walkMonsterTo("99", 41, 10, 0))))
    print("probe done")
end)
)lua";

class ReferenceBehaviourProcess : public ScriptedServerProcess {};

TEST_F(ReferenceBehaviourProcess, TheServerDoesWhatTheReferenceSays) {
    start(kScript);
    ASSERT_TRUE(output_has("spawn true false")) << child->output();  // the spot is taken by the first
    TestClient& alpha = add_client("Alpha");
    join(alpha);
    child->console("probe a \"b c\" d");
    ASSERT_TRUE(output_has("probe done")) << child->output();
    const std::string out = child->output();
    // The console splits the line (quotes group) and names itself "server-console", not "server".
    EXPECT_NE(out.find("command 0 server-console resource [a b c d]"), std::string::npos) << out;
    EXPECT_NE(out.find("words 3 a|b c|d"), std::string::npos) << out;
    // Not clamped: above the maximum is refused, the maximum itself is taken.
    EXPECT_NE(out.find("monster false true false"), std::string::npos) << out;
    // Any value but nil and false is true, "no" included.
    EXPECT_NE(out.find("voice true true true false"), std::string::npos) << out;
    EXPECT_NE(out.find("blocker polygon 4 -1 1"), std::string::npos) << out;
    // A health of 0 kills, with the cause the death events carry.
    EXPECT_NE(out.find("death 0 set_health"), std::string::npos) << out;
    EXPECT_NE(out.find("life alive dead 0 set_health"), std::string::npos) << out;
    EXPECT_NE(out.find("health true true"), std::string::npos) << out;
    // A script's own object state change raises no event; a goal past the longest route is
    // refused with the reason testMonsterMove gives, an unknown monster with a bare false.
    EXPECT_NE(out.find("] npcid 2147483648 0.333333\n"), std::string::npos) << out;  // an id in all its digits
    EXPECT_NE(out.find("objectstate true"), std::string::npos) << out;
    EXPECT_EQ(out.find("objectchange"), std::string::npos) << out;
    EXPECT_NE(out.find("farwalk false distance-limit 1"), std::string::npos) << out;
}

// The ```lua blocks of the guide's sections with these headings, in page order, as one script.
std::string guide_examples(const std::vector<std::string>& sections) {
    std::string script;
    for (const Server::Testing::LuaExample& example : Server::Testing::lua_examples(kScriptingDocs / "guide.md"))
        if (std::find(sections.begin(), sections.end(), example.section) != sections.end()) script += example.code;
    return script;
}

TEST_F(ReferenceBehaviourProcess, TheGuidesExamplesRunAsWritten) {
    const std::string script =
        guide_examples({"Commands", "Spawning monsters and NPCs", "SQLite: dialect, version and migrations"});
    ASSERT_NE(script.find("PRAGMA user_version"), std::string::npos) << script;
    start(script.c_str());
    // The migration runs both steps on a new file, in order.
    ASSERT_TRUE(output_has("kills database migrated to version 2")) << child->output();
    EXPECT_NE(child->output().find("kills database migrated to version 1"), std::string::npos) << child->output();
    EXPECT_EQ(child->output().find("no room for a wolf"), std::string::npos) << child->output();
    EXPECT_EQ(child->output().find("dbExec query"), std::string::npos) << child->output();

    // A typed line goes through the splitting example to the joining one.
    TestClient& alpha = add_client("Alpha");
    join(alpha);
    send_client_event(alpha, 1, "demo", "example:command",
                      {Server::ScriptValue::from_string("/announce hello   world")});
    send_client_event(alpha, 2, "demo", "example:command", {Server::ScriptValue::from_string("/nosuch")});
    const auto saw = [&](const std::string& text) {
        return pump_until([&] {
            for (const Net::ClientEvent& event : received_events(alpha, "chat", "qel:chatOutput"))
                if (!event.arguments.empty() && event.arguments[0].as_string() == text) return true;
            return false;
        });
    };
    EXPECT_TRUE(saw("[Announcement] hello world")) << child->output();
    EXPECT_TRUE(saw("Unknown command: nosuch")) << child->output();

    // A restart finds the file at version 2 and migrates nothing.
    child->console("restart demo");
    ASSERT_TRUE(output_has("Resource demo restarted.")) << child->output();
    const std::string before = child->output();
    child->console("status");
    ASSERT_TRUE(output_has("resources=")) << child->output();
    std::size_t migrations = 0;
    for (std::size_t at = before.find("migrated to version"); at != std::string::npos;
         at = before.find("migrated to version", at + 1))
        ++migrations;
    EXPECT_EQ(migrations, 2u) << before;
}

// Every ```lua block of the reference pages (not the guide's), each wrapped in a function, in page
// order, those that destroy what the others act on last. Examples that would end the test's own
// session (a kick or a ban) or wait for a database server are left out.
std::string reference_examples(std::size_t& count) {
    std::string script, last;
    for (const auto& file : std::filesystem::directory_iterator(kScriptingDocs)) {
        const std::string page = file.path().filename().string();
        if (file.path().extension() != ".md" || page == "guide.md" || page == "client.md") continue;
        for (const Server::Testing::LuaExample& example : Server::Testing::lua_examples(file.path())) {
            const std::string& code = example.code;
            if (code.find("kickPlayer") != std::string::npos || code.find("banPlayer") != std::string::npos ||
                code.find("\"mysql\"") != std::string::npos)
                continue;
            std::string name = page + " " + example.entry;
            name.erase(std::remove(name.begin(), name.end(), '`'), name.end());
            const std::string entry = "{[==[" + name + "]==], function()\n" + code + "end}";
            (code.find("destroy") != std::string::npos ? last : script) += "examples[#examples + 1] = " + entry + "\n";
            ++count;
        }
    }
    return script + last;
}

// What the examples act on, under the names they use.
constexpr const char* kExamplePrelude = R"lua(
examples = {}
addCommandHandler("examples", function()
    player = getPlayers()[1]
    wolf = spawnMonster("wolf", 40, 10, 0)
    guard = spawnNpc("Guard", "default", 5, 5, 0, 90)
    npc = guard
    wall = createAiNavigationBlocker({shape = "box", x = 100, y = 0, z = 0, width = 8, depth = 1, height = 4})
    sign = create3DText("Welcome", 0, 0, 2)
    label, text, id = sign, sign, sign
    db = dbConnect("sqlite", "examples.db")
    given, stored = "secret", {hash = "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$aGFzaA"}
    local failed = 0
    for _, example in ipairs(examples) do
        local ok, err = pcall(example[2])
        if not ok then
            failed = failed + 1
            print("example failed: " .. example[1] .. ": " .. tostring(err))
        end
    end
    print("examples done: " .. #examples .. " run, " .. failed .. " failed")
end)
)lua";

TEST_F(ReferenceBehaviourProcess, EveryReferenceExampleRunsWithoutAnError) {
    std::size_t count = 0;
    const std::string script = std::string(kExamplePrelude) + reference_examples(count);
    ASSERT_GT(count, 400u);
    start(script.c_str());
    TestClient& alpha = add_client("Alpha");
    join(alpha);
    child->console("examples");
    ASSERT_TRUE(output_has("examples done: ")) << child->output();
    EXPECT_NE(child->output().find("examples done: " + std::to_string(count) + " run, 0 failed"), std::string::npos)
        << child->output();
}

}  // namespace
}  // namespace QELMP::Test
