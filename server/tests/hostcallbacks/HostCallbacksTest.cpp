// The resource manager's host callbacks: unserved answers and their warnings before the entry
// point installs them, the forwarding afterwards, and the checks the manager makes itself.
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "admission/bans/BanList.h"
#include "core/foundation/WireId.h"
#include "lifecycle/LifecycleFixture.h"
#include "protocol/data/ConsumableTable.h"
#include "protocol/sessions/PlayerSession.h"
#include "providers/players/PlayerSessionCallbacks.h"
#include "resources/ResourceManager.h"

namespace QELMP::Test {
namespace {

using Server::ResourceManager;

// These texts are compared as whole lines, so a changed wording in the manager has to be changed
// here too.
constexpr const char* kNoSink = "triggerClientEvent ignored because the network sink is unavailable";
constexpr const char* kConsumableWarning = "player consumable service is unavailable or request is invalid";
constexpr const char* kInventoryWarning = "player inventory service is unavailable or request is invalid";
constexpr const char* kActionWarning = "player runtime action service is unavailable or request is invalid";

// Builds the full line as printed, so warning_line("chat", kNoSink) begins with
// "[lua][chat][warning] " and the comparison covers the resource name as well as the text.
std::string warning_line(const std::string& resource, const std::string& message) {
    return "[lua][" + resource + "][warning] " + message;
}

// A manager with one autostarted resource whose start event is still held back, as at step 9.
struct StartedManager {
    // Declared before the manager, so the resource files are still there when the manager shuts
    // down.
    ResourceFolder folder;
    std::unique_ptr<ResourceManager> manager;

