// Consumable uses at explicit times: the request checks, the commit and finalize handshake with
// its retries, the cancellation, the time-out and the checks on the scripts' answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/WireId.h"
#include "core/sessions/SessionUpkeep.h"
#include "protocol/items/ConsumableUse.h"
#include "protocol/players/Progression.h"

namespace QELMP::Server {
namespace {

// The tests count every moment from this time, so kStart + 2500 means 2500 ms into the drink.
constexpr std::uint64_t kStart = 100000;  // the drinking animation begins here
const std::string kPotion = "itfo_potion_health_01";

// One connected player, id 7, with two potions, 40 health and a drink begun at kStart, around a
// ConsumableUses whose outgoing calls are recorded instead of carried out. Tests hand the time to
// each call themselves. The lambdas capture this, so a Fixture has to stay where it was built.
struct Fixture {
    PlayerSessionMap sessions;
    ENetPeer peer{};
    std::uint32_t counter = 0;
    bool handled = true;  // whether a script handles the raised events
    std::vector<std::string> events;
    std::vector<ScriptValueList> arguments;
    std::vector<std::string> told;
    // Holds references to sessions and counter, so both are declared above it: they exist before
    // it and outlive it.
    ConsumableUses uses{ConsumableServices{
        .sessions = sessions,
        .trigger_server_event =
            [this](const std::string& event, const ScriptValueList& args) {
                // Both vectors grow together, also for an event that ends up unhandled, so
                // arguments.back() belongs to events.back().
                events.push_back(event);
                arguments.push_back(args);
                return handled;
            },
        .send_inventory_set = [this](std::uint32_t, const std::string& code,
                                     std::int64_t count) { told.push_back(code + " " + std::to_string(count)); },
        .progression_counter = counter,
    }};
    // Refers to the session inside sessions, which must therefore be built first.
    PlayerSession& s;

    Fixture() : s(sessions.find_or_create(&peer)) {
        peer.state = ENET_PEER_STATE_CONNECTED;
        s.peer = &peer;
        s.player_id = 7;
        s.joined = true;
        fill_item_stats_defaults(s.state_images.progression, "", nullptr);
        set_stat(s.state_images.progression, kStatHealth, 40.0f);
        s.state_images.has_progression = true;
        // Health is held twice, here and in the progression image. Both start at 40, so an effect
        // of 50 gives 90 whichever one is read.
        s.health = 40.0f;
        s.inventory[kPotion] = 2;
        drink(kStart);
    }

    // A later call overwrites the start time, which is how a test moves the drink.
    void drink(std::uint64_t start, std::uint8_t action = 5, std::uint32_t sequence = 1) {
        Net::InteractionStatePacket& i = s.state_images.interaction;
        i.set(Net::InteractionStatePacket::sequence, sequence);
        i.set(Net::InteractionStatePacket::start_time_ms, start);
        i.set(Net::InteractionStatePacket::kind, 9);
        i.set(Net::InteractionStatePacket::state, 20);
        i.set(Net::InteractionStatePacket::action_code, action);
        s.state_images.has_interaction = true;
    }

    // The defaults make a request that is accepted 2500 ms into the drink; a test changes one
    // field to get a refusal.
    static Net::ConsumableRequestPacket request(std::uint32_t sequence, const std::string& code = kPotion,
                                                std::uint8_t category = 3, float first = 0.0f) {
        Net::ConsumableRequestPacket r;
        r.set(Net::ConsumableRequestPacket::sequence, sequence);
        r.set(Net::ConsumableRequestPacket::item_id, wire_id(code));
        r.set(Net::ConsumableRequestPacket::category, category);
        r.set(Net::ConsumableRequestPacket::value_a, first);
        return r;
    }

    void send(std::uint32_t sequence, std::uint64_t now, const std::string& code = kPotion, std::uint8_t category = 3) {
        uses.handle_consumable_request(s, request(sequence, code, category), now);
    }

    // The answer stored last for a sequence.
    const Net::ConsumableResultPacket* answer(std::uint32_t sequence) const {
        for (const ConsumableExchange& e : s.consumable_state.recent) {
            if (e.request.get(Net::ConsumableRequestPacket::sequence) == sequence) return &e.result;
        }
        return nullptr;
    }
    // -1 means nothing is stored for the sequence, which is how the tests tell a use still waiting
    // for its script from an answered one.
    int code_of(std::uint32_t sequence) const {
        const auto* r = answer(sequence);
        return r == nullptr ? -1 : r->get(Net::ConsumableResultPacket::result);
    }

