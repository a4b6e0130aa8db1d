// The speech worker token in the running server: a FIFO at the token path fails the job at once
// instead of holding a worker thread, and a regular file put there afterwards serves the next job.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/ScriptStep.h"
#include "support/ScriptedServerProcess.h"
#include "tts/StandInWorker.h"

namespace QELMP::Test {
namespace {

constexpr const char* kToken = "token-file-test-worker-token-0123456789";

constexpr const char* kScript = R"(
addEventHandler("onTtsJobStateChange", root, function(id, n)
    print("job " .. id .. " " .. n.state .. " " .. tostring(n.error))
end)
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    local job, code = generateTts(step, {engine = "chatterbox_v3", language = "en"})
    print("generate " .. tostring(job) .. " " .. tostring(code))
end)
)";

class TtsWorkerTokenProcess : public ScriptedServerProcess {
protected:
    std::filesystem::path token_path() const { return folder.dir() / "worker.token"; }

    Server::Testing::StandInWorker worker{kToken};
};

TEST_F(TtsWorkerTokenProcess, AFifoAtTheTokenPathFailsTheJobAndAFileThereServesTheNext) {
    ASSERT_EQ(mkfifo(token_path().c_str(), 0600), 0);
    const std::string section = "[tts]\nenabled = true\nchatterboxUrl = " + worker.chatterbox_url() +
                                "\nukrainianUrl = " + worker.ukrainian_url() +
                                "\ntokenFile = " + token_path().string() +
                                "\ndataDirectory = " + (folder.dir() / "tts-data").string() + "\n";
    ASSERT_NO_FATAL_FAILURE(start(kScript, section));
    TestClient& client = add_client("Speaker");
    ASSERT_NO_FATAL_FAILURE(join(client));

    send_run_step(client, 1, "demo", "first words");
    ASSERT_TRUE(output_has("job 1 failed worker-token-unavailable")) << child->output();

    std::filesystem::remove(token_path());
    std::ofstream(token_path()) << kToken << "\n";
    send_run_step(client, 2, "demo", "second words");
    ASSERT_TRUE(output_has("job 2 ready")) << child->output();
}

}  // namespace
}  // namespace QELMP::Test
