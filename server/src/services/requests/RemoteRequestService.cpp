/*
 * Runs scripts' HTTP requests on worker threads and keeps their outcomes for the owner to collect.
 * submit checks a request on the calling thread, records an entry and queues the job; worker_loop
 * takes it, calls perform without the lock and hands the result to finish. One mutex guards the
 * queue, owners and entries, while a shared flag per request carries a cancel from abort,
 * release_owner or stop to the worker. start takes a libcurl reference before it creates the
 * workers, and stop returns it after the last one has been joined.
 */
#include "services/requests/RemoteRequestService.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/foundation/MainLoopWake.h"
#include "core/foundation/Metrics.h"
#include "services/requests/CurlGlobal.h"
#include "services/requests/RemoteRequestTransfer.h"

namespace QELMP::Server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRequestBodyBytes = 4194304;
constexpr std::size_t kMaxRequestHeaders = 128;
constexpr std::size_t kMaxCredentialBytes = 512;
constexpr std::size_t kMaxHeaderNameBytes = 128;
constexpr std::size_t kMaxHeaderTotalBytes = 65536;
constexpr std::size_t kMaxUrlBytes = 2048;

// Upper case, because request_failure raises the method before comparing.
constexpr const char* kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
// Hop-by-hop, framing and proxy fields belong to the transfer, not to the script.
constexpr const char* kForbiddenHeaders[] = {"connection",
                                             "content-length",
                                             "expect",
                                             "host",
                                             "keep-alive",
                                             "proxy-authenticate",
                                             "proxy-authorization",
                                             "te",
                                             "trailer",
                                             "transfer-encoding",
                                             "upgrade"};
constexpr char kHeaderSeparators[] = "()<>@,;:\\\"/[]?={} \t";

// The lower bound of 1 matters: with no workers an accepted request would wait for ever. For a
// maximum of 16, 0 becomes 1 and 40 becomes 16.
std::uint32_t clamp_setting(std::uint32_t value, std::uint32_t maximum) { return std::clamp(value, 1u, maximum); }

// A line break inside a header value would end the line and begin a new header of the script's
// choosing.
bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

bool allowed_method(const std::string& method) {
    return std::any_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return method == m; });
}

bool valid_header_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxHeaderNameBytes) return false;
    for (const char c : name) {
        // Where char is signed, bytes above 127 would be negative; the unsigned form makes the
        // range test plain. That test also turns away the null byte before strchr, which would
        // find it as the string's end.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126 || std::strchr(kHeaderSeparators, c) != nullptr) return false;
    }
    // Header names ignore case, so Host and HOST must both hit the lower-case list.
    const std::string lower = lower_ascii(name);
    // Refuses the whole proxy- family, beyond the two names listed.
    if (lower.compare(0, 6, "proxy-") == 0) return false;
    return std::none_of(std::begin(kForbiddenHeaders), std::end(kForbiddenHeaders),
                        [&](const char* forbidden) { return lower == forbidden; });
}

// The header checks of submit: the first failure's text, or null.
const char* header_failure(const RemoteHeaderList& headers) {
    std::size_t total = 0;
    for (const auto& [name, value] : headers) {
        if (!valid_header_name(name) || has_line_break(value)) return "invalid or forbidden request header";
        total += name.size() + value.size();
        // Names and values count, separators do not; a sum of exactly 65536 passes.
        if (total > kMaxHeaderTotalBytes) return "request headers exceed 64 KiB";
    }
    return nullptr;
}

// Out-of-range values are refused, not clamped, and both ends are allowed: a timeoutMs of 1000 or
// 30000 passes, 999 does not. maxRedirects may be 0.
bool options_in_limits(const RemoteRequestOptions& o) {
    return o.connectionAttempts >= 1 && o.connectionAttempts <= 3 && o.connectTimeoutMs >= 500 &&
           o.connectTimeoutMs <= 10000 && o.timeoutMs >= 1000 && o.timeoutMs <= 30000 && o.maxRedirects <= 3;
}

