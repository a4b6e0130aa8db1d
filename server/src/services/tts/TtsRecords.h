#pragma once
// The job and playback records of the speech service (TtsService::Impl::Job and
// TtsService::Impl::Playback). Their defaults are the values every new record starts with;
// the parts that create and drive them set the rest.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/tts/TtsAudio.h"

namespace QELMP::Server {

// One generation or load job. Held by shared pointer (the job table, the queue while queued and
// the worker that runs it); made with std::make_shared, one allocation with its control block.
struct TtsJob {
    std::uint64_t id = 0;
    std::uint64_t owner = 0;
    nlohmann::json request = nlohmann::json::object();  // emptied when the job leaves the worker
    std::string key;                                    // cache key, 64 lowercase hex characters
    std::string state = "queued";
    std::string error;
    std::string engine = "chatterbox_v3";
    std::string operation = "generate";  // or "load"
    std::string resource;                // the owner's resource name: scope of audio names
    std::string name;                    // audio name to save as or to load; empty when none
    std::string source;                  // "memory", "disk" or "generated" once known
    std::atomic<bool> cancelled{false};  // written under the service mutex, read by the worker without it
    std::shared_ptr<TtsAudio> audio;
};

// One playback; service times are steady-clock milliseconds.
struct TtsPlayback {
    std::uint64_t id = 0;
    std::uint64_t owner = 0;
    std::uint64_t revision = 1;
    std::uint64_t start_at = 0;      // when audio position 0 plays; 0 until play starts
    std::uint64_t created_at = 0;    // base of the ready time-out
    std::uint64_t last_sent_at = 0;  // 0: the next tick sends a message
    std::uint64_t paused_at = 0;
    std::shared_ptr<TtsAudio> audio;  // never empty once created
    nlohmann::json options = nlohmann::json::object();
    std::string token;  // download ticket, 64 lowercase hex characters
    bool started = false;
    bool paused = false;
    bool preload_only = false;
    bool signing_failure_logged = false;      // a failed signing is logged once per playback
    std::vector<std::uint32_t> recipients;    // in the order messages go out
    std::map<std::uint32_t, bool> readiness;  // latest report of each recipient
};

}  // namespace QELMP::Server
