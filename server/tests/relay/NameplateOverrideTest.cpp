// The override registry's rules for resources: refusals change nothing, one resource owns a slot,
// the table limits and the mutation bucket, and what a stopped resource leaves.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol/players/NameplateView.h"

namespace QELMP::RelayTest {
namespace {

using Server::NameplateOverrideRegistry;
using Server::NameplatePatchResult;
using Server::ScriptNameplateOverridePatch;

// The second field is the operation, 0 to set and 1 to reset, and a flag travels as a byte of 0 or
// 1 beside an empty text.
ScriptNameplateOverridePatch set_flag(std::int32_t kind, bool value) {
    return {kind, 0, {}, value ? std::uint8_t{1} : std::uint8_t{0}};
}
// Kind 0 is the text slot, so the text fills the third field and the flag byte stays 0.
ScriptNameplateOverridePatch set_text(const std::string& text) { return {0, 0, text, 0}; }
ScriptNameplateOverridePatch reset(std::int32_t kind) { return {kind, 1, {}, 0}; }

// A registry with players 1 to 3 registered. The token of player n sits at index n - 1, so the ids
// given to apply must stay within 1 to 3.
struct Registry {
    NameplateOverrideRegistry overrides;
    std::vector<std::uint64_t> tokens;

    explicit Registry(Server::NameplateConfig limits = {}) : overrides(limits) {
        for (std::uint32_t id = 1; id <= 3; ++id) tokens.push_back(overrides.register_player(id));
    }

    // Sends the patch with the tokens currently held for both players, so a test that needs a
    // wrong or outdated token has to call apply_patch itself. The clock is passed in as
    // milliseconds, which lets a test set the bucket's time exactly.
    NameplatePatchResult apply(const std::string& resource, std::uint32_t viewer, std::uint32_t target,
                               const ScriptNameplateOverridePatch& patch, std::uint64_t now = 0) {
        return overrides.apply_patch(resource, viewer, tokens[viewer - 1], target, tokens[target - 1], patch, now);
    }
};

// Compares both halves of a result, which keeps three outcomes apart: true and true is a stored
// change, true and false an accepted patch that altered nothing, false and false a refusal.
bool same(NameplatePatchResult result, bool ok, bool changed) { return result.ok == ok && result.changed == changed; }

TEST(NameplateOverrides, RefusalsChangeNothing) {
    Registry r;
    const std::string long_name(129, 'r');
    struct Case {
        const char* what;
        std::string resource;
        std::uint32_t viewer, target;
        ScriptNameplateOverridePatch patch;
    };
    // Each row breaks one rule and is otherwise acceptable, so a failure points at that rule. All
    // rows run against the same registry, which is why the pair count after the loop covers every
    // one of them.
    const Case cases[] = {
        {"empty resource", "", 1, 2, set_flag(1, false)},
        {"long resource", long_name, 1, 2, set_flag(1, false)},
        {"kind 3", "a", 1, 2, set_flag(3, false)},
        {"negative kind", "a", 1, 2, set_flag(-1, false)},
        {"viewer is target", "a", 2, 2, set_flag(1, false)},
        {"markup", "a", 1, 2, set_text("a<b")},
        {"direction mark", "a", 1, 2, set_text("ab\u202E")},
        {"49 code points", "a", 1, 2, set_text(std::string(49, 'x'))},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(same(r.apply(c.resource, c.viewer, c.target, c.patch), false, false)) << c.what;
    }
    // The viewer's token is off by 7 while its id is right: a known id is not enough without the
    // token from its registration.
    EXPECT_TRUE(
        same(r.overrides.apply_patch("a", 1, r.tokens[0] + 7, 2, r.tokens[1], set_flag(1, false), 0), false, false));
    // Zero pairs shows that a refused patch does not leave an empty pair behind, which would count
    // against the table limits.
    EXPECT_EQ(r.overrides.pair_count(), 0u);
    // An empty text is a reset, and a reset of nothing is unchanged.
    EXPECT_TRUE(same(r.apply("a", 1, 2, set_text("")), true, false));
}

TEST(NameplateOverrides, ASlotBelongsToOneResourceUntilItStops) {
    Registry r;
    ASSERT_TRUE(same(r.apply("a", 1, 2, set_flag(1, false)), true, true));
    EXPECT_TRUE(same(r.apply("b", 1, 2, set_flag(1, true)), false, false));
    // Ownership covers resets too, otherwise another resource could free the slot and then take
    // it.
    EXPECT_TRUE(same(r.apply("b", 1, 2, reset(1)), false, false));
    // The text is another slot of the same pair, so ownership is held per slot and not per pair.
    EXPECT_TRUE(same(r.apply("b", 1, 2, set_text("Guard")), true, true));
    // The owner repeating its own value is accepted but reports no change.
    EXPECT_TRUE(same(r.apply("a", 1, 2, set_flag(1, false)), true, false));

    const auto changed = r.overrides.remove_resource("a");
    // The result lists the affected pairs as viewer and target, here 1 and 2.
    EXPECT_EQ(changed, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}}));
    // The pair outlives its first owner because "b" still holds the text in it.
    const auto* pair = r.overrides.find_pair(NameplateOverrideRegistry::pair_key(1, 2));
    ASSERT_NE(pair, nullptr);
    EXPECT_FALSE(pair->visible.present);
    EXPECT_EQ(pair->text.text, "Guard");
    EXPECT_TRUE(same(r.apply("b", 1, 2, set_flag(1, true)), true, true));  // free now

    // "b" now holds two slots, the text and the flag, yet their pair is reported once. With both
    // slots gone the pair itself is dropped.
    EXPECT_EQ(r.overrides.remove_resource("b").size(), 1u);
    EXPECT_EQ(r.overrides.pair_count(), 0u);
    EXPECT_TRUE(r.overrides.remove_resource("b").empty());
}

