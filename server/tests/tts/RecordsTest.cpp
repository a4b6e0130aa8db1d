// The shared speech records: the values new jobs and playbacks start with, and audio that lives
// as long as anything still holds it.
#include <gtest/gtest.h>

#include <memory>

#include "core/config/ServerConfig.h"
#include "services/tts/TtsServiceImpl.h"
#include "services/tts/TtsSigningKey.h"

namespace {

using namespace QELMP::Server;

// Pins down the plain data records behind the service and the lifetime of shared audio. Jobs and
// playbacks hold audio through shared pointers, so the bytes stay until the last holder lets go.
// The last test covers the signing key, which depends on whether the service is enabled.
TEST(TtsRecords, NewJobsAndPlaybacksStartWithTheirCreationValues) {
    const auto job = std::make_shared<TtsService::Impl::Job>();
    EXPECT_EQ(job->state, "queued");
    EXPECT_EQ(job->engine, "chatterbox_v3");
    EXPECT_EQ(job->operation, "generate");
    EXPECT_TRUE(job->source.empty());
    EXPECT_TRUE(job->error.empty());
    EXPECT_FALSE(job->audio);
    EXPECT_FALSE(job->cancelled.load());

    const TtsService::Impl::Playback playback;
    EXPECT_EQ(playback.revision, 1u);
    EXPECT_EQ(playback.last_sent_at, 0u);
    EXPECT_FALSE(playback.started);
    EXPECT_FALSE(playback.paused);
    EXPECT_TRUE(playback.readiness.empty());
}

TEST(TtsRecords, SharedAudioOutlivesTheCacheEntryThatHeldIt) {
    auto cached = std::make_shared<TtsAudio>(TtsAudio{"OggS", std::string(64, 'a'), 1.0});
    // A weak pointer watches without holding, so it expires exactly when the last of the job, the
    // playbacks and the cache variable lets go.
    const std::weak_ptr<TtsAudio> watch = cached;
    auto job = std::make_shared<TtsService::Impl::Job>();
    TtsService::Impl::Playback one, two;
    job->audio = one.audio = two.audio = cached;
    cached = std::make_shared<TtsAudio>();  // the cache entry is replaced
    job.reset();
    one.audio.reset();
    // Only `two` still holds the audio.
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(two.audio->bytes, "OggS");
    two.audio.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(TtsService, AnEnabledServiceHoldsAFreshKeyADisabledOneNone) {
    TtsServiceConfig config;
    EXPECT_EQ(TtsService(config).public_key_hex(), "");
    config.enabled = true;
    TtsService service(config);
    const std::string key = service.public_key_hex();
    ASSERT_EQ(key.size(), 128u);
    // Each construction makes its own key, so a public key kept from an earlier service does not
    // match the next one.
    EXPECT_NE(TtsService(config).public_key_hex(), key);
}

}  // namespace