// The checks of submit that need no service state, in their order: the first failure's text, or
// null with the method normalised and the URL parsed.
const char* request_failure(RemoteRequestOptions& options, const std::string& url, ParsedRemoteUrl& parsed,
                            std::string& url_error) {
    // Trimmed and raised first, so " post " is stored as POST for the transfer too.
    std::string method = trim_whitespace(options.method);
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    options.method = method;
    if (!allowed_method(options.method)) return "unsupported HTTP method";
    // The returned pointer refers to url_error's buffer, so the caller must keep that string alive
    // until it has copied the text.
    if (!RemoteRequestService::check_url(url, parsed, url_error)) return url_error.c_str();
    if (options.body.size() > kMaxRequestBodyBytes) return "request body exceeds 4 MiB";
    if (options.headers.size() > kMaxRequestHeaders) return "too many request headers";
    if (options.username.size() > kMaxCredentialBytes || options.password.size() > kMaxCredentialBytes) {
        return "credentials are too long";
    }
    if (const char* failure = header_failure(options.headers)) return failure;
    if (!options_in_limits(options)) return "HTTP request options are outside the allowed limits";
    return nullptr;
}

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// One part of a parsed URL; none when the URL lacks it.
std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned int flags) {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

#ifdef QELMP_TEST_SETTINGS
void warn_about_test_settings(const TestingConfig& testing) {
    if (testing.allowLoopbackRequests) {
        std::fprintf(stderr,
                     "[security] test setting testing.allowLoopbackRequests is on: script remote requests may reach "
                     "127.0.0.0/8 and ::1\n");
    }
    if (!testing.requestCaFile.empty()) {
        std::fprintf(stderr, "[security] test setting testing.requestCaFile is set: script HTTPS requests trust %s\n",
                     testing.requestCaFile.c_str());
    }
    std::fflush(stderr);
}
#endif

}  // namespace

struct RemoteRequestOwner {
    std::string resourceName;
    bool active = true;
    std::uint64_t pending = 0;  // queued or running
    std::deque<RemoteRequestResult> results;
};

// What abort and info look up. It outlives the queue item, which a worker moves out, and lasts
// until take_results collects the result, the released owner's request ends, or stop clears the
// table.
struct RemoteRequestEntry {
    std::uint64_t ownerId = 0;
    std::uint64_t requestId = 0;
    std::string urlWithoutQuery;
    Clock::time_point submitted;
    RemoteRequestState state = RemoteRequestState::queued;
    RemoteCancelFlag cancel;
};

struct RemoteRequestService::Impl {
    // Workers pass this to perform without the lock, so it must not change after construction.
    RemoteRequestServiceConfig config;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<RemoteRequest> queue;
    std::unordered_map<std::uint64_t, RemoteRequestOwner> owners;
    std::unordered_map<std::uint64_t, RemoteRequestEntry> entries;
    std::vector<std::thread> workers;
    std::uint64_t nextOwnerId = 1;
    std::uint64_t nextRequestId = 1;
    bool running = false;
    bool stopping = false;
    // Tells stop that a libcurl reference is still owed back.
    bool holdsLibraryReference = false;

    void worker_loop();
    void finish(const RemoteRequest& request, RemoteRequestResult result);
    void join_workers();
};

void RemoteRequestService::Impl::worker_loop() {
    for (;;) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        // Stopping still drains the queue: the raised cancel flags end those requests at once.
        if (queue.empty()) return;
        RemoteRequest request = std::move(queue.front());
        queue.pop_front();
        if (const auto entry = entries.find(request.requestId); entry != entries.end()) {
            entry->second.state = RemoteRequestState::running;
        }
        lock.unlock();
        // The transfer may take seconds; without the lock, submit, abort and info stay usable
        // meanwhile.
        finish(request, perform(config, request));
    }
}

void RemoteRequestService::Impl::finish(const RemoteRequest& request, RemoteRequestResult result) {
    Metrics::bump(Metrics::figures().services.remoteRequests[result.success ? 0 : 1]);
    std::lock_guard lock(mutex);
    const auto owner = owners.find(request.ownerId);
    if (owner == owners.end()) {
        entries.erase(request.requestId);
        return;
    }
    if (owner->second.pending > 0) --owner->second.pending;
    if (owner->second.active) {
        owner->second.results.push_back(std::move(result));
        wake_main_loop();
        // The entry stays as completed until take_results erases it, so info still answers in
        // between.
        if (const auto entry = entries.find(request.requestId); entry != entries.end()) {
            entry->second.state = RemoteRequestState::completed;
        }
    } else {
        entries.erase(request.requestId);
    }
    // Comes last, since the lines above still use the owner through this iterator. It completes
    // the release that release_owner had to leave open.
    if (!owner->second.active && owner->second.pending == 0) owners.erase(owner);
}

// Needs stopping already set and the mutex free: workers would otherwise wait on, or block in
// finish while this thread waits for them.
void RemoteRequestService::Impl::join_workers() {
    wake.notify_all();
    for (std::thread& worker : workers) {
        if (worker.joinable()) worker.join();
    }
    workers.clear();
}

