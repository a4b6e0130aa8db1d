// Admission to the speech memory cache on the service state itself: replacing an entry, and the
// eviction that spares audio a playback still holds.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "services/tts/TtsServiceImpl.h"

namespace {

using namespace QELMP::Server;

constexpr std::uint64_t kMiB = 1048576;

std::shared_ptr<TtsAudio> audio_of(std::uint64_t bytes) {
    auto audio = std::make_shared<TtsAudio>();
    audio->bytes.assign(bytes, 'a');
    return audio;
}

TEST(TtsMemoryCache, ReadmittingAKeyReplacesItsEntryAndMovesItToTheBack) {
    TtsService::Impl impl;
    impl.config.cacheMiB = 8;
    std::lock_guard lock(impl.mutex);
    ASSERT_TRUE(impl.admit_audio("a", audio_of(100)));
    ASSERT_TRUE(impl.admit_audio("b", audio_of(200)));
    const auto replacement = audio_of(50);
    ASSERT_TRUE(impl.admit_audio("a", replacement));
    EXPECT_EQ(impl.cached_bytes, 250u);
    EXPECT_EQ(impl.memory_cache.at("a"), replacement);
    EXPECT_EQ(impl.cache_order, (std::deque<std::string>{"b", "a"}));
}

TEST(TtsMemoryCache, AudioInPlaybacksIsKeptAndAFullCacheRefuses) {
    TtsService::Impl impl;
    impl.config.cacheMiB = 8;
    std::lock_guard lock(impl.mutex);
    for (int i = 0; i < 8; ++i) {
        const std::string key = "k" + std::to_string(i);
        ASSERT_TRUE(impl.admit_audio(key, audio_of(kMiB)));
        impl.playbacks[static_cast<std::uint64_t>(i + 1)].audio = impl.memory_cache.at(key);
    }
    auto job = TtsService::Impl::make_job();
    job->state = "ready";
    job->audio = impl.memory_cache.at("k0");
    impl.jobs.emplace(1, job);

    EXPECT_FALSE(impl.admit_audio("new", audio_of(kMiB)));
    EXPECT_EQ(impl.memory_cache.size(), 8u);
    EXPECT_EQ(impl.cached_bytes, 8 * kMiB);
    EXPECT_EQ(impl.cache_order.front(), "k0");  // rotated once through
    EXPECT_EQ(job->state, "ready");

    // Once k0's playback ends, it is the one evicted, and its job expires.
    impl.playbacks.erase(1);
    EXPECT_TRUE(impl.admit_audio("new", audio_of(kMiB)));
    EXPECT_FALSE(impl.memory_cache.contains("k0"));
    EXPECT_EQ(job->state, "expired");
    EXPECT_FALSE(job->audio);
    EXPECT_EQ(impl.cache_order.back(), "new");
    EXPECT_EQ(impl.cached_bytes, 8 * kMiB);
}

}  // namespace
