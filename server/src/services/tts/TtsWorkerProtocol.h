#pragma once
// The exchange with an outside speech worker: one bearer-authorised POST of the request document
// to "<base URL>/v1/generate", and the checks on the reply. Runs on a generation worker thread,
// outside the service mutex. Failures are std::runtime_error whose message is a job error code
// where one applies; every other failure reads as "generation-failed" to the caller.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "services/tts/TtsAudio.h"

namespace QELMP::Server {

struct TtsServiceConfig;

// The token file is read afresh for every request, so it may be replaced while the server runs.
TtsAudio request_worker_audio(const TtsServiceConfig& config, const nlohmann::json& request,
                              const std::atomic<bool>& cancelled);

// The first line of the token file; "worker-token-unavailable" or "worker-token-invalid".
std::string read_worker_token(const std::string& path);

// Standard base64 with padding, strictly: no whitespace, pads only at the very end and unused
// bits zero. Empty when the text breaks any rule.
std::optional<std::string> decode_strict_base64(std::string_view text);

}  // namespace QELMP::Server
