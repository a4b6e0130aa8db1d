#pragma once
// The scripts' outbound HTTP(S) request service. Each resource's runtime registers as an owner;
// submit checks a request completely before it is queued, worker threads run the transfers
// (RemoteRequestTransfer.cpp: own name resolution, public addresses only, manual redirects) and
// the finished results wait per owner until the runtime's tick takes them on the main thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/TestingConfig.h"

namespace QELMP::Server {

// Construction parameters; no configuration keys exist for them.
struct RemoteRequestServiceConfig {
    bool allowNonPublicDestinations = false;
    std::uint32_t workerThreads = 8;        // clamped to 1..16
    std::uint32_t queueCapacity = 256;      // clamped to 1..256
    std::uint32_t maxPendingPerOwner = 32;  // clamped to 1..32
#ifdef QELMP_TEST_SETTINGS
    TestingConfig testing;  // loopback peers and their CA file, for tests only
#endif
};

using RemoteHeaderList = std::vector<std::pair<std::string, std::string>>;

// What a caller asks for; the Lua function fills it from its options table.
struct RemoteRequestOptions {
    std::string method = "GET";
    RemoteHeaderList headers;  // in caller order
    std::string body;
    std::string username;
    std::string password;
    std::uint32_t connectionAttempts = 1;
    std::uint32_t connectTimeoutMs = 5000;
    std::uint32_t timeoutMs = 15000;
    std::uint32_t maxRedirects = 2;
};

enum class RemoteRequestState : std::uint8_t { queued = 0, running = 1, completed = 2 };

// A URL as check_url accepted it.
struct ParsedRemoteUrl {
    std::string url;              // normalised, the scheme's default port left out
    std::string urlWithoutQuery;  // the same without query and fragment
    std::string scheme;           // lower case
    std::string host;             // an IPv6 literal keeps its brackets
    std::string port;             // decimal; the scheme's default when the URL names none
};

struct RemoteRequestInfo {
    std::uint64_t requestId = 0;
    RemoteRequestState state = RemoteRequestState::queued;
    std::string url;  // without query and fragment
    std::uint64_t elapsedMs = 0;
    bool cancelRequested = false;
};

struct RemoteRequestResult {
    std::uint64_t requestId = 0;
    bool success = false;  // the final response had status 200..299
    bool aborted = false;
    std::int64_t statusCode = 0;  // of the last transfer; 0 when none arrived
    std::string body;
    RemoteHeaderList headers;  // of the last transfer, in arrival order
    std::string error;         // the last failure; a success after a failed attempt keeps its text
    std::string effectiveUrl;  // without query and fragment; empty when no transfer ran
    std::uint64_t bytesReceived = 0;
    std::uint64_t durationMs = 0;
    std::int32_t attempts = 0;
};

class RemoteRequestService {
public:
    explicit RemoteRequestService(RemoteRequestServiceConfig config);
    ~RemoteRequestService();
    RemoteRequestService(const RemoteRequestService&) = delete;
    RemoteRequestService& operator=(const RemoteRequestService&) = delete;

    // Takes a reference on the process-wide libcurl initialisation and starts the workers; false
    // undoes both. A running service just succeeds.
    bool start();
    // Cancels everything, joins the workers, forgets queue and owners and gives the library
    // reference back; a stopped service accepts another stop.
    void stop();

    // A new owner id (from 1), or 0 when the service is not running or is stopping.
    std::uint64_t register_owner(const std::string& resource_name);
    // Drops the owner's unread results and cancels its requests; the owner is forgotten once
    // nothing of it is queued or running.
    void release_owner(std::uint64_t owner_id);

    // Queues the request and answers its id (from 1, shared by all owners); nothing, with the
    // reason in error, when a check fails. The method in options is normalised (trimmed, upper case).
    std::optional<std::uint64_t> submit(std::uint64_t owner_id, const std::string& url, RemoteRequestOptions options,
                                        std::string& error);
    // Parses and normalises an http or https URL without credentials in it.
    static bool check_url(const std::string& url, ParsedRemoteUrl& out, std::string& error);
    // Raises the cancel flag of this owner's request unless it has completed.
    bool abort(std::uint64_t owner_id, std::uint64_t request_id);
    // This owner's request until its result is taken.
    std::optional<RemoteRequestInfo> info(std::uint64_t owner_id, std::uint64_t request_id);
    // The owner's finished results in completion order; the requests are forgotten with them.
    std::vector<RemoteRequestResult> take_results(std::uint64_t owner_id);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