    // Counts from the start of the test and is not reset, so a test that expects repeats adds to
    // the earlier count.
    std::size_t raised(const std::string& event) const {
        std::size_t n = 0;
        for (const std::string& e : events) n += e == event ? 1 : 0;
        return n;
    }

    std::uint32_t finalize_id() const { return s.consumable_state.pending.finalize_id; }
    const std::string& token() const { return s.consumable_state.pending.token; }
};

// Each case runs on its own Fixture, so one preparation cannot reach the next case. The unknown
// and the unusable item are not put in the inventory either, yet they are answered 4 and 13 and
// not 5: the definition is checked before the held count.
TEST(ConsumableRequest, ChecksAnswerInOrder) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> prepare;
        std::string code;
        std::uint8_t category;
        std::uint64_t at;
        int expected;  // -1: accepted, no answer yet
    };
    // The time that counts is the request's time less the drink's start: 2500 ms passes, 2000 gets
    // 12, and so does a drink restarted at kStart + 1000, which is only 1500 ms old at kStart +
    // 2500. Clearing has_interaction leaves the start time in the image, so that case still sees
    // 2500 ms. A last effect at kStart + 2400 lies 100 ms back and gives 6.
    const Case cases[] = {
        {"accepted 2500 ms into the drink", {}, kPotion, 3, kStart + 2500, -1},
        {"2000 ms into the drink is too early", {}, kPotion, 3, kStart + 2000, 12},
        {"no definition", {}, "itfo_nothing", 3, kStart + 2500, 4},
        {"not usable", {}, "itfo_potion_haste_01", 3, kStart + 2500, 13},
        {"category differs", {}, kPotion, 4, kStart + 2500, 14},
        {"dead", [](Fixture& f) { f.s.state_images.life_state.set(Net::PlayerLifeStatePacket::state, 2); }, kPotion, 3,
         kStart + 2500, 10},
        {"frozen", [](Fixture& f) { f.s.frozen = true; }, kPotion, 3, kStart + 2500, 11},
        {"none held", [](Fixture& f) { f.s.inventory.clear(); }, kPotion, 3, kStart + 2500, 5},
        {"too soon after the last effect", [](Fixture& f) { f.s.consumable_state.last_settled_ms = kStart + 2400; },
         kPotion, 3, kStart + 2500, 6},
        {"an ended drink is judged on the kept image", [](Fixture& f) { f.s.state_images.has_interaction = false; },
         kPotion, 3, kStart + 2500, -1},
        {"a drink not yet over", [](Fixture& f) { f.drink(kStart + 1000); }, kPotion, 3, kStart + 2500, 12},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Calling an empty std::function throws, so the cases without a preparation skip it.
        if (c.prepare) c.prepare(f);
        // count() comes first because operator[] would insert a zero entry into an emptied
        // inventory.
        const std::int32_t held = f.s.inventory.count(kPotion) != 0 ? f.s.inventory[kPotion] : 0;
        f.send(1, c.at, c.code, c.category);
        EXPECT_EQ(f.code_of(1), c.expected) << c.what;
        const bool accepted = c.expected == -1;
        EXPECT_EQ(f.s.consumable_state.pending.active, accepted) << c.what;
        // An accepted request takes the potion at once, 2 to 1, before a script has decided; a
        // refused one leaves the count alone.
        EXPECT_EQ(f.s.inventory.count(kPotion) != 0 ? f.s.inventory[kPotion] : 0, accepted ? held - 1 : held) << c.what;
        EXPECT_EQ(f.raised("onPlayerConsumableCommitRequested"), accepted ? 1u : 0u) << c.what;
    }
}