RemoteRequestService::RemoteRequestService(RemoteRequestServiceConfig config) : impl_(std::make_unique<Impl>()) {
    config.workerThreads = clamp_setting(config.workerThreads, 16);
    config.queueCapacity = clamp_setting(config.queueCapacity, 256);
    config.maxPendingPerOwner = clamp_setting(config.maxPendingPerOwner, 32);
    impl_->config = std::move(config);
}

RemoteRequestService::~RemoteRequestService() { stop(); }

bool RemoteRequestService::start() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->running) return true;
        impl_->stopping = false;
    }
    // The library's own mutex is never taken under the service mutex.
    if (!acquire_curl_global_reference()) return false;
    std::unique_lock lock(impl_->mutex);
    impl_->holdsLibraryReference = true;
    try {
        for (std::uint32_t i = 0; i < impl_->config.workerThreads; ++i) {
            impl_->workers.emplace_back([impl = impl_.get()] { impl->worker_loop(); });
        }
    } catch (const std::exception&) {
        // Undoes a partial start: the threads already running see stopping with an empty queue and
        // leave, and only after they are joined is the libcurl reference returned.
        impl_->stopping = true;
        lock.unlock();
        impl_->join_workers();
        release_curl_global_reference();
        lock.lock();
        // Cleared so that a later stop returns early and does not give the reference back twice.
        impl_->holdsLibraryReference = false;
        impl_->running = false;
        return false;
    }
    impl_->running = true;
#ifdef QELMP_TEST_SETTINGS
    warn_about_test_settings(impl_->config.testing);
#endif
    return true;
}

void RemoteRequestService::stop() {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->running && !impl_->holdsLibraryReference) return;
    impl_->stopping = true;
    // Raised before the join so that stop need not wait out the transfers in progress.
    for (auto& [id, entry] : impl_->entries) entry.cancel->store(true);
    lock.unlock();
    impl_->join_workers();
    lock.lock();
    impl_->queue.clear();
    impl_->entries.clear();
    impl_->owners.clear();
    impl_->running = false;
    // Copied under the lock because the release itself comes after it is dropped, keeping the
    // library's mutex and this one apart.
    const bool release = impl_->holdsLibraryReference;
    impl_->holdsLibraryReference = false;
    lock.unlock();
    if (release) release_curl_global_reference();
}

std::uint64_t RemoteRequestService::register_owner(const std::string& resource_name) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running || impl_->stopping) return 0;
    // stop does not reset this counter, so an old id cannot name a new owner.
    const std::uint64_t id = impl_->nextOwnerId++;
    impl_->owners.emplace(id, RemoteRequestOwner{resource_name, true, 0, {}});
    return id;
}

void RemoteRequestService::release_owner(std::uint64_t owner_id) {
    std::lock_guard lock(impl_->mutex);
    const auto owner = impl_->owners.find(owner_id);
    if (owner == impl_->owners.end()) return;
    owner->second.active = false;
    owner->second.results.clear();
    // Entries of all owners share one table, so this scans the lot. Those queued or running stay
    // for finish to erase.
    for (auto entry = impl_->entries.begin(); entry != impl_->entries.end();) {
        if (entry->second.ownerId != owner_id) {
            ++entry;
            continue;
        }
        entry->second.cancel->store(true);
        // A completed request's result went with the owner's queue; nothing will take it now.
        if (entry->second.state == RemoteRequestState::completed) entry = impl_->entries.erase(entry);
        else ++entry;
    }
    // With one request running and one queued, pending is 2 and the owner stays until finish has
    // handled both.
    if (owner->second.pending == 0) impl_->owners.erase(owner);
}

std::optional<std::uint64_t> RemoteRequestService::submit(std::uint64_t owner_id, const std::string& url,
                                                          RemoteRequestOptions options, std::string& error) {
    ParsedRemoteUrl parsed;
    std::string url_error;
    if (const char* failure = request_failure(options, url, parsed, url_error)) {
        error = failure;
        return std::nullopt;
    }
    std::lock_guard lock(impl_->mutex);
    const auto owner = impl_->owners.find(owner_id);
    if (!impl_->running || impl_->stopping || owner == impl_->owners.end() || !owner->second.active) {
        error = "remote request service is unavailable";
        return std::nullopt;
    }
    // Results waiting to be taken are not counted; finish has already lowered pending.
    if (owner->second.pending >= impl_->config.maxPendingPerOwner) {
        error = "resource remote request limit reached";
        return std::nullopt;
    }
    // Counts waiting requests alone. With a capacity of 8 and 2 workers busy, 10 requests can be
    // outstanding.
    if (impl_->queue.size() >= impl_->config.queueCapacity) {
        error = "remote request queue is full";
        return std::nullopt;
    }
    const std::uint64_t id = impl_->nextRequestId++;
    // One flag, two holders: the entry lets abort raise it and the request carries it to the
    // worker.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    impl_->entries.emplace(id, RemoteRequestEntry{owner_id, id, parsed.urlWithoutQuery, Clock::now(),
                                                  RemoteRequestState::queued, cancel});
    impl_->queue.push_back(RemoteRequest{owner_id, id, url, std::move(options), std::move(cancel)});
    ++owner->second.pending;
    impl_->wake.notify_one();
    return id;
}

