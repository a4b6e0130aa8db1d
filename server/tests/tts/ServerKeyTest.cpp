// The running server makes a fresh speech signing key at every start and publishes it in the
// client resource catalog, so clients can check playback messages.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/foundation/Sha256.h"
#include "servercore/ServerTestFiles.h"
#include "support/HttpPoll.h"

namespace {

using QELMP::TestSupport::ServerFolder;
using QELMP::TestSupport::ServerRun;
using QELMP::TestSupport::ServerSession;

// The catalog's "ttsPublicKey" of one server run with the given extra configuration.
std::string published_key(const std::string& extra) {
    ServerFolder folder;
    folder.write_config(extra);
    ServerSession server = folder.start({"--config", folder.config_path()});
    EXPECT_TRUE(server.wait_until_ready()) << server.output();
    httplib::Client client("127.0.0.1", folder.httpPort);
    auto catalog = QELMP::TestSupport::get_when_listening(client, "/v1/catalog.json");
    const ServerRun run = server.quit();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    if (!catalog) {
        ADD_FAILURE() << "no catalog: " << run.err;
        return {};
    }
    return nlohmann::json::parse(catalog->body).value("ttsPublicKey", std::string());
}

TEST(TtsServerKey, AnEnabledServerPublishesAFreshKeyAtEveryStart) {
    const std::string first = published_key("[tts]\nenabled = true\n");
    const std::string second = published_key("[tts]\nenabled = true\n");
    EXPECT_TRUE(QELMP::Server::is_lower_hex(first, 128)) << first;
    EXPECT_TRUE(QELMP::Server::is_lower_hex(second, 128)) << second;
    EXPECT_NE(first, second);
    EXPECT_EQ(published_key(""), "");
}

TEST(TtsServerKey, ABadSpeechSectionEndsStartUp) {
    // Each value passes the loader's own range; only the speech service refuses them.
    for (const char* section : {"[tts]\nenabled = true\nqueueCapacity = 4\npendingPerResource = 5\n",
                                "[tts]\nenabled = true\nchatterboxUrl = http://localhost:7792\n"}) {
        ServerFolder folder;
        folder.write_config(section);
        const ServerRun run = folder.run({"--config", folder.config_path()}, std::chrono::seconds(60), "quit\n");
        EXPECT_EQ(run.exitCode, 5) << section << run.err;
        EXPECT_NE(run.err.find("invalid-tts-config"), std::string::npos) << run.err;
    }
}

}  // namespace
