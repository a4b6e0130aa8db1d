// The disk store's share per resource in the running server: one resource that speaks line after
// line keeps only its share of the store, so another resource's new line still finds room.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/foundation/Sha256.h"
#include "support/ScriptStep.h"
#include "support/ScriptedServerProcess.h"
#include "tts/StandInWorker.h"

namespace QELMP::Test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kShareToken = "disk-share-test-worker-token-0123456789";

// Each step speaks a line of about 3 MiB (a size of its own, so no two lines share an audio file).
// A step "<tag>:<n>" speaks line n of about 3 MiB (a size of its own, so no two lines share an
// audio file) in the resource of that tag; every resource hears the step.
std::string share_script(const std::string& tag) {
    return "local TAG = \"" + tag + R"("
local lines = {}
addEventHandler("onTtsJobStateChange", root, function(id, n)
    if lines[id] then
        print("tts " .. TAG .. " line " .. lines[id] .. " " .. n.state .. " source=" .. tostring(n.source) ..
            " error=" .. tostring(n.error))
    end
end)
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    local tag, line = step:match("^(%a+):(%d+)$")
    if tag ~= TAG then return end
    local job = generateTts("line " .. line .. " [size:" .. (3000000 + tonumber(line)) .. "]",
        {engine = "chatterbox_v3", language = "en"})
    if job then lines[job] = line end
end)
)";
}

std::uint64_t bytes_below(const fs::path& root) {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

class TtsDiskShareProcess : public ScriptedServerProcess {};

TEST_F(TtsDiskShareProcess, OneResourceSpeakingOnAndOnLeavesRoomForAnother) {
    Server::Testing::StandInWorker worker{kShareToken};
    std::ofstream(folder.dir() / "worker.token") << kShareToken << "\n";
    TestSupport::write_file(folder.dir() / "resources/other/scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources/other/server.lua", share_script("B"));
    const fs::path data = folder.dir() / "tts-data";
    const std::string script = share_script("A");
    ASSERT_NO_FATAL_FAILURE(start(script.c_str(), "[tts]\nenabled = true\nchatterboxUrl = " + worker.chatterbox_url() +
                                                      "\nukrainianUrl = " + worker.ukrainian_url() +
                                                      "\ntokenFile = worker.token\ndataDirectory = tts-data\n"
                                                      "diskCacheMiB = 16\ndiskCachePerResourceMiB = 8\n"
                                                      "[resources]\nautostart = demo, other\n"));
    TestClient& player = add_client("Speaker");
    ASSERT_NO_FATAL_FAILURE(join(player));

    // Five lines of 3 MiB would take 15 of the 16 MiB; "demo" keeps its 8.
    std::uint32_t sequence = 0;
    for (int line = 1; line <= 5; ++line) {
        send_run_step(player, ++sequence, "demo", "A:" + std::to_string(line));
        ASSERT_TRUE(output_has("tts A line " + std::to_string(line) + " ready source=generated")) << child->output();
    }
    const fs::path demoOwner = data / ("owners-" + Server::sha256_hex("demo"));
    EXPECT_EQ(std::distance(fs::directory_iterator(demoOwner), {}), 2) << "demo's two most recent lines";
    EXPECT_LE(bytes_below(data), 8u * 1048576);

    send_run_step(player, ++sequence, "demo", "B:6");
    EXPECT_TRUE(output_has("tts B line 6 ready source=generated")) << child->output();
    EXPECT_EQ(child->output().find("tts-disk-cache-full"), std::string::npos) << child->output();
    EXPECT_LE(bytes_below(data), 16u * 1048576);
}

}  // namespace
}  // namespace QELMP::Test
