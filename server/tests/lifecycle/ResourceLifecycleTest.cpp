// The resource manager's lifecycle against real resource folders and real Lua states:
// discovery, autostart, start, stop and restart by name, cleanup and stop-all.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lifecycle/LifecycleFixture.h"
#include "resources/ResourceManager.h"

namespace QELMP::Test {
namespace {

using Server::ResourceManager;
namespace fs = std::filesystem;

// Takes the resource name out of each START line: `begin` skips the five characters of "name=",
// and the name runs to the next space, so "[resources] START name=chat x" gives "chat". If no
// space follows, the length is huge and substr cuts it at the end of the line. The prefix already
// holds "name=", so the find cannot miss.
std::vector<std::string> started_names(const std::string& out) {
    std::vector<std::string> names;
    for (const std::string& line : lines_starting(out, "[resources] START name=")) {
        const std::size_t begin = line.find("name=") + 5;
        names.push_back(line.substr(begin, line.find(' ', begin) - begin));
    }
    return names;
}

// Returns whole lines, unlike started_names, so comparing them also checks that nothing follows
// the name.
std::vector<std::string> stopped_lines(const std::string& out) { return lines_starting(out, "[resources] STOP name="); }

// The manager must look below a folder that is already a resource, and must not count the three
// decoys planted next to the real ones. The resources are added out of name order, so the sorted
// result cannot come from creation order.
TEST(ResourceDiscovery, FindsNestedResourcesSortedAndSkipsWhatIsNoResource) {
    ResourceFolder folder;
    folder.add("zeta");
    folder.add("modes/race");
    folder.add("modes");  // a resource with another one inside
    folder.add("alpha");
    write_text(folder.resources() / "scripts.xml", "<resource/>");         // the directory itself
    // create_directories makes scripts.xml itself a directory here, so a check that the path
    // merely exists would wrongly list "empty".
    fs::create_directories(folder.resources() / "empty" / "scripts.xml");  // a folder of that name
    // The link leads to a folder with a valid manifest. Following it would list alpha a second
    // time as "linked" and make five entries.
    fs::create_directory_symlink(folder.resources() / "alpha", folder.resources() / "linked");

    ResourceManager manager(folder.config({"*"}));
    const std::vector<std::string> expected{"alpha", "modes", "modes/race", "zeta"};
    EXPECT_EQ(manager.list_available_resources(), expected);
    const auto locations = manager.scan_resource_directory();
    // An ASSERT, because the next line indexes the vector. The scan has the same order as the list
    // of names, so index 2 is modes/race.
    ASSERT_EQ(locations.size(), 4u);
    EXPECT_EQ(locations[2].folder, (folder.resources() / "modes/race").string());
}

TEST(ResourceDiscovery, MissingDirectoryThrowsItsText) {
    ResourceFolder folder;
    ServerConfig config = folder.config({"*"});
    config.directory = (folder.root() / "nowhere").string();
    // Built outside the try block: a missing directory must not make the constructor throw, it
    // shows up when the resources are listed.
    ResourceManager manager(config);
    try {
        manager.list_available_resources();
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Resources directory does not exist: " + config.directory);
    }
}

// One row of the table. `failure` picks the branch of the test: null means the autostart succeeds
// and stderr stays empty, otherwise it is the one line expected there.
struct AutostartCase {
    const char* name;
    std::vector<std::string> autostart;
    std::vector<std::string> started;  // in start order; empty when the autostart fails
    const char* failure;               // the "[resources] START FAILED: " text, or null
};

class Autostart : public ::testing::TestWithParam<AutostartCase> {};

// In a failing row `started` is empty, so the missing "nope" must be noticed before "chat", listed
// ahead of it, has started. Selection is therefore complete before the first script runs.
TEST_P(Autostart, SelectsInOrderOrFailsBeforeTheFirstStart) {
    const AutostartCase& c = GetParam();
    ResourceFolder folder;
    // Neither in name order nor in the order of any row, so a "*" row passes only if the manager
    // sorts.
    for (const char* name : {"chat", "alpha", "beta"}) folder.add(name);
    ResourceManager manager(folder.config(c.autostart));
    bool ok = false;
    const Printed printed = capture([&] { ok = manager.autostart_resources(true); });
    EXPECT_EQ(ok, c.failure == nullptr) << printed.err;
    EXPECT_EQ(started_names(printed.out), c.started);
    EXPECT_EQ(manager.running_resource_count(), c.failure ? 0u : c.started.size());
    if (c.failure) {
        // Compares all of stderr, so a second message beside the expected one fails the row too.
        EXPECT_EQ(lines_of(printed.err),
                  std::vector<std::string>{std::string("[resources] START FAILED: ") + c.failure});
    } else {
        EXPECT_EQ(printed.err, "");
    }
}

// "*" anywhere in the list replaces the whole selection: {"beta", "*"} starts alpha, beta, chat,
// and beta gets no head start. The last argument names each test after its row, so row names must
// be unique and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Table, Autostart,
    ::testing::Values(AutostartCase{"ListOrder", {"beta", "chat"}, {"beta", "chat"}, nullptr},
                      AutostartCase{
                          "StarAfterNameTakesAllInNameOrder", {"beta", "*"}, {"alpha", "beta", "chat"}, nullptr},
                      AutostartCase{"StarIgnoresMissingNames", {"*", "nope"}, {"alpha", "beta", "chat"}, nullptr},
                      AutostartCase{"SameNameTwiceStartsOnce", {"chat", "alpha", "chat"}, {"chat", "alpha"}, nullptr},
                      AutostartCase{"MissingEntry", {"chat", "nope"}, {}, "Autostart resource not found: nope"},
                      AutostartCase{"EmptyList", {}, {}, "No resources selected for autostart"}),
    [](const ::testing::TestParamInfo<AutostartCase>& info) { return std::string(info.param.name); });

// The list is not empty here but matches nothing, and it ends in the same text as an empty list.
// The fixture has created the resources directory, so this is not the missing-directory case.
TEST(AutostartFailure, StarOverEmptyDirectorySelectsNothing) {
    ResourceFolder folder;
    ResourceManager manager(folder.config({"*"}));
    // Starts as the opposite of the expected result, so the check cannot pass on the initial
    // value.
    bool ok = true;
    const Printed printed = capture([&] { ok = manager.autostart_resources(false); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(printed.err, "[resources] START FAILED: No resources selected for autostart\n");
}

TEST(AutostartFailure, ABrokenThirdResourceStopsTheFirstTwoInReverseOrder) {
    ResourceFolder folder;
    folder.add("a");
    folder.add("b");
    folder.add("c", "error('c refuses to load')\n");
    // d and e come after the broken c in name order. They must appear neither among the started
    // names nor among the cleaned ones.
    folder.add("d");
    folder.add("e");
    ResourceManager manager(folder.config({"*"}));
    // Shared with the callback: the manager may call it from its destructor, after this scope.
    const auto cleaned = std::make_shared<std::vector<std::string>>();
    manager.set_entity_cleanup_callback([cleaned](const std::string& name) { cleaned->push_back(name); });
    bool ok = true;
    const Printed printed = capture([&] { ok = manager.autostart_resources(true); });
    EXPECT_FALSE(ok);
    // c is absent: the START line is printed for a resource whose scripts have loaded, not for an
    // attempt.
    EXPECT_EQ(started_names(printed.out), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(stopped_lines(printed.out),
              (std::vector<std::string>{"[resources] STOP name=b", "[resources] STOP name=a"}));
    // The failed start is cleaned up first, then the two that ran, last started first.
    EXPECT_EQ(*cleaned, (std::vector<std::string>{"c", "b", "a"}));
    // Searched for rather than compared, since stderr also carries the Lua error line checked
    // next.
    EXPECT_NE(printed.err.find("[resources] START FAILED: Failed to start resource: c\n"), std::string::npos);
    EXPECT_NE(printed.err.find("[lua][c][error] main.lua:"), std::string::npos) << printed.err;
    const std::string logged = read_text(folder.error_log());
    // The log file writes the tags with spaces between them, the console without, so the two need
    // separate patterns.
    EXPECT_NE(logged.find("[lua] [c] [error] main.lua: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("c refuses to load"), std::string::npos) << logged;
    EXPECT_EQ(manager.running_resource_count(), 0u);
    // The autostart was asked to defer start events, but a and b were stopped again, so none is
    // owed.
    EXPECT_FALSE(manager.deliver_deferred_start_events());
}

// A faulty manifest does not keep a folder from being discovered and selected. It fails at that
// resource's turn, so "good" has already started and must be stopped again, whereas a missing name
// fails before any start.
TEST(AutostartFailure, ABrokenManifestNamesItsFault) {
    ResourceFolder folder;
    folder.add("good");
    write_text(folder.resources() / "odd" / "scripts.xml",
               "<resource><script src=\"x.lua\" type=\"bogus\"/></resource>");
    // The script exists, so the unknown type is the one fault left to report.
    write_text(folder.resources() / "odd" / "x.lua", "");
    ResourceManager manager(folder.config({"good", "odd"}));
    bool ok = true;
    const Printed printed = capture([&] { ok = manager.autostart_resources(true); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(printed.err, "[resources] START FAILED: Unknown script type: bogus\n");
    EXPECT_EQ(stopped_lines(printed.out), std::vector<std::string>{"[resources] STOP name=good"});
}

TEST(AutostartRepeat, ASecondCallStartsNothing) {
    ResourceFolder folder;
    folder.add("chat");
    ResourceManager manager(folder.config({"chat"}));
    // An ASSERT inside the lambda leaves the lambda, not the test. The failure is still recorded,
    // but the lines below run on.
    capture([&] { ASSERT_TRUE(manager.autostart_resources(true)); });
    folder.add("late");
    bool ok = false;
    const Printed printed = capture([&] { ok = manager.autostart_resources(true); });
    // True does not mean that something was started: a repeated call succeeds and prints nothing.
    EXPECT_TRUE(ok);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(manager.running_resource_count(), 1u);
}

TEST(DeferredStartEvents, AreOwedOnceAndStoppedResourcesDropOut) {
    ResourceFolder folder;
    folder.add("a");
    folder.add("b");
    ResourceManager manager(folder.config({"a", "b"}));
    capture([&] {
        // With true, the start events stay owed until deliver_deferred_start_events is called.
        ASSERT_TRUE(manager.autostart_resources(true));
        std::string error;
        ASSERT_TRUE(manager.stop_resource("a", error));
    });
    // a was stopped before delivery, so b alone makes this true. Delivering settles the debt, and
    // the second call finds nothing.
    EXPECT_TRUE(manager.deliver_deferred_start_events());
    EXPECT_FALSE(manager.deliver_deferred_start_events());
    EXPECT_FALSE(manager.is_resource_running("a"));
    EXPECT_TRUE(manager.is_resource_running("b"));

    // A second manager over the same folder, started with false: its events are not held back, so
    // there is nothing to deliver later.
    ResourceManager immediate(folder.config({"b"}));
    capture([&] { ASSERT_TRUE(immediate.autostart_resources(false)); });
    EXPECT_FALSE(immediate.deliver_deferred_start_events());
}

// Each test begins with chat running, admin ready to start, and two resources that are discovered
// but cannot start: broken fails in Lua, badxml in its manifest. Counts of running resources in
// the tests include chat.
class ResourceControl : public ::testing::Test {
protected:
    void SetUp() override {
        folder.add("chat");
        folder.add("admin");
        folder.add("broken", "local x = \n");
        write_text(folder.resources() / "badxml" / "scripts.xml", "<resource><script type=\"server\"/></resource>");
        manager = std::make_unique<ResourceManager>(folder.config({"chat"}));
        capture([&] { ASSERT_TRUE(manager->autostart_resources(true)); });
    }

    // Runs one operation; its result, error text and what it printed.
    struct Outcome {
        bool ok;
        std::string error;
        Printed printed;
    };
    // Takes a pointer to a member function, so start, stop and restart share one path. The manager
    // is dereferenced first because unique_ptr has no ->* operator.
    template <class Op>
    Outcome run(Op op, const std::string& name) {
        Outcome outcome{false, {}, {}};
        outcome.printed = capture([&] { outcome.ok = ((*manager).*op)(name, outcome.error); });
        return outcome;
    }

    // Declared before the manager on purpose: members are destroyed in reverse order, so the
    // manager goes first, while the folder still exists.
    ResourceFolder folder;
    std::unique_ptr<ResourceManager> manager;
};

TEST_F(ResourceControl, RefusalsComeBackAsTexts) {
    using Op = bool (ResourceManager::*)(const std::string&, std::string&);
    struct Case {
        Op op;
        std::string name;
        std::string error;
    };
    const Op start = &ResourceManager::start_resource;
    const Op stop = &ResourceManager::stop_resource;
    // The two long names mark the limit: 129 characters are refused as a name, 128 pass that check
    // and fail at the lookup. "../resources/chat" leads to a real folder but is no discovered
    // name. Stopping gives one text for idle and unknown resources alike.
    const std::vector<Case> cases{
        {start, "", "invalid resource name"},
        {start, std::string(129, 'x'), "invalid resource name"},
        {start, std::string(128, 'x'), "resource was not found"},
        {start, "chat", "resource is already running"},
        {start, "nope", "resource was not found"},
        {start, "../resources/chat", "resource was not found"},
        {stop, "admin", "resource is not running"},
        {stop, "nope", "resource is not running"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.op, c.name);
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.error, c.error) << c.name;
    }
    // None of the refusals may disturb chat, which is still the one running.
    EXPECT_EQ(manager->running_resource_count(), 1u);
}

TEST_F(ResourceControl, ABrokenManifestRollsBackWithItsText) {
    // Shared with the callback: the manager may call it from its destructor, after this scope.
    const auto cleaned = std::make_shared<std::vector<std::string>>();
    manager->set_entity_cleanup_callback([cleaned](const std::string& name) { cleaned->push_back(name); });
    const Outcome outcome = run(&ResourceManager::start_resource, "badxml");
    EXPECT_FALSE(outcome.ok);
    // The manifest's own text arrives bare, without the "resource startup failed: " prefix that a
    // failing script gets.
    EXPECT_EQ(outcome.error, "script is missing src");
    // Cleanup runs for a resource that never got as far as a script.
    EXPECT_EQ(*cleaned, std::vector<std::string>{"badxml"});
    EXPECT_FALSE(manager->is_resource_running("badxml"));
    // "chat" still runs and is cleaned up at teardown, after `cleaned` is gone.
    manager->set_entity_cleanup_callback({});
}

TEST_F(ResourceControl, AFailedScriptLeavesNothingRunningAndIsCleanedUp) {
    // Shared with the callback: the manager may call it from its destructor, after this scope.
    const auto cleaned = std::make_shared<std::vector<std::string>>();
    manager->set_entity_cleanup_callback([cleaned](const std::string& name) { cleaned->push_back(name); });
    const Outcome outcome = run(&ResourceManager::start_resource, "broken");
    // The refusal carries the scripts' first error: the file and the line at fault.
    EXPECT_EQ(outcome.error.rfind("resource startup failed: main.lua: ", 0), 0u) << outcome.error;
    EXPECT_NE(outcome.error.find("main.lua:2:"), std::string::npos) << outcome.error;
    EXPECT_EQ(*cleaned, std::vector<std::string>{"broken"});
    EXPECT_EQ(outcome.printed.out, "");
    EXPECT_NE(outcome.printed.err.find("[lua][broken][error] main.lua:"), std::string::npos) << outcome.printed.err;
    EXPECT_EQ(manager->running_resource_count(), 1u);
    manager->set_entity_cleanup_callback({});
}

TEST_F(ResourceControl, StartStopAndRestartByName) {
    Outcome outcome = run(&ResourceManager::start_resource, "admin");
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(started_names(outcome.printed.out), std::vector<std::string>{"admin"});
    EXPECT_EQ(manager->running_resource_count(), 2u);
    const auto manifests = manager->running_resource_manifests();
    ASSERT_EQ(manifests.size(), 2u);
    // Start order, not name order, which would put admin first.
    EXPECT_EQ(manifests[0].name, "chat");
    EXPECT_EQ(manifests[1].name, "admin");

    outcome = run(&ResourceManager::restart_resource, "chat");
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(lines_of(outcome.printed.out).front(), "[resources] STOP name=chat");
    EXPECT_EQ(started_names(outcome.printed.out), std::vector<std::string>{"chat"});
    // The restarted resource goes to the end of the start order.
    EXPECT_EQ(manager->running_resource_manifests().back().name, "chat");

    outcome = run(&ResourceManager::stop_resource, "admin");
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.printed.out, "[resources] STOP name=admin\n");
    EXPECT_FALSE(manager->is_resource_running("admin"));

    // Restarting a resource that does not run simply starts it.
    outcome = run(&ResourceManager::restart_resource, "admin");
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.printed.out.find("STOP"), std::string::npos);
    EXPECT_TRUE(manager->is_resource_running("admin"));
}

TEST_F(ResourceControl, RestartReadsTheFilesAgain) {
    ASSERT_TRUE(run(&ResourceManager::start_resource, "admin").ok);
    // The version in memory is fine and the one on disk is not, so the restart can fail only by
    // reading the file again.
    write_text(folder.resources() / "admin" / "main.lua", "error('now broken')\n");
    const Outcome outcome = run(&ResourceManager::restart_resource, "admin");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.rfind("resource startup failed: main.lua: ", 0), 0u) << outcome.error;
    EXPECT_NE(outcome.error.find("main.lua:1: now broken"), std::string::npos) << outcome.error;
    // The old instance is stopped before the new one is tried, and a failed restart does not bring
    // it back.
    EXPECT_FALSE(manager->is_resource_running("admin"));

    // A folder added while the server runs can be started without a restart.
    folder.add("fresh");
    EXPECT_TRUE(run(&ResourceManager::start_resource, "fresh").ok);
}

TEST_F(ResourceControl, AFailingCleanupStepDoesNotFailTheStop) {
    ASSERT_TRUE(run(&ResourceManager::start_resource, "admin").ok);
    // The two callbacks throw different kinds: a std::exception, whose text is reported, and a
    // plain int, which carries none. Both must be caught inside the stop.
    manager->set_entity_cleanup_callback([](const std::string&) { throw std::runtime_error("entity store gone"); });
    manager->set_world_door_callback([](const std::string&, const std::string&, bool) -> std::string { throw 7; });
    const Outcome stop = run(&ResourceManager::stop_resource, "admin");
    EXPECT_TRUE(stop.ok);
    // The order matters: doors are cleaned up before entities, and a throw in the first step must
    // not skip the second.
    EXPECT_EQ(lines_of(stop.printed.err),
              (std::vector<std::string>{"[resources] WORLD DOOR CLEANUP FAILED",
                                        "[resources] ENTITY CLEANUP FAILED name=admin error=entity store gone"}));
    EXPECT_FALSE(manager->is_resource_running("admin"));

    // A thrown int has no text, so the report says "unknown". The door callback still throws as
    // well, which is why stderr is searched below and not compared.
    manager->set_entity_cleanup_callback([](const std::string&) { throw 1; });
    const Outcome restart = run(&ResourceManager::restart_resource, "chat");
    EXPECT_TRUE(restart.ok) << restart.error;
    EXPECT_NE(restart.printed.err.find("[resources] ENTITY CLEANUP FAILED name=chat error=unknown"), std::string::npos);
    EXPECT_TRUE(manager->is_resource_running("chat"));
}

TEST_F(ResourceControl, WorldDoorsOfAStoppedResourceAreEmptied) {
    std::vector<std::string> calls;
    manager->set_world_door_callback([&](const std::string& name, const std::string& doors, bool validateOnly) {
        calls.push_back(name + " " + doors + (validateOnly ? " validate" : " set"));
        return std::string();
    });
    ASSERT_TRUE(run(&ResourceManager::stop_resource, "chat").ok);
    // Doors are cleared by setting the empty list "[]", in one call and without a validating call
    // before it.
    EXPECT_EQ(calls, std::vector<std::string>{"chat [] set"});
}

TEST(StopAll, StopsInReverseStartOrderAndMayRunAgain) {
    ResourceFolder folder;
    for (const char* name : {"a", "b", "c"}) folder.add(name);
    // The order b, c, a is chosen so that its reverse, a, c, b, is neither ascending nor
    // descending by name. Sorting by name cannot pass for reverse start order.
    ResourceManager manager(folder.config({"b", "c", "a"}));
    // Shared with the callback: the manager may call it from its destructor, after this scope.
    const auto cleaned = std::make_shared<std::vector<std::string>>();
    manager.set_entity_cleanup_callback([cleaned](const std::string& name) { cleaned->push_back(name); });
    capture([&] { ASSERT_TRUE(manager.autostart_resources(true)); });
    const Printed first = capture([&] { manager.stop_all_resources(); });
    EXPECT_EQ(stopped_lines(first.out), (std::vector<std::string>{"[resources] STOP name=a", "[resources] STOP name=c",
                                                                  "[resources] STOP name=b"}));
    EXPECT_EQ(*cleaned, (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(manager.running_resource_count(), 0u);
    EXPECT_FALSE(manager.deliver_deferred_start_events());
    // Nothing is running any more, so the second call must stay silent and not repeat a STOP line
    // or a cleanup message.
    const Printed again = capture([&] { manager.stop_all_resources(); });
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
}

}  // namespace
}  // namespace QELMP::Test
