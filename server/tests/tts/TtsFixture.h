#pragma once
// A speech service against the stand-in worker, in a scratch data directory, with the helpers
// that run jobs to their end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/config/ServerConfig.h"
#include "services/tts/TtsService.h"
#include "support/TempDir.h"
#include "tts/StandInWorker.h"

namespace QELMP::Server::Testing {

using nlohmann::json;

inline json say(const std::string& text) { return {{"text", text}, {"engine", "chatterbox_v3"}, {"language", "en"}}; }

// The code of the exception the call raises, or "none".
inline std::string code_of(const std::function<void()>& call) {
    // Only exceptions derived from std::exception become text; others pass through to the test.
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "none";
}

inline bool is_finished(const json& description) {
    const std::string state = description.at("state");
    // Failed and cancelled outcomes would count as finished too, since only these two states mean
    // waiting.
    return state != "queued" && state != "running";
}

class TtsServiceTest : public ::testing::Test {
protected:
    // Letters, digits and every other token character, 64 in all.
    const std::string token = "Tok-en_0.123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU";

    // The file ends in a newline but the worker compares against the bare token, so a request
    // succeeds only if the newline is dropped on reading.
    TtsServiceTest() { write_token(token + "\n"); }

    TtsServiceConfig config() const {
        TtsServiceConfig c;
        c.enabled = true;
        c.chatterboxUrl = worker.chatterbox_url();
        c.ukrainianUrl = worker.ukrainian_url();
        c.tokenFile = temp.file("worker.token");
        c.dataDirectory = temp.file("data");
        // Shorter than the 8 seconds of a "[slow]" answer, so such a request outlasts it.
        c.timeoutSeconds = 5;
        c.queueCapacity = 64;
        c.pendingPerResource = 64;
        c.cacheMiB = 8;
        return c;
    }

    void write_token(const std::string& content) const {
        // The old content is replaced, and the temporary stream closes at the end of the
        // statement, so the file is complete on return.
        std::ofstream(temp.file("worker.token"), std::ios::binary | std::ios::trunc) << content;
    }

    std::uint64_t generate(TtsService& service, std::uint64_t owner, const json& request,
                           const std::string& operation = "generateTts") {
        return service.execute(owner, operation, request).get<std::uint64_t>();
    }

    json state(TtsService& service, std::uint64_t owner, std::uint64_t id) {
        return service.execute(owner, "getTtsJobState", {{"id", id}});
    }

    // The job's description once it has left "queued" and "running".
    json finished(TtsService& service, std::uint64_t owner, std::uint64_t id) {
        // After 30 seconds the last description is returned even if it still says "queued" or
        // "running", so a stuck job fails the caller's checks instead of hanging the run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        json description = state(service, owner, id);
        while (!is_finished(description) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            description = state(service, owner, id);
        }
        return description;
    }

    json run(TtsService& service, std::uint64_t owner, const json& request) {
        return finished(service, owner, generate(service, owner, request));
    }

    QELMP::Test::TempDir temp;
    // Declared after the token, which it needs for its own construction.
    StandInWorker worker{token};
};

}  // namespace QELMP::Server::Testing