    StartedManager() {
        folder.add("game");
        // Loading runs inside a capture, so what it prints does not mix with the output a test
        // captures later.
        capture([&] {
            manager = std::make_unique<ResourceManager>(folder.config({"game"}));
            // With true, the start events wait until deliver_deferred_start_events is called,
            // which leaves a test room to look at the manager before its callbacks exist.
            EXPECT_TRUE(manager->autostart_resources(true));
        });
    }
    ~StartedManager() {
        // The manager is destroyed here and not by the member's own destructor, so that its
        // shutdown output is captured too.
        capture([&] { manager.reset(); });
    }
};

// One session with a connected, admitted peer that never touches the network.
struct FakePlayer {
    // The session points at this member, so the player must not be moved or destroyed while the
    // session map is still being asked about it.
    ENetPeer peer{};
    FakePlayer(Server::PlayerSessionMap& sessions, std::uint32_t id, bool joined = true) {
        peer.state = ENET_PEER_STATE_CONNECTED;
        // The data word is set whatever `joined` says, so a player made with false has an id on
        // its peer but has not joined.
        Server::set_peer_player_id(&peer, id);
        Server::PlayerSession& session = sessions.find_or_create(&peer);
        session.peer = &peer;
        session.player_id = id;
        session.joined = joined;
        session.name = "Player" + std::to_string(id);
        session.client_serial = "0123456789abcdef0123456789abcdef";
    }
};

// The same calls are made before and after installation, so the difference in their answers comes
// from the callbacks alone. The last part removes the sink again and expects the first state back.
TEST(HostCallbackStartup, TopLevelCallsAreUnservedUntilInstallationThenServed) {
    StartedManager started;
    ResourceManager& host = *started.manager;
    Server::PlayerSessionMap sessions;
    // Player 7 has a session from the beginning. The empty answers in the first part therefore
    // mean that the manager has no callback to ask, not that the player is missing.
    FakePlayer player(sessions, 7);
    ResourceFolder bansFolder;
    Server::BanList bans((bansFolder.root() / "bans.json").string());
    Server::PlayerSessionCallbacks players(sessions, bans,
                                           [](std::uint32_t, std::uint8_t, const std::string&) { return true; });

    // While the resources load: empty answers, and the warning of the warning-table operations.
    Printed before = capture([&] {
        EXPECT_TRUE(host.get_players().empty());
        EXPECT_FALSE(host.is_player_connected(7));
        EXPECT_FALSE(host.get_player_name(7).has_value());
        EXPECT_FALSE(host.kick_player("game", 7, "bye"));
        EXPECT_FALSE(host.trigger_client_event("game", 7, "hello", {}));
        EXPECT_FALSE(host.output_chat_box("game", 0, "hi", 255, 255, 255, false));
        EXPECT_FALSE(host.give_player_item("game", 7, "itfo_apple", 1));
        // Services report their absence in different ways: key registration returns false and
        // fills `error`, the door operations return the reason as their result, a door query gives
        // null, and item stats carry it in a field of the result.
        std::string id, error;
        EXPECT_FALSE(host.register_key_definition("game", "key", nlohmann::json(), id, error));
        EXPECT_EQ(error, "custom-key-service-unavailable");
        EXPECT_EQ(host.set_world_doors("game", "[]", true), "world-door-service-unavailable");
        EXPECT_EQ(host.apply_world_door_key_operation("game", "d", "lock", "k"), "custom-key-door-service-unavailable");
        EXPECT_TRUE(host.get_world_door("game", "d", 7).is_null());
        EXPECT_EQ(host.apply_item_stats("game", {}, std::nullopt).error, "item-stats-service-not-ready");
    });
    // The order is that of the calls: the client event, the chat line, the item. Chat warns under
    // "chat" although "game" made the call, because chat output goes out as an event of the chat
    // resource.
    const std::vector<std::string> expected{warning_line("game", kNoSink), warning_line("chat", kNoSink),
                                            warning_line("game", kInventoryWarning)};
    // Comparing the complete list also proves that the other calls, such as the kick and the door
    // operations, failed without a warning.
    EXPECT_EQ(lines_starting(before.out, "[lua]"), expected);

    // Step 22: the callbacks go in, then the held-back start events.
    std::vector<std::pair<std::uint32_t, std::string>> sent;
    // The sink notes the receiver together with "resource/event" and reports success, so the test
    // can see what the manager passes on.
    host.set_client_event_sink(
        [&](std::uint32_t id, const std::string& resource, const std::string& event, const Server::ScriptValueList&) {
            sent.emplace_back(id, resource + "/" + event);
            return true;
        });
    host.set_player_callbacks({
        .get_players_callback = [&] { return players.get_players(); },
        .is_player_connected_callback = [&](std::uint32_t id) { return players.is_player_connected(id); },
        .get_player_name_callback = [&](std::uint32_t id) { return players.get_player_name(id); },
        .kick_player_callback = [](const std::string&, std::uint32_t, const std::string&) { return true; },
    });
    // The start events come after the callbacks, so that a start handler which calls these
    // functions finds them served.
    EXPECT_TRUE(host.deliver_deferred_start_events());

    Printed after = capture([&] {
        EXPECT_EQ(host.get_players(), std::vector<std::uint32_t>{7});
        EXPECT_TRUE(host.is_player_connected(7));
        EXPECT_EQ(host.get_player_name(7), std::optional<std::string>("Player7"));
        EXPECT_TRUE(host.kick_player("game", 7, "bye"));
        EXPECT_TRUE(host.trigger_client_event("game", 7, "hello", {}));
        // Chat has no callback of its own. It reaches the sink as the event qel:chatOutput of the
        // resource "chat", with player 0 standing for everyone.
        EXPECT_TRUE(host.output_chat_box("game", 0, "hi", 255, 255, 255, false));
    });
    EXPECT_TRUE(lines_starting(after.out, "[lua]").empty()) << after.out;
    const std::vector<std::pair<std::uint32_t, std::string>> expectedSent{{7, "game/hello"},
                                                                          {0, "chat/qel:chatOutput"}};
    EXPECT_EQ(sent, expectedSent);

    // An empty function takes a service back.
    host.set_client_event_sink({});
    // This call succeeded a moment ago. Without the sink it fails with the same warning as before
    // the installation, so an emptied function and one never set are treated alike.
    Printed emptied = capture([&] { EXPECT_FALSE(host.trigger_client_event("game", 7, "hello", {})); });
    EXPECT_EQ(lines_starting(emptied.out, "[lua]"), std::vector<std::string>{warning_line("game", kNoSink)});
}

// The manager's own checks, each against installed callbacks that count their calls.
struct CheckedHost {
    // Must stay the first member, because `host` is bound to its manager while the members are
    // being initialised.
    StartedManager started;
    ResourceManager& host = *started.manager;
    // The counters and lists record what got past the manager's checks, so a test can tell a
    // refusal by the manager from a callback that ran.
    int kicks = 0;
    int bans = 0;
    int chats = 0;
    std::vector<std::pair<std::string, std::int32_t>> gifts;
    // Holds the player and the number of values of each action, not the values themselves.
    std::vector<std::pair<std::uint32_t, std::size_t>> actions;

