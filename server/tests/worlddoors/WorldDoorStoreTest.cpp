// The world door store on its own: the door list rules, the runtime ids that an unchanged door
// keeps and a changed one never gets back, the world limit, and that validation and every
// refusal leave the store as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "protocol/worldobjects/WorldDoorStore.h"

namespace QELMP::Server {
namespace {

using nlohmann::json;

// Builds an element with all six members present and in range, so a case that changes one member
// is refused for that change alone. x is a double while y, z and yaw are JSON integers, so each
// list mixes both number forms.
json door(const std::string& id, double x = 1.0, const std::string& prefab = "io_prison_door") {
    return json{{"id", id}, {"prefab", prefab}, {"x", x}, {"y", 2}, {"z", 3}, {"yaw", 0}};
}

// The index goes into both the id and x, so no id repeats within a list. Another prefix gives a
// list of the same length in which every id is different.
std::string doors_list(std::size_t count, const std::string& prefix = "d") {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(door(prefix + std::to_string(i), static_cast<double>(i)));
    return list.dump();
}

// What one call to replace_owner_doors wrote. Each call gets a fresh one, so added and removed
// can't hold ids from an earlier step.
struct Replaced {
    bool ok = false;
    std::vector<std::uint64_t> removed, added;
    std::string reason;
};

// With validate left false the list is applied to the store; with true it is checked and the store
// stays as it is.
Replaced replace(WorldDoorStore& store, const std::string& owner, const std::string& list, bool validate = false) {
    Replaced r;
    r.ok = replace_owner_doors(store, owner, list, validate, r.removed, r.added, r.reason);
    return r;
}

TEST(WorldDoorList, RefusesEveryBrokenListAndElement) {
    // All six proper members stay in place, so the extra one is the sole reason for the refusal.
    json seventh = door("gate");
    seventh["colour"] = "red";
    json no_yaw = door("gate");
    no_yaw.erase("yaw");
    json text_x = door("gate");
    text_x["x"] = "1";
    json wide_yaw = door("gate");
    wide_yaw["yaw"] = 36000.5;
    json nested = door("gate");
    nested["x"] = json::array({1});
    json nested_seventh = door("gate");
    nested_seventh["extra"] = json::object({{"a", 1}});
    // Some texts are written by hand because dump() can't produce them: 1e999 doesn't fit a
    // double, and an infinite value would be dumped as null. The long text is an empty array
    // padded to 512002 bytes, so length alone condemns it, while the nested one has 200000 bytes
    // and stays under that limit.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "[{"},
        {"an object, not an array", door("gate").dump()},
        {"1025 elements", doors_list(1025)},
        {"a seventh member", json::array({seventh}).dump()},
        {"a missing member", json::array({no_yaw}).dump()},
        {"a number as text", json::array({text_x}).dump()},
        {"a nested value", json::array({nested}).dump()},
        {"a nested seventh member", json::array({nested_seventh}).dump()},
        {"a prefab of another category", json::array({door("gate", 1.0, "chair_01")}).dump()},
        {"a prefab in capitals", json::array({door("gate", 1.0, "IO_PRISON_DOOR")}).dump()},
        {"yaw beyond 36000", json::array({wide_yaw}).dump()},
        {"x beyond 100000", json::array({door("gate", 100000.1)}).dump()},
        {"an overflowing number", R"([{"id":"g","prefab":"io_xt_door","x":1e999,"y":0,"z":0,"yaw":0}])"},
        {"an empty id", json::array({door("")}).dump()},
        {"a 65-character id", json::array({door(std::string(65, 'a'))}).dump()},
        {"a space in the id", json::array({door("front gate")}).dump()},
        {"the same id twice", json::array({door("gate"), door("gate", 5.0)}).dump()},
        {"a text over 512000 bytes", "[" + std::string(512000, ' ') + "]"},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
    };
    // specs and reason are declared inside the loop, so the expected reason can't be left over
    // from the case before.
    for (const auto& [name, text] : cases) {
        std::vector<WorldDoorSpec> specs;
        std::string reason;
        EXPECT_FALSE(parse_door_list(text, specs, reason)) << name;
        EXPECT_EQ(reason, "invalid-door-list") << name;
    }
}

// The accepting side of the limits above: 100000 for a coordinate, 36000 for yaw in the negative
// direction, 64 characters in an id, 1024 elements, and a list with none.
TEST(WorldDoorList, AcceptsTheLimitsThemselves) {
    json edge = door("Edge_-9", 100000.0, "io_prison_door_02");
    edge["yaw"] = -36000;
    edge["y"] = -100000;
    std::vector<WorldDoorSpec> specs;
    // A success has to clear the reason, which a caller may pass in with old text.
    std::string reason = "stale";
    ASSERT_TRUE(parse_door_list(json::array({edge, door(std::string(64, 'z'))}).dump(), specs, reason));
    EXPECT_EQ(reason, "");
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[0], (WorldDoorSpec{"Edge_-9", "io_prison_door_02", 100000.0, -100000.0, 3.0, -36000.0}));
    // specs still holds the two doors from above, so a size of exactly 1024 shows that parsing
    // replaces the contents and doesn't append.
    ASSERT_TRUE(parse_door_list(doors_list(1024), specs, reason));
    EXPECT_EQ(specs.size(), 1024u);
    ASSERT_TRUE(parse_door_list("[]", specs, reason));
    EXPECT_TRUE(specs.empty());
    // Integers come back with a fraction, members in byte order.
    EXPECT_EQ(door_to_json(WorldDoorSpec{"gate", "io_prison_door", 1, 2, 3, 0}).dump(),
              R"({"id":"gate","prefab":"io_prison_door","x":1.0,"y":2.0,"yaw":0.0,"z":3.0})");
}

