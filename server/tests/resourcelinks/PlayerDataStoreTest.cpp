// The bookkeeping behind the shared player data: the bounds per player and per resource, and
// that what a quit, a removal or a stop frees can be used again.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "resources/PlayerDataStore.h"

namespace QELMP::Server {
namespace {

ScriptValue text(std::size_t bytes) { return ScriptValue::from_string(std::string(bytes, 'x')); }

// Returns the store's refusal text, where an empty string means the write was accepted, and drops
// the reported change for tests that only look at the bounds.
std::string put(PlayerDataStore& store, const std::string& owner, std::uint32_t player, const std::string& key,
                const ScriptValue& value) {
    std::optional<PlayerDataChange> change;
    return store.set(owner, player, key, value, change);
}

TEST(PlayerDataStore, KeysPerPlayerAreFreedByRemovalAndQuit) {
    PlayerDataStore store;
    for (std::size_t i = 0; i < kPlayerDataLimits.keys_per_player; ++i) {
        ASSERT_EQ(put(store, "bank", 1, "k" + std::to_string(i), ScriptValue::from_integer(1)), "");
    }
    EXPECT_EQ(put(store, "bank", 1, "over", ScriptValue::from_integer(1)), "too many keys on this player");
    // Another resource, and another player, have bounds of their own; a rewrite is no new key.
    EXPECT_EQ(put(store, "shop", 1, "over", ScriptValue::from_integer(1)), "");
    EXPECT_EQ(put(store, "bank", 2, "over", ScriptValue::from_integer(1)), "");
    EXPECT_EQ(put(store, "bank", 1, "k0", ScriptValue::from_integer(2)), "");
    // Writing nil removes k0, and the slot it frees is what lets the next write of "over" through.
    EXPECT_EQ(put(store, "bank", 1, "k0", ScriptValue::nil()), "");
    EXPECT_EQ(put(store, "bank", 1, "over", ScriptValue::from_integer(1)), "");
    store.forget_player(1);
    EXPECT_EQ(store.get(1, "bank.over"), nullptr);
    EXPECT_EQ(store.get(1, "shop.over"), nullptr);
    ASSERT_NE(store.get(2, "bank.over"), nullptr);
    // A full set of keys fits again only if forgetting the player also reset the key count, not
    // just the values.
    for (std::size_t i = 0; i < kPlayerDataLimits.keys_per_player; ++i) {
        ASSERT_EQ(put(store, "bank", 1, "k" + std::to_string(i), ScriptValue::from_integer(1)), "") << i;
    }
}

TEST(PlayerDataStore, BytesPerResourceCountReplacementsAndAreFreedByTheStop) {
    PlayerDataStore store;
    const std::size_t big = kPlayerDataLimits.value.max_bytes - 64;
    // Estimates how many values fit, taking 16 bytes per entry on top of the text. The test needs
    // this many accepted and one more refused, so the figure depends on what the store charges per
    // entry.
    const std::size_t fit = kPlayerDataLimits.bytes_per_resource / (big + 16);
    std::uint32_t player = 1;
    for (std::size_t i = 0; i < fit; ++i) {
        // Moves to the next player at each multiple of the key bound, so that the bound on keys
        // does not refuse a write before the bound on bytes does.
        if (i > 0 && i % kPlayerDataLimits.keys_per_player == 0) ++player;
        ASSERT_EQ(put(store, "bank", player, "k" + std::to_string(i), text(big)), "") << i;
    }
    EXPECT_EQ(put(store, "bank", player + 1, "last", text(big)), "too much data for this resource");
    // Replacing a value counts only the difference.
    EXPECT_EQ(put(store, "bank", 1, "k0", text(big)), "");
    // Shrinking k0 to one byte gives back nearly a whole value: "last" then fits, and "more" is
    // refused again.
    EXPECT_EQ(put(store, "bank", 1, "k0", text(1)), "");
    EXPECT_EQ(put(store, "bank", player + 1, "last", text(big)), "");
    EXPECT_EQ(put(store, "bank", player + 1, "more", text(big)), "too much data for this resource");
    const auto removed = store.release_owner("bank");
    // The keys of the loop plus "last"; the rewritten k0 counts once and the refused "more" not at
    // all.
    EXPECT_EQ(removed.size(), fit + 1);
    EXPECT_EQ(put(store, "bank", 1, "again", text(big)), "");
}

TEST(PlayerDataStore, KeysAreNamesWithinTheOwnersNamespace) {
    PlayerDataStore store;
    for (const std::string& key : {std::string(), std::string("bank.balance"), std::string(65, 'k')}) {
        EXPECT_EQ(put(store, "shop", 1, key, ScriptValue::from_integer(1)), "key must be 1 to 64 bytes without a dot")
            << key;
    }
    std::optional<PlayerDataChange> change;
    // 64 bytes is the longest key allowed, and the owner's prefix in the reported name does not
    // count towards it.
    EXPECT_EQ(store.set("shop", 1, std::string(64, 'k'), ScriptValue::from_integer(1), change), "");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->key, "shop." + std::string(64, 'k'));
    // The same value again is no change.
    EXPECT_EQ(store.set("shop", 1, std::string(64, 'k'), ScriptValue::from_integer(1), change), "");
    // change still held the first write's result, so the second call must have cleared it.
    EXPECT_FALSE(change);
}

}  // namespace
}  // namespace QELMP::Server
