// The dashboard's figure history: the ring keeps the newest samples in order across its wrap, the
// hour window drops old ones the ring still holds, and each resource's Lua time is its own.
#include <gtest/gtest.h>

#include "core/foundation/FigureHistory.h"

namespace QELMP::Server {
namespace {

constexpr std::uint64_t kStartUnixMs = 1800000000000;

// A reading `step` samples in: 10 s apart, 100 passes of 1000 us each, half a core busy.
FigureReading reading_at(std::uint64_t step, std::uint64_t stepMs = 10000) {
    return FigureReading{.steadyUs = 5000000 + step * stepMs * 1000,
                         .unixMs = kStartUnixMs + step * stepMs,
                         .players = static_cast<std::uint32_t>(step % 7),
                         .passes = step * 100,
                         .passMicrosSum = step * 100 * 1000,
                         .cpuMicros = step * stepMs * 500,
                         .residentBytes = 1000 + step};
}

TEST(FigureHistory, TheRingKeepsTheNewestSamplesInOrderAcrossItsWrap) {
    FigureHistory history;
    history.commit(reading_at(0));  // the baseline: no sample
    EXPECT_TRUE(history.since(kStartUnixMs).empty());
    const std::uint64_t steps = kFigureHistorySamples + 25;
    for (std::uint64_t step = 1; step <= steps; ++step) history.commit(reading_at(step, 1000));
    const std::uint64_t now = kStartUnixMs + steps * 1000;
    const std::vector<FigureSample> all = history.since(now);
    ASSERT_EQ(all.size(), kFigureHistorySamples);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].sequence, 26 + i) << i;
        EXPECT_EQ(all[i].residentBytes, 1000 + 26 + i) << i;
    }
    EXPECT_EQ(history.latest()->sequence, steps);
    EXPECT_FLOAT_EQ(all.back().passesPerSecond, 100.0f);
    EXPECT_FLOAT_EQ(all.back().passMicros, 1000.0f);
    EXPECT_FLOAT_EQ(all.back().cpuPercent, 50.0f);
    // What a stream sends after the sample it has: only the newer ones, across the wrap.
    const std::vector<FigureSample> newer = history.since(now, steps - 3);
    ASSERT_EQ(newer.size(), 3u);
    EXPECT_EQ(newer.front().sequence, steps - 2);
}

TEST(FigureHistory, SamplesOlderThanAnHourGoEvenWhileTheRingHasRoom) {
    FigureHistory history;
    history.commit(reading_at(0));
    for (std::uint64_t step = 1; step <= 10; ++step) history.commit(reading_at(step));
    // Ten samples, 10 s apart, the last at +100 s; an hour after the fourth only six are left.
    const std::vector<FigureSample> left = history.since(kStartUnixMs + 40000 + kFigureHistoryWindowMs);
    ASSERT_EQ(left.size(), 6u);
    EXPECT_EQ(left.front().sequence, 5u);
    EXPECT_TRUE(history.since(kStartUnixMs + 100000 + kFigureHistoryWindowMs).empty());
}

TEST(FigureHistory, EachResourceHasItsOwnLuaTimeAndAStoppedOnesSlotStartsAfresh) {
    FigureHistory history;
    const auto sample = [&](std::uint64_t step, std::initializer_list<std::pair<const char*, std::uint64_t>> lua) {
        for (const auto& [name, micros] : lua) history.record_resource(name, micros);
        history.commit(reading_at(step));
    };
    const auto slot_of = [&](const std::string& name) {
        for (std::size_t i = 0; i < kFigureResourceSlots; ++i) {
            if (history.resource_name(i) == name) return i;
        }
        return kFigureResourceSlots;
    };
    sample(0, {{"race", 1000000}, {"shop", 0}});
    sample(1, {{"race", 1500000}, {"shop", 100000}});  // 0.5 s and 0.1 s of Lua in 10 s
    const std::size_t race = slot_of("race"), shop = slot_of("shop");
    ASSERT_NE(race, kFigureResourceSlots);
    ASSERT_NE(shop, kFigureResourceSlots);
    EXPECT_FLOAT_EQ(history.latest()->luaMsPerSecond[race], 50.0f);
    EXPECT_FLOAT_EQ(history.latest()->luaMsPerSecond[shop], 10.0f);
    sample(2, {{"race", 200000}, {"shop", 100000}});  // race restarted: its count began again
    EXPECT_FLOAT_EQ(history.latest()->luaMsPerSecond[race], 20.0f);
    EXPECT_FLOAT_EQ(history.latest()->luaMsPerSecond[shop], 0.0f);
    sample(3, {{"shop", 100000}});  // race stopped: its slot is free
    sample(4, {{"shop", 100000}, {"derby", 300000}});
    const std::size_t derby = slot_of("derby");
    ASSERT_NE(derby, kFigureResourceSlots);
    EXPECT_EQ(history.resource_since(derby), 4u);
    // A new resource's time since the last sample is all in the sample it first shows in.
    EXPECT_FLOAT_EQ(history.latest()->luaMsPerSecond[derby], 30.0f);
    EXPECT_EQ(slot_of("race"), kFigureResourceSlots);
}

}  // namespace
}  // namespace QELMP::Server