// The steps build on each other: each replace is compared with what the one before it left in the
// store.
TEST(WorldDoorStore, AnUnchangedDoorKeepsItsIdAndAMovedOneGetsANewOne) {
    WorldDoorStore store;
    const std::string first = json::array({door("gate"), door("back", 7.0, "io_xt_door")}).dump();
    const Replaced placed = replace(store, "jail", first);
    ASSERT_TRUE(placed.ok) << placed.reason;
    ASSERT_EQ(placed.added.size(), 2u);
    EXPECT_TRUE(placed.removed.empty());
    // added follows the order of the list, so the first id belongs to gate and the second to back.
    const std::uint64_t gate = placed.added[0], back = placed.added[1];
    // The pointer is read before the next replace, which may drop the door it points to.
    const WorldDoor* placed_gate = store.find(gate);
    ASSERT_NE(placed_gate, nullptr);
    EXPECT_EQ(placed_gate->class_path, U"/game/interactiveobjects/doors/io_prison_door.io_prison_door_c");
    EXPECT_EQ(placed_gate->placement.id, gate);
    EXPECT_EQ(placed_gate->placement.class_path, placed_gate->class_path);
    EXPECT_TRUE(placed_gate->placement.actor_path.empty());
    // The placement is a hundred times the listed value: x 1.0 becomes 100.0.
    EXPECT_EQ(placed_gate->placement.x, 100.0);
    EXPECT_EQ(placed_gate->placement.stepped, 1);
    EXPECT_TRUE(MechanismReplication::is_two_state_door_class(placed_gate->placement.class_path));

    // The same text again must report nothing, since both doors match what is already stored.
    const Replaced again = replace(store, "jail", first);
    ASSERT_TRUE(again.ok);
    EXPECT_TRUE(again.added.empty());
    EXPECT_TRUE(again.removed.empty());

    // Only gate differs, by 0.01 in x. That is enough to drop its id and give it a new one, while
    // back stays in place.
    const Replaced moved =
        replace(store, "jail", json::array({door("gate", 1.01), door("back", 7.0, "io_xt_door")}).dump());
    ASSERT_TRUE(moved.ok);
    EXPECT_EQ(moved.removed, std::vector<std::uint64_t>{gate});
    ASSERT_EQ(moved.added.size(), 1u);
    // back held the highest id so far, so a greater one shows that the freed id of gate was not
    // used again.
    EXPECT_GT(moved.added[0], back);
    EXPECT_NE(store.find(back), nullptr);
    EXPECT_EQ(store.find(gate), nullptr);

    // Moving it back does not bring the old id back.
    const Replaced back_again = replace(store, "jail", first);
    ASSERT_EQ(back_again.added.size(), 1u);
    EXPECT_GT(back_again.added[0], moved.added[0]);
    EXPECT_EQ(store.find_owned("jail", "gate")->runtime_id, back_again.added[0]);

    // An empty list is valid and takes away everything the owner had, with both ids reported as
    // removed.
    const Replaced emptied = replace(store, "jail", "[]");
    EXPECT_EQ(emptied.removed.size(), 2u);
    EXPECT_FALSE(store.any());
}