// Writes out on success alone; error is set on each failure.
bool RemoteRequestService::check_url(const std::string& url, ParsedRemoteUrl& out, std::string& error) {
    if (url.empty() || url.size() > kMaxUrlBytes || has_line_break(url)) {
        error = "invalid URL";
        return false;
    }
    UrlHandle handle(curl_url());
    if (!handle) {
        error = "URL parser initialization failed";
        return false;
    }
    // The flag refuses a URL carrying a user name, so credentials have to come through the request
    // options. No default scheme is allowed for, so a bare host name fails here as well.
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_DISALLOW_USER) != CURLUE_OK) {
        error = "invalid URL";
        return false;
    }
    const auto scheme = url_part(handle.get(), CURLUPART_SCHEME, 0);
    const auto host = url_part(handle.get(), CURLUPART_HOST, 0);
    // An https URL without a port yields 443 here, so port is filled in for either scheme.
    const auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // Drops a port equal to the scheme's default: an https URL naming 443 loses it, one naming
    // 8443 keeps it.
    const auto whole = url_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!scheme || !host || !port || !whole || host->empty()) {
        error = "URL must contain a host";
        return false;
    }
    const std::string lower_scheme = lower_ascii(*scheme);
    if (lower_scheme != "http" && lower_scheme != "https") {
        error = "only http and https URLs are allowed";
        return false;
    }
    UrlHandle bare(curl_url_dup(handle.get()));
    if (!bare) {
        error = "URL parser initialization failed";
        return false;
    }
    // Setting a part to null removes it: a URL ending in /a?x=1#b then ends in /a.
    curl_url_set(bare.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(bare.get(), CURLUPART_FRAGMENT, nullptr, 0);
    const auto without_query = url_part(bare.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!without_query) {
        error = "invalid URL";
        return false;
    }
    out = ParsedRemoteUrl{*whole, *without_query, lower_scheme, *host, *port};
    return true;
}

// True means the flag was raised, not that the request has ended; its result still arrives through
// take_results. Another owner's id is answered like an unknown one, and repeating the call gives
// true until the request completes.
bool RemoteRequestService::abort(std::uint64_t owner_id, std::uint64_t request_id) {
    std::lock_guard lock(impl_->mutex);
    const auto entry = impl_->entries.find(request_id);
    if (entry == impl_->entries.end() || entry->second.ownerId != owner_id) return false;
    if (entry->second.state == RemoteRequestState::completed) return false;
    entry->second.cancel->store(true);
    return true;
}

std::optional<RemoteRequestInfo> RemoteRequestService::info(std::uint64_t owner_id, std::uint64_t request_id) {
    std::lock_guard lock(impl_->mutex);
    const auto entry = impl_->entries.find(request_id);
    if (entry == impl_->entries.end() || entry->second.ownerId != owner_id) return std::nullopt;
    // Runs from submission, so it includes time in the queue, and it goes on growing after
    // completion until the result is taken.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - entry->second.submitted).count();
    return RemoteRequestInfo{request_id, entry->second.state, entry->second.urlWithoutQuery,
                             static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)),
                             entry->second.cancel->load()};
}

std::vector<RemoteRequestResult> RemoteRequestService::take_results(std::uint64_t owner_id) {
    std::lock_guard lock(impl_->mutex);
    std::vector<RemoteRequestResult> taken;
    const auto owner = impl_->owners.find(owner_id);
    if (owner == impl_->owners.end() || !owner->second.active) return taken;
    while (!owner->second.results.empty()) {
        taken.push_back(std::move(owner->second.results.front()));
        owner->second.results.pop_front();
        // From here on info and abort no longer know the id. The result was moved, so its id is
        // read from the taken copy.
        impl_->entries.erase(taken.back().requestId);
    }
    return taken;
}

}  // namespace QELMP::Server