TEST(ConsumableRequest, CommitEventCarriesProjectionAndSequencesAreIdempotent) {
    Fixture f;
    // A NaN in value_a is answered 3. The single commit event counted further down shows that
    // sequence 1 never raised one.
    f.uses.handle_consumable_request(f.s, Fixture::request(1, kPotion, 3, NAN), kStart + 2500);
    EXPECT_EQ(f.code_of(1), 3);
    // The same request again gets the stored answer; changed contents get 2.
    f.uses.handle_consumable_request(f.s, Fixture::request(1, kPotion, 3, NAN), kStart + 2500);
    EXPECT_EQ(f.code_of(1), 3);
    // The same sequence, but value_a is now 0 instead of NaN. The list stays at one entry, so a
    // reused sequence adds no second answer.
    f.send(1, kStart + 2500);
    EXPECT_EQ(f.s.consumable_state.recent.size(), 1u);
    // Sequence 2 is new and valid, the first request here to become a pending use.
    f.send(2, kStart + 2500);
    ASSERT_EQ(f.raised("onPlayerConsumableCommitRequested"), 1u);
    // A reference into arguments: another raised event could move the vector's storage, so the
    // reads all come before the next send.
    const ScriptValueList& args = f.arguments.back();
    ASSERT_EQ(args.size(), 27u);
    EXPECT_EQ(args[1].as_string(), kPotion);
    EXPECT_EQ(args[3].as_integer(), 2);
    EXPECT_EQ(args[4].as_string(), f.token());
    EXPECT_EQ(args[5].as_integer(), 1);            // one left
    EXPECT_DOUBLE_EQ(args[6].as_double(), 90.0);   // 40 + 50
    EXPECT_DOUBLE_EQ(args[14].as_double(), 50.0);  // the health change
    EXPECT_DOUBLE_EQ(args[19].as_double(), 50.0);  // the definition's health
    // A newer request while the use is pending waits; an older one is refused.
    f.send(3, kStart + 2600);
    EXPECT_EQ(f.code_of(3), 12);
    // Sequence 1 is older than the pending 2 and names another category; it must not take the
    // pending use's place.
    f.send(1, kStart + 2600, kPotion, 4);
    EXPECT_EQ(f.s.consumable_state.pending.request.get(Net::ConsumableRequestPacket::sequence), 2u);
}

TEST(ConsumableRequest, SeventeenthRequestInTheWindowIsRefused) {
    Fixture f;
    // Refused requests count too: all sixteen name an unknown item and still fill the window.
    for (std::uint32_t seq = 1; seq <= 16; ++seq) f.send(seq, kStart, "itfo_nothing");
    // 100 ms into the drink would be answered 12 as too early; getting 6 shows that the number of
    // requests is checked first.
    f.send(17, kStart + 100);
    EXPECT_EQ(f.code_of(17), 6);
    // By now the sixteen have left the window, and a plain valid request is accepted again.
    f.send(18, kStart + 10000);
    EXPECT_TRUE(f.s.consumable_state.pending.active);
}

// The order of a full use: complete_use queues the script's decision, settle_consumables applies
// it and raises the finalize event, complete_finalize queues the second answer, and the next
// settle ends the use and raises the settled event.
TEST(ConsumableSettlement, CommitAppliesFinalizeRetriesThenSettles) {
    Fixture f;
    const std::uint64_t t = kStart + 2500;
    f.send(1, t);
    // An answer is refused when its first argument is another name, and also when the item code
    // differs only in case.
    EXPECT_FALSE(f.uses.complete_use("demo", 7, 1, kPotion, true));
    EXPECT_FALSE(f.uses.complete_use("velmar_rp", 7, 1, "ITFO_POTION_HEALTH_01", true));
    EXPECT_FALSE(f.uses.complete_finalize("velmar_rp", 7, 1, 1, kPotion, true));  // not committed yet
    ASSERT_TRUE(f.uses.complete_use("velmar_rp", 7, 1, kPotion, true));
    // Repeating the same decision returns true but adds no second entry, as the queue size of 1
    // shows. The opposite decision is refused, so the first one stands.
    EXPECT_TRUE(f.uses.complete_use("velmar_rp", 7, 1, kPotion, true));    // repeated
    EXPECT_FALSE(f.uses.complete_use("velmar_rp", 7, 1, kPotion, false));  // contradicting
    EXPECT_EQ(f.uses.queued(), 1u);

    f.handled = false;  // nobody handles the finalize event
    // Only here does the commit take effect: health goes from 40 to 90 and the finalize event is
    // raised in the same call.
    f.uses.settle_consumables(t);
    EXPECT_FLOAT_EQ(f.s.health, 90.0f);
    EXPECT_EQ(f.raised("onPlayerConsumableFinalizeRequested"), 1u);
    EXPECT_FALSE(f.uses.complete_use("velmar_rp", 7, 1, kPotion, true));  // already committed
    // Milliseconds after the commit at which the event is raised again; the gaps are 500, 500,
    // 750, 1000 and 1000.
    const std::vector<std::uint64_t> raises = {500, 1000, 1750, 2750, 3750};
    // Starts at 1 for the event raised with the commit, so five repeats bring it to 6.
    std::size_t seen = 1;
    // Steps of 1 ms catch a repeat that comes early or late, not only a wrong total.
    for (std::uint64_t ms = 1; ms <= 3750; ++ms) {
        f.uses.settle_consumables(t + ms);
        const bool due = std::find(raises.begin(), raises.end(), ms) != raises.end();
        if (due) ++seen;
        ASSERT_EQ(f.raised("onPlayerConsumableFinalizeRequested"), seen) << ms;
    }
    // The last of the six events still carries id 1: a repeat keeps the id, so an answer to an
    // earlier raise remains valid.
    const ScriptValueList& args = f.arguments.back();
    ASSERT_EQ(args.size(), 20u);
    EXPECT_EQ(args[19].as_integer(), 1);  // the finalize id
    // The id must match exactly; the numbers on both sides of 1 are refused.
    EXPECT_FALSE(f.uses.complete_finalize("velmar_rp", 7, 1, 0, kPotion, true));
    EXPECT_FALSE(f.uses.complete_finalize("velmar_rp", 7, 1, 2, kPotion, true));
    ASSERT_TRUE(f.uses.complete_finalize("velmar_rp", 7, 1, 1, kPotion, true));
    f.handled = true;
    f.uses.settle_consumables(t + 3800);
    EXPECT_FALSE(f.s.consumable_state.pending.active);
    ASSERT_EQ(f.raised("onPlayerConsumableDurablySettled"), 1u);
    EXPECT_EQ(f.arguments.back().size(), 14u);
    const auto* result = f.answer(1);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->get(Net::ConsumableResultPacket::status), 1);
    EXPECT_EQ(result->get(Net::ConsumableResultPacket::result), 0);
    EXPECT_EQ(result->get(Net::ConsumableResultPacket::remaining_count), 1);
    EXPECT_FLOAT_EQ(result->get(Net::ConsumableResultPacket::health_change), 50.0f);
    f.uses.settle_consumables(t + 5000);
    EXPECT_EQ(f.uses.queued(), 0u);  // the server's own finalize went with the use
}