TEST(WorldDoorStore, OwnersKeepApartAndTheWorldHoldsAtMost4096Doors) {
    WorldDoorStore store;
    // Four owners with 1024 doors each fill the world exactly: 4 x 1024 = 4096.
    ASSERT_TRUE(replace(store, "a", doors_list(1024)).ok);
    ASSERT_TRUE(replace(store, "b", doors_list(1024)).ok);  // the same ids in another resource
    ASSERT_TRUE(replace(store, "c", doors_list(1024)).ok);
    ASSERT_TRUE(replace(store, "d", doors_list(1024)).ok);
    ASSERT_EQ(store.size(), 4096u);
    const std::uint64_t next = store.next_runtime_id();

    // A single door from a fifth owner is one too many. The list itself is valid, so the reason
    // differs from that of a broken list.
    const Replaced full = replace(store, "e", doors_list(1));
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.reason, "world-door-limit");
    // A resource may still replace its own doors by a list of the same length.
    const Replaced swapped = replace(store, "d", doors_list(1024, "other"));
    EXPECT_TRUE(swapped.ok) << swapped.reason;
    // The new prefix leaves no door unchanged. The limit has to count the outgoing doors as gone:
    // 4096 - 1024 + 1024 is still 4096.
    EXPECT_EQ(swapped.added.size(), 1024u);
    EXPECT_EQ(swapped.removed.size(), 1024u);
    EXPECT_EQ(store.size(), 4096u);
    EXPECT_GT(store.next_runtime_id(), next);
}

TEST(WorldDoorStore, ValidationAndRefusalsChangeNothing) {
    WorldDoorStore store;
    ASSERT_TRUE(replace(store, "jail", json::array({door("gate")}).dump()).ok);
    const std::vector<std::uint64_t> ids = store.runtime_ids();
    const std::uint64_t next = store.next_runtime_id();

    // The list would move gate and add a door, yet validation reports neither, as no ids are given
    // out.
    const Replaced checked = replace(store, "jail", json::array({door("gate", 9.0), door("other")}).dump(), true);
    EXPECT_TRUE(checked.ok);
    EXPECT_TRUE(checked.added.empty());
    EXPECT_TRUE(checked.removed.empty());
    const Replaced bad = replace(store, "jail", R"([{"id":"gate"}])");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.reason, "invalid-door-list");
    // Empty, with a space, and 97 characters long. The list is valid, so the owner name causes the
    // refusal, and the reason stays empty.
    for (const std::string& owner : std::vector<std::string>{"", "bad owner", std::string(97, 'r')}) {
        const Replaced refused = replace(store, owner, "[]");
        EXPECT_FALSE(refused.ok) << owner;
        EXPECT_EQ(refused.reason, "") << owner;
    }
    // Comparing the next id as well catches a refusal that used up ids without keeping a door.
    EXPECT_EQ(store.runtime_ids(), ids);
    EXPECT_EQ(store.next_runtime_id(), next);
    EXPECT_EQ(store.find(ids[0])->spec.x, 1.0);
}

}  // namespace
}  // namespace QELMP::Server
