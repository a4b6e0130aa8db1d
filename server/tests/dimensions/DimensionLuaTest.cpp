// The six dimension functions over a real resource manager and Lua state: what reaches the host
// (kind, id, dimension, resource) for each form of argument, and that every refused argument
// answers false without a host call.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "worldapi/WorldApiFixture.h"

namespace QELMP::Test {
namespace {

// Runs Lua expressions against the dimension functions and compares two things for each: the text
// the script prints and the calls that reach the host. SetUp installs callbacks that append one
// line per call to a shared list and give fixed answers, so the list shows which arguments got
// through. The first test empties that list before each expression. The second swaps in callbacks
// that refuse, to see their answer arrive in Lua.
class DimensionLua : public WorldApiTest {
protected:
    void SetUp() override {
        // The callbacks capture this, so their lines land in the fixture's own list. A set is
        // written as resource, kind, id and dimension: setNpcDimension(2147483648, -0.0) gives
        // "set probe 1 2147483648 0".
        manager().set_dimension_callbacks({
            .get_entity_dimension_callback = [this](Dimensions::Kind kind,
                                                    std::uint64_t id) -> std::optional<std::uint32_t> {
                calls.push_back("get " + std::to_string(int(kind)) + " " + std::to_string(id));
                // No argument in these tests is 7, so a printed 7 can only be this answer.
                return 7;
            },
            .set_entity_dimension_callback =
                [this](const std::string& resource, Dimensions::Kind kind, std::uint64_t id, std::uint32_t dimension) {
                    calls.push_back("set " + resource + " " + std::to_string(int(kind)) + " " + std::to_string(id) +
                                    " " + std::to_string(dimension));
                    return true;
                },
        });
    }
    std::vector<std::string> calls;
};

// Player ids are whole numbers from 1 to 4294967295. Monster ids are strings of at most 20 digits
// that fit 64 bits: twenty digits ending in 1 pass as id 1, twenty-one do not. Dimensions run from
// 0 to 2147483647.
TEST_F(DimensionLua, ArgumentsReachTheHostOnlyWhenStrictlyValid) {
    const struct {
        const char* code;
        const char* result;
        const char* call;  // empty: the host is not asked
    } cases[] = {
        {"getPlayerDimension(5)", "7", "get 0 5"},
        {"getPlayerDimension(5.5)", "false", ""},
        {"getPlayerDimension('5')", "false", ""},
        {"getPlayerDimension(0)", "false", ""},
        {"getPlayerDimension(4294967295)", "7", "get 0 4294967295"},
        {"getPlayerDimension(4294967296)", "false", ""},
        {"getPlayerDimension()", "false", ""},
        {"getNpcDimension(2147483648)", "7", "get 1 2147483648"},
        {"getNpcDimension('2147483648')", "false", ""},
        {"getMonsterDimension(8589934593)", "false", ""},
        {"getMonsterDimension('8589934593')", "7", "get 2 8589934593"},
        {"getMonsterDimension('00000000000000000001')", "7", "get 2 1"},
        {"getMonsterDimension('000000000000000000001')", "false", ""},
        {"getMonsterDimension('18446744073709551616')", "false", ""},
        {"getMonsterDimension('0')", "false", ""},
        {"getMonsterDimension('+1')", "false", ""},
        {"getMonsterDimension(' 1')", "false", ""},
        {"setPlayerDimension(5, 2147483647)", "true", "set probe 0 5 2147483647"},
        {"setPlayerDimension(5, 2147483648)", "false", ""},
        {"setPlayerDimension(5, 2^32)", "false", ""},
        {"setPlayerDimension(5, 1.5)", "false", ""},
        {"setPlayerDimension(5, '5')", "false", ""},
        {"setPlayerDimension(5, -1)", "false", ""},
        {"setPlayerDimension(5)", "false", ""},
        {"setPlayerDimension(5.5, 1)", "false", ""},
        {"setNpcDimension(2147483648, -0.0)", "true", "set probe 1 2147483648 0"},
        {"setMonsterDimension('12', 3)", "true", "set probe 2 12 3"},
        {"setMonsterDimension(12, 3)", "false", ""},
    };
    std::vector<std::string> codes;
    for (const auto& c : cases) codes.push_back(c.code);
    start("probe", probe_script(codes));
    for (const auto& c : cases) {
        calls.clear();
        const std::vector<std::string> lines = command("probe", "probe", {c.code});
        // front() below needs a line to exist, so a wrong count ends the test here.
        ASSERT_EQ(lines.size(), 1u) << c.code << "\n" << last_output;
        EXPECT_EQ(lines.front(), c.result) << c.code;
        // An empty call text becomes an empty list, so a refused argument must leave no trace at
        // the host.
        EXPECT_EQ(calls, std::string(c.call).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
            << c.code;
    }
}

TEST_F(DimensionLua, HostAnswersReachTheScript) {
    // These replace the recorders from SetUp. An empty optional must reach Lua as false, not nil.
    manager().set_dimension_callbacks({
        .get_entity_dimension_callback = [](Dimensions::Kind, std::uint64_t) { return std::optional<std::uint32_t>(); },
        .set_entity_dimension_callback = [](const std::string&, Dimensions::Kind, std::uint64_t,
                                            std::uint32_t) { return false; },
    });
    start("probe", probe_script({"getPlayerDimension(5)", "setPlayerDimension(5, 1)"}));
    EXPECT_EQ(command("probe", "probe", {"getPlayerDimension(5)"}), std::vector<std::string>{"false"});
    EXPECT_EQ(command("probe", "probe", {"setPlayerDimension(5, 1)"}), std::vector<std::string>{"false"});
}

}  // namespace
}  // namespace QELMP::Test