TEST(ConsumableSettlement, FinalizeFindingEffectsUndoneRecordsAgain) {
    Fixture f;
    f.send(1, kStart + 2500);
    ASSERT_TRUE(f.uses.complete_use("velmar_rp", 7, 1, kPotion, true));
    f.uses.settle_consumables(kStart + 2500);
    ASSERT_TRUE(f.uses.complete_finalize("velmar_rp", 7, 1, 1, kPotion, true));
    // The commit left 90, so at 10 the applied effect can no longer be found.
    f.s.health = 10.0f;  // something changed the health meanwhile
    // Accepting the finalize only queued it. Settling then finds the health changed, so the use
    // stays open, moves on to id 2 and raises a second event in the same pass.
    f.uses.settle_consumables(kStart + 2600);
    EXPECT_TRUE(f.s.consumable_state.pending.active);
    EXPECT_EQ(f.finalize_id(), 2u);
    // An answer to the first recording must not close the second.
    EXPECT_FALSE(f.uses.complete_finalize("velmar_rp", 7, 1, 1, kPotion, true));
    EXPECT_EQ(f.raised("onPlayerConsumableFinalizeRequested"), 2u);
}

TEST(ConsumableSettlement, UnhandledCommitEventCancelsAndReturnsTheItem) {
    Fixture f;
    f.handled = false;
    f.send(1, kStart + 2500);
    // The potion is already taken although no script handled the event; the request itself does
    // not cancel the use.
    EXPECT_EQ(f.s.inventory[kPotion], 1);
    // The cancellation happens in this pass: answer 15, the potion back from 1 to 2, and the new
    // count sent to the client.
    f.uses.settle_consumables(kStart + 2500);
    EXPECT_EQ(f.code_of(1), 15);
    EXPECT_EQ(f.s.inventory[kPotion], 2);
    EXPECT_FLOAT_EQ(f.s.health, 40.0f);
    EXPECT_FALSE(f.s.consumable_state.pending.active);
    EXPECT_EQ(f.told.back(), kPotion + " 2");
}

TEST(ConsumableSettlement, UndecidedUseTimesOutAndALateCommitStillApplies) {
    Fixture f;
    f.send(1, kStart + 2500);
    // The use was accepted at kStart + 2500 and may stay undecided for 10000 ms, so 12499 is the
    // last millisecond without an answer and 12500 the first with one.
    f.uses.expire_consumable_use(f.s, kStart + 12499);
    EXPECT_EQ(f.code_of(1), -1);
    f.uses.expire_consumable_use(f.s, kStart + 12500);
    EXPECT_EQ(f.code_of(1), 16);
    EXPECT_EQ(f.s.inventory[kPotion], 2);
    // The potion is back, but the pending use is kept; without it the late commit below would have
    // nothing to match.
    EXPECT_TRUE(f.s.consumable_state.pending.active);
    f.send(1, kStart + 13000);  // the same request gets the stored time-out again
    EXPECT_EQ(f.code_of(1), 16);
    ASSERT_TRUE(f.uses.complete_use("velmar_rp", 7, 1, kPotion, true));
    f.uses.settle_consumables(kStart + 13000);
    // The late commit takes the returned potion a second time, 2 to 1, so the effect is not given
    // for free.
    EXPECT_EQ(f.s.inventory[kPotion], 1);
    EXPECT_FLOAT_EQ(f.s.health, 90.0f);
    ASSERT_TRUE(f.uses.complete_finalize("velmar_rp", 7, 1, 1, kPotion, true));
    f.uses.settle_consumables(kStart + 13100);
    EXPECT_EQ(f.raised("onPlayerConsumableDurablySettled"), 1u);
    EXPECT_EQ(f.code_of(1), 16);  // the client keeps its time-out answer
}