TEST(NameplateOverrides, LimitsOnPairs) {
    // The limit counts pairs and not slots: a second kind on pair 1 and 2 fits under a limit of
    // one, while pair 1 and 3 would be the second pair of "a". The count of "b" is its own.
    Registry per_resource({.maxPairs = 10, .maxPairsPerResource = 1});
    ASSERT_TRUE(same(per_resource.apply("a", 1, 2, set_flag(1, false)), true, true));
    EXPECT_TRUE(same(per_resource.apply("a", 1, 2, set_flag(2, false)), true, true));  // same pair
    EXPECT_TRUE(same(per_resource.apply("a", 1, 3, set_flag(1, false)), false, false));
    EXPECT_TRUE(same(per_resource.apply("b", 1, 3, set_flag(1, false)), true, true));

    // Here "b" holds nothing yet and is still refused, because maxPairs counts the pairs of all
    // resources together.
    Registry table({.maxPairs = 1});
    ASSERT_TRUE(same(table.apply("a", 1, 2, set_flag(1, false)), true, true));
    EXPECT_TRUE(same(table.apply("b", 1, 3, set_flag(1, false)), false, false));
    // Resetting the last slot frees the pair for another.
    ASSERT_TRUE(same(table.apply("a", 1, 2, reset(1)), true, true));
    EXPECT_TRUE(same(table.apply("b", 1, 3, set_flag(1, false)), true, true));
}

TEST(NameplateOverrides, BucketTakesATokenOnlyForARealChange) {
    // A burst of 1 at 2 per second means one token at most, and 500 ms to earn it back.
    Registry r({.mutationsPerSecond = 2, .mutationBurst = 1});
    ASSERT_TRUE(same(r.apply("a", 1, 2, set_flag(1, false), 100), true, true));
    EXPECT_TRUE(same(r.apply("a", 1, 2, set_flag(1, false), 100), true, false));
    // The first set used the only token, and the reset still goes through at the same instant:
    // clearing a slot does not wait for the bucket. The set after it finds the bucket empty.
    EXPECT_TRUE(same(r.apply("a", 1, 2, reset(1), 100), true, true));
    EXPECT_TRUE(same(r.apply("a", 1, 2, set_flag(1, true), 100), false, false));
    // Half a token after 250 ms: still refused, and the refusal keeps the refill.
    EXPECT_TRUE(same(r.apply("a", 1, 2, set_flag(1, true), 350), false, false));
    // From 100 to 600 is 500 ms, which at 2 per second is one whole token. Had the refusal at 350
    // thrown its half away, only another half would be there now.
    EXPECT_TRUE(same(r.apply("a", 1, 2, set_flag(1, true), 600), true, true));
    // Another resource has its own bucket; a stopped resource starts full again.
    EXPECT_TRUE(same(r.apply("b", 1, 3, set_flag(1, true), 600), true, true));
    r.overrides.remove_resource("a");
    // "a" spent its token at this same time of 600, so no refill can explain the success; it comes
    // from the removal.
    EXPECT_TRUE(same(r.apply("a", 1, 2, set_flag(2, true), 600), true, true));
}

TEST(NameplateOverrides, ANewRegistrationDropsThePlayersPairs) {
    Registry r;
    ASSERT_TRUE(same(r.apply("a", 1, 2, set_flag(1, false)), true, true));
    // Kept before the slot is overwritten, to try the outdated token below.
    const std::uint64_t old_token = r.tokens[1];
    r.tokens[1] = r.overrides.register_player(2);
    EXPECT_EQ(r.overrides.pair_count(), 0u);
    EXPECT_TRUE(same(r.overrides.apply_patch("a", 1, r.tokens[0], 2, old_token, set_flag(1, false), 0), false, false));
    // The same patch counts as a change again, which shows that the earlier override is really
    // gone.
    EXPECT_TRUE(same(r.apply("a", 1, 2, set_flag(1, false)), true, true));
}

}  // namespace
}  // namespace QELMP::RelayTest