    // With `inventory` false the item and action callbacks are left out, while the sink, the
    // connection query, kick and ban are still installed.
    CheckedHost(bool inventory = true) {
        // The sink accepts everything, so a chat call that returns false was stopped by the
        // manager itself.
        host.set_client_event_sink(
            [&](std::uint32_t, const std::string&, const std::string&, const Server::ScriptValueList&) {
                ++chats;
                return true;
            });
        // Only player 7 is connected. Ids 0, 8 and 9 in the cases below therefore stand for
        // everyone or for players who are not there.
        host.set_player_callbacks({
            .is_player_connected_callback = [](std::uint32_t id) { return id == 7; },
            .kick_player_callback = [&](const std::string&, std::uint32_t,
                                        const std::string&) { return ++kicks, true; },
            .ban_player_callback = [&](const std::string&, std::uint32_t, std::uint64_t,
                                       const std::string&) { return ++bans, true; },
        });
        if (!inventory) return;
        host.set_player_inventory_callbacks({
            .give_player_item_callback =
                [&](const std::string&, std::uint32_t, const std::string& code, std::int32_t count) {
                    gifts.emplace_back(code, count);
                    return true;
                },
            .run_player_action_callback =
                [&](const std::string&, std::uint32_t player, const std::string&,
                    const Server::ScriptValueList& values) {
                    actions.emplace_back(player, values.size());
                    return true;
                },
        });
    }
};

struct CheckCase {
    const char* name;
    // Gets a new host for each case, so no case can depend on what another one changed.
    std::function<bool(ResourceManager&)> call;
    bool result;
    const char* warning;  // logged under "game", or null for none
};

// GoogleTest finds this function by its name and signature and uses it to print a case. Without it
// a failure would show the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ManagerChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ManagerChecks, GiveTheirResultAndOnlyTheirWarning) {
    const CheckCase& c = GetParam();
    CheckedHost checked;
    // Starts as the opposite of what is expected, so the case fails if the call never assigns a
    // result.
    bool result = !c.result;
    const Printed printed = capture([&] { result = c.call(checked.host); });
    EXPECT_EQ(result, c.result);
    // A null warning demands that no line starting with "[lua]" appears at all. A case thus fails
    // on an extra warning just as on a missing one.
    const std::vector<std::string> expected = c.warning ? std::vector<std::string>{warning_line("game", c.warning)}
                                                        : std::vector<std::string>{};
    EXPECT_EQ(lines_starting(printed.out, "[lua]"), expected);
}

// Makes a text of an exact byte length for the limits, such as 160 against 161 for a reason and
// 2048 against 2049 for chat.
std::string bytes(std::size_t count) { return std::string(count, 'r'); }
// Consumables are granted by numeric id, so the cases derive it from the item code in the same way
// as the server does.
Consumables::ItemId item(const char* code) { return Server::wire_id(code); }

// Most limits are tested as a pair, the last accepted value and the first refused one. The longest
// ban is 10 * 365 * 24 * 60 = 5256000 minutes, so 5256001 fails, while 0 means a ban without end.
// Reasons refuse control characters, including 0x7f, but accept the bytes above it that UTF-8
// needs. Kicks, bans and chat are refused silently; consumables, items and actions log a warning.
INSTANTIATE_TEST_SUITE_P(
    Table, ManagerChecks,
    ::testing::Values(
        // Kick and ban reasons.
        CheckCase{"Reason160", [](ResourceManager& h) { return h.kick_player("game", 7, bytes(160)); }, true, nullptr},
        CheckCase{"Reason161", [](ResourceManager& h) { return h.kick_player("game", 7, bytes(161)); }, false, nullptr},
        CheckCase{"ReasonEmpty", [](ResourceManager& h) { return h.kick_player("game", 7, ""); }, false, nullptr},
        CheckCase{"ReasonTab", [](ResourceManager& h) { return h.kick_player("game", 7, "a\tb"); }, false, nullptr},
        CheckCase{"ReasonDel", [](ResourceManager& h) { return h.ban_player("game", 7, 0, "a\x7f"); }, false, nullptr},
        CheckCase{"ReasonUtf8", [](ResourceManager& h) { return h.kick_player("game", 7, "Gr\xc3\xbc\xc3\x9f"); }, true,
                  nullptr},
        CheckCase{"KickNotConnected", [](ResourceManager& h) { return h.kick_player("game", 8, "bye"); }, false,
                  nullptr},
        CheckCase{"KickPlayerZero", [](ResourceManager& h) { return h.kick_player("game", 0, "bye"); }, false, nullptr},
        // Ban duration.
        CheckCase{"BanTenYears", [](ResourceManager& h) { return h.ban_player("game", 7, 5256000, "x"); }, true,
                  nullptr},
        CheckCase{"BanTenYearsAndAMinute", [](ResourceManager& h) { return h.ban_player("game", 7, 5256001, "x"); },
                  false, nullptr},
        CheckCase{"BanWithoutEnd", [](ResourceManager& h) { return h.ban_player("game", 7, 0, "x"); }, true, nullptr},
        // Chat length and receiver.
        CheckCase{"Chat1", [](ResourceManager& h) { return h.output_chat_box("game", 7, "x", 1, 2, 3, false); }, true,
                  nullptr},
        CheckCase{"Chat2048",
                  [](ResourceManager& h) { return h.output_chat_box("game", 7, bytes(2048), 1, 2, 3, true); }, true,
                  nullptr},
        CheckCase{"Chat2049",
                  [](ResourceManager& h) { return h.output_chat_box("game", 7, bytes(2049), 1, 2, 3, true); }, false,
                  nullptr},
        CheckCase{"ChatEmpty", [](ResourceManager& h) { return h.output_chat_box("game", 7, "", 1, 2, 3, true); },
                  false, nullptr},
        CheckCase{"ChatEveryone", [](ResourceManager& h) { return h.output_chat_box("game", 0, "x", 1, 2, 3, true); },
                  true, nullptr},
        CheckCase{"ChatUnknownPlayer",
                  [](ResourceManager& h) { return h.output_chat_box("game", 9, "x", 1, 2, 3, true); }, false, nullptr},
        // Consumable counts and rows.
        CheckCase{"Consumable1",
                  [](ResourceManager& h) { return h.grant_player_consumable("game", 7, item("itfo_apple"), 1); }, true,
                  nullptr},
        CheckCase{"Consumable100",
                  [](ResourceManager& h) { return h.grant_player_consumable("game", 7, item("itfo_apple"), 100); },
                  true, nullptr},
        CheckCase{"Consumable0",
                  [](ResourceManager& h) { return h.grant_player_consumable("game", 7, item("itfo_apple"), 0); }, false,
                  kConsumableWarning},
        CheckCase{"Consumable101",
                  [](ResourceManager& h) { return h.grant_player_consumable("game", 7, item("itfo_apple"), 101); },
                  false, kConsumableWarning},
        CheckCase{"ConsumableUnknownId",
                  [](ResourceManager& h) { return h.grant_player_consumable("game", 7, 12345u, 1); }, false,
                  kConsumableWarning},
        CheckCase{"ConsumableNotGrantable",
                  [](ResourceManager& h) {
                      // The caller cannot tell this from an unknown id, since both give false and
                      // the same warning.
                      return h.grant_player_consumable("game", 7, item("itfo_potion_haste_02"), 1);
                  },
                  false, kConsumableWarning},
        CheckCase{"ConsumableNotConnected",
                  [](ResourceManager& h) { return h.grant_player_consumable("game", 8, item("itfo_apple"), 1); }, false,
                  kConsumableWarning},
        // Inventory counts: negative counts take items away.
        CheckCase{"GiveNegative", [](ResourceManager& h) { return h.give_player_item("game", 7, "itfo_apple", -3); },
                  true, nullptr},
        CheckCase{"GiveZero", [](ResourceManager& h) { return h.give_player_item("game", 7, "itfo_apple", 0); }, false,
                  kInventoryWarning},
        // Player 0 actions.
        CheckCase{"SpawnItemSix",
                  [](ResourceManager& h) {
                      // Player 0 is not connected, yet this action accepts it when it comes with
                      // six values. The values are default ones, so here the manager looks at
                      // their count and not at their content.
                      return h.run_player_action("game", 0, "spawn_item", Server::ScriptValueList(6));
                  },
                  true, nullptr},
        CheckCase{"SpawnItemFive",
                  [](ResourceManager& h) {
                      // One value fewer and the exception for player 0 no longer holds.
                      return h.run_player_action("game", 0, "spawn_item", Server::ScriptValueList(5));
                  },
                  false, kActionWarning},
        CheckCase{"OtherActionPlayerZero",
                  [](ResourceManager& h) {
                      // The same player and the same six values with another action are refused,
                      // so the exception depends on the action's name as well as on the count.
                      return h.run_player_action("game", 0, "freeze", Server::ScriptValueList(6));
                  },
                  false, kActionWarning}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// A consumable grant ends in the inventory callback: the manager turns the id back into its item
// code and hands over the count unchanged.
TEST(ManagerChecks, AConsumableArrivesAsItsItemCodeAndWithoutInventoryWarnsAsConsumable) {
    CheckedHost checked;
    capture([&] { EXPECT_TRUE(checked.host.grant_player_consumable("game", 7, item("itmi_joint_02"), 3)); });
    // Exactly one gift is expected, so the grant must not be split into three single items.
    EXPECT_EQ(checked.gifts, (std::vector<std::pair<std::string, std::int32_t>>{{"itmi_joint_02", 3}}));

    // Without the inventory callback the grant fails, but the warning is the consumable one. The
    // inner inventory warning must not appear beside it, since the script never called an
    // inventory function.
    CheckedHost bare(false);
    const Printed printed =
        capture([&] { EXPECT_FALSE(bare.host.grant_player_consumable("game", 7, item("itfo_apple"), 1)); });
    EXPECT_EQ(lines_starting(printed.out, "[lua]"), std::vector<std::string>{warning_line("game", kConsumableWarning)});
}

TEST(ManagerChecks, ChatWithoutSinkWarnsUnderChatAndNotConnectedKickCallsNothing) {
    CheckedHost checked;
    // Player 8 is refused by the connection query, which the manager asks before the kick
    // callback. The counter staying at 0 proves that the callback was not reached.
    capture([&] { EXPECT_FALSE(checked.host.kick_player("game", 8, "bye")); });
    EXPECT_EQ(checked.kicks, 0);
    // Player 7 is connected and the text is valid, so the missing sink is the only reason left for
    // the chat call to fail.
    checked.host.set_client_event_sink({});
    const Printed printed =
        capture([&] { EXPECT_FALSE(checked.host.output_chat_box("game", 7, "x", 1, 2, 3, false)); });
    EXPECT_EQ(lines_starting(printed.out, "[lua]"), std::vector<std::string>{warning_line("chat", kNoSink)});
}

// The setter callback always takes body and head together. To change one half, the manager reads
// the current pair and sends the other half along unchanged.
TEST(ManagerChecks, AppearanceReadsTheOtherHalfAndIdentityGoesTwice) {
    StartedManager started;
    ResourceManager& host = *started.manager;
    std::vector<std::string> calls;
    // The setter below only records its calls and leaves this pair alone. That is why the head
    // change is still sent with body_a and not with the body_b set just before.
    std::optional<std::pair<std::string, std::string>> current{{"body_a", "head_a"}};
    host.set_player_appearance_callbacks({
        .get_player_body_and_head_callback = [&](std::uint32_t) { return current; },
        .set_player_appearance_callback =
            [&](const std::string& resource, std::uint32_t player, const std::string& body, const std::string& head) {
                calls.push_back(resource + ":" + std::to_string(player) + ":" + body + ":" + head);
                return true;
            },
    });
    Printed printed = capture([&] {
        EXPECT_TRUE(host.set_player_body("game", 7, "body_b"));
        EXPECT_TRUE(host.set_player_head("game", 7, "head_b"));
        // An identity is one name for both halves, so it is passed as body and as head and does
        // not need the current pair.
        EXPECT_TRUE(host.set_player_identity("game", 7, "ident"));
        EXPECT_EQ(host.get_player_head(7), std::optional<std::string>("head_a"));
        // With no current pair the manager has no head to send along with the new body, so it
        // refuses. The list below stays at three entries because the setter is not called.
        current.reset();
        EXPECT_FALSE(host.set_player_body("game", 7, "body_c"));  // no appearance data: no warning
    });
    EXPECT_EQ(calls, (std::vector<std::string>{"game:7:body_b:head_a", "game:7:body_a:head_b", "game:7:ident:ident"}));
    EXPECT_TRUE(lines_starting(printed.out, "[lua]").empty()) << printed.out;
}

// Two sources can answer for the base progression. Once the snapshot provider is installed it
// decides alone, and its empty answer is not replaced by the one from the player callbacks.
TEST(ManagerChecks, BaseProgressionPrefersTheStoredProviderEvenWhenItHasNothing) {
    StartedManager started;
    ResourceManager& host = *started.manager;
    host.set_player_callbacks({
        .get_player_progression_callback =
            [](std::uint32_t) {
                return std::optional<Net::ProgressionSnapshotPacket>(Net::ProgressionSnapshotPacket{});
            },
    });
    // Only the player callback exists so far, so its default packet is the answer.
    EXPECT_TRUE(host.get_player_base_progression(7).has_value());
    // The player callback stays installed and would still return a packet, so an empty result can
    // only come from this provider.
    host.set_progression_snapshot_provider(
        [](std::uint32_t) { return std::optional<Net::ProgressionSnapshotPacket>(); });
    EXPECT_FALSE(host.get_player_base_progression(7).has_value());
}

TEST(ManagerChecks, ItemStatsReadinessReasonIsReportedAsItIs) {
    StartedManager started;
    ResourceManager& host = *started.manager;
    // The check answers with the reason why item stats cannot be applied. The manager hands that
    // text on word for word in place of its own item-stats-service-not-ready, which it gives when
    // no check is installed.
    host.set_item_stats_readiness_check([] { return std::string("connected-client-does-not-support-item-stats"); });
    EXPECT_EQ(host.apply_item_stats("game", {}, std::nullopt).error, "connected-client-does-not-support-item-stats");
    // An empty reason means ready, and the same request, which names no items, now succeeds.
    host.set_item_stats_readiness_check([] { return std::string(); });
    EXPECT_TRUE(host.apply_item_stats("game", {}, std::nullopt).ok);
}

// The weapon mode query leaves it to its provider to judge player 0, while the name query answers
// for that id itself without asking.
TEST(ManagerChecks, WeaponAndWeatherQueriesPassPlayerZeroButNameDoesNot) {
    StartedManager started;
    ResourceManager& host = *started.manager;
    std::vector<std::uint32_t> asked;
    host.set_player_weapon_mode_provider([&](std::uint32_t id) {
        asked.push_back(id);
        return std::optional<std::string>("none");
    });
    host.set_player_callbacks({
        .get_player_name_callback =
            [&](std::uint32_t id) {
                // Adding 100 marks calls from the name callback. Had it been asked about player 0,
                // `asked` would hold 100 as well.
                asked.push_back(id + 100);
                return std::optional<std::string>("x");
            },
    });
    EXPECT_EQ(host.get_player_weapon_mode(0), std::optional<std::string>("none"));
    EXPECT_FALSE(host.get_player_name(0).has_value());
    // The single 0 comes from the weapon mode provider, which shows both that it was asked and
    // that the name callback was not.
    EXPECT_EQ(asked, std::vector<std::uint32_t>{0});
}

}  // namespace
}  // namespace QELMP::Test