// The main loop's upkeep reaches a use begun after passes that found nothing due: its time-out
// comes in the pass it is due.
TEST(ConsumableSettlement, TheUpkeepReachesAUseBegunAfterIdlePasses) {
    Fixture f;
    set_peer_player_id(&f.peer, 7);  // the consumable passes reach admitted peers only
    SessionUpkeepServices upkeep;
    upkeep.expire_consumable_use = [&f](PlayerSession& s, std::uint64_t now) { f.uses.expire_consumable_use(s, now); };
    upkeep.run_consumable_effect_ticks = [&f](PlayerSession& s, std::uint64_t now, std::size_t max) {
        f.uses.run_consumable_effect_ticks(s, now, max);
    };
    for (std::uint64_t now = kStart + 2417; now < kStart + 2420; ++now) run_session_upkeep(f.sessions, upkeep, now);
    ASSERT_FALSE(f.s.state_images.has_interaction);  // the drink ended; nothing is due any more

    // The request passes without a running interaction because the image still holds the drink's
    // start time.
    f.send(1, kStart + 2500);
    ASSERT_TRUE(f.s.consumable_state.pending.active);
    run_session_upkeep(f.sessions, upkeep, kStart + 12499);
    EXPECT_EQ(f.code_of(1), -1);
    run_session_upkeep(f.sessions, upkeep, kStart + 12500);
    EXPECT_EQ(f.code_of(1), 16);
}

TEST(ConsumableSettlement, LateCommitWithoutTheItemStops) {
    Fixture f;
    f.send(1, kStart + 2500);
    f.uses.expire_consumable_use(f.s, kStart + 12500);
    // The time-out had put the potion back; now there is nothing left for the late commit to take.
    f.s.inventory.clear();
    // Still true, because this call only queues the decision. The missing potion is noticed when
    // it is settled, and then neither health nor the committed flag changes.
    ASSERT_TRUE(f.uses.complete_use("velmar_rp", 7, 1, kPotion, true));
    f.uses.settle_consumables(kStart + 13000);
    EXPECT_FLOAT_EQ(f.s.health, 40.0f);
    EXPECT_FALSE(f.s.consumable_state.pending.committed);
}

TEST(ConsumableSettlement, QueueRefusesTheAnswerBeyondItsLimit) {
    PlayerSessionMap sessions;
    std::uint32_t counter = 0;
    // Full size from the start: sessions are found by peer address, and a growing vector would
    // move the peers.
    std::vector<ENetPeer> peers(kConsumableDecisionLimit + 1);
    ConsumableUses uses{
        ConsumableServices{.sessions = sessions,
                           .trigger_server_event = [](const std::string&, const ScriptValueList&) { return true; },
                           .send_inventory_set = {},
                           .progression_counter = counter}};
    // The pending uses are written directly, with the fields that the answers below have to match,
    // so no request checks are involved.
    for (std::size_t i = 0; i < peers.size(); ++i) {
        PlayerSession& s = sessions.find_or_create(&peers[i]);
        s.player_id = static_cast<std::uint32_t>(i + 1);
        s.consumable_state.pending.active = true;
        s.consumable_state.pending.item_code = kPotion;
        s.consumable_state.pending.request.set(Net::ConsumableRequestPacket::sequence, 1);
    }
    // No settle runs between these answers, so each one stays in the queue until it is full.
    for (std::uint32_t p = 1; p <= kConsumableDecisionLimit; ++p)
        ASSERT_TRUE(uses.complete_use("velmar_rp", p, 1, kPotion, true));
    // This player has a matching pending use as well, so only the full queue can refuse the
    // answer.
    EXPECT_FALSE(uses.complete_use("velmar_rp", kConsumableDecisionLimit + 1, 1, kPotion, true));
}

}  // namespace
}  // namespace QELMP::Server
