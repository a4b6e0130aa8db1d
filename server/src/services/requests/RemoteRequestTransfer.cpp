// One script request on a worker thread. The destination is resolved here, not by libcurl, so
// that every address can be screened against the public-address rule; libcurl is then pinned to
// the one address that passed, redirects are followed by hand (each hop resolved and screened
// again) and no proxy is used, whatever the environment says: a proxy would resolve the name
// itself, past the pin and the rule.
#include "services/requests/RemoteRequestTransfer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>

#include "services/requests/CurlHandles.h"

namespace QELMP::Server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxResponseBodyBytes = 8388608;
constexpr std::size_t kMaxResponseHeaderBytes = 65536;
// The check runs before a line is stored and also meets the empty line that closes a block. A
// table that already holds 256 fields therefore fails at that line, and 255 is the largest count
// that gets through a complete response.
constexpr std::size_t kMaxResponseHeaderFields = 256;
constexpr std::size_t kMaxRedirectUrlBytes = 2048;
constexpr const char* kUserAgent = "QELMP-Server/1.0 requestRemote";
constexpr const char* kAbortedError = "request aborted";

// The buffer of one transfer, filled by the write and header callbacks.
struct RemoteTransferBuffer {
    std::string body;
    RemoteHeaderList headers;
    // Counts raw bytes, line ends and unstored lines such as the status line included. It is never
    // reset within a transfer, so several header blocks of one transfer share the 65536 bytes.
    std::uint64_t headerBytes = 0;
    bool bodyOverflow = false;
    bool headerOverflow = false;
};

// The working copies of one attempt; a redirect changes them.
struct AttemptState {
    // The next hop resolves and requests this URL. follow_redirect replaces it only after the new
    // target has passed its checks.
    ParsedRemoteUrl url;
    std::string method;
    RemoteHeaderList headers;
    std::string body;
    std::string username;
    std::string password;
    // Redirects already taken in this attempt. A new attempt starts again at 0 with fresh copies
    // of the caller's options.
    std::uint32_t hops = 0;
};

// How a hop or an attempt ended.
enum class HopEnd { redirected, finished, failed, aborted };

// Passed up from a hop to perform, which starts another attempt only when retryable is still true
// and attempts are left. An aborted end stops the loop before retryable is looked at.
struct Failure {
    HopEnd end = HopEnd::failed;
    bool retryable = true;
};

// The address that passed the screening, as text.
struct PinnedAddress {
    // Numeric form without brackets; pin_entry adds them for IPv6.
    std::string text;
    bool ipv6 = false;
};

// libcurl calls this for each piece of the body. Returning fewer bytes than it was handed makes
// libcurl end the transfer with an error, and the flag lets judge_transfer report the size limit
// instead of that general error.
std::size_t remote_request_write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* buffer = static_cast<RemoteTransferBuffer*>(user);
    const std::size_t n = size * count;
    // n is compared with the limit first because the subtraction is unsigned and would wrap for a
    // larger n. With n = 16384, up to 8372224 bytes may already be stored, so a body of exactly
    // 8388608 bytes is accepted and one byte more is refused.
    if (n > kMaxResponseBodyBytes || buffer->body.size() > kMaxResponseBodyBytes - n) {
        buffer->bodyOverflow = true;
        return 0;
    }
    buffer->body.append(data, n);
    return n;
}

// libcurl hands over one complete header line per call, status lines and closing empty lines
// included. Names keep the letter case the server sent, so lookups have to ignore case.
std::size_t remote_request_header_callback(char* line, std::size_t size, std::size_t count, void* user) {
    auto* buffer = static_cast<RemoteTransferBuffer*>(user);
    const std::size_t n = size * count;
    if (n > kMaxResponseHeaderBytes || buffer->headerBytes > kMaxResponseHeaderBytes - n) {
        buffer->headerOverflow = true;
        return 0;
    }
    buffer->headerBytes += n;
    std::string text(line, n);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    // Even the empty line that ends a block counts against a full table.
    if (buffer->headers.size() >= kMaxResponseHeaderFields) {
        buffer->headerOverflow = true;
        return 0;
    }
    // Split at the first colon only, since a value may hold more of them, as a Location with a
    // scheme does. A line without a colon is accepted but not stored.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return n;
    buffer->headers.emplace_back(trim_whitespace(text.substr(0, colon)), trim_whitespace(text.substr(colon + 1)));
    return n;
}

// A non-zero answer makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which judge_transfer turns
// into an aborted hop. The flag is atomic because another thread may raise it while the transfer
// runs.
int remote_request_progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Picks the failures that can pass by themselves, such as a refused connection or a time-out.
// Every other code, a failed certificate check among them, ends the request even when attempts are
// left.
bool retryable_curl_code(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return true;
        default: return false;
    }
}

#ifdef QELMP_TEST_SETTINGS
bool is_loopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    }
    return false;
}
#endif

bool passes_screening(const RemoteRequestServiceConfig& config, const sockaddr* address) {
    if (config.allowNonPublicDestinations || is_public_address(address)) return true;
#ifdef QELMP_TEST_SETTINGS
    if (config.testing.allowLoopbackRequests && is_loopback(address)) return true;
#endif
    return false;
}

// An IPv6 literal is resolved without its brackets.
std::string resolvable_host(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

struct AddressListDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Hop step 1: the system resolver, any family; the request time-outs do not bound it.
bool resolve_destination(const RemoteRequestServiceConfig& config, const ParsedRemoteUrl& url, PinnedAddress& pin,
                         std::string& error, Failure& failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(resolvable_host(url.host).c_str(), url.port.c_str(), &hints, &found);
    // Owns the list until the function returns, so it outlives the screening that walks it. When
    // the lookup fails the pointer stays null and the deleter is not called.
    std::unique_ptr<addrinfo, AddressListDeleter> list(found);
    if (status != 0 || found == nullptr) {
        error = "DNS resolution failed";
        return false;
    }
    // A refused destination must not be tried again, while a failed lookup above keeps the
    // caller's default of retryable. The flag is set back once the address has passed, because
    // later steps judge for themselves.
    failure.retryable = false;
    if (!screen_addresses(config, found, pin.text, pin.ipv6, error)) return false;
    failure.retryable = true;
    return true;
}

// Each header becomes one "name: value" line. An entry that ends at the colon, like the last one
// here, tells libcurl to leave out the header it would add itself.
bool build_header_list(const AttemptState& w, CurlStringList& list) {
    for (const auto& [name, value] : w.headers) {
        if (!append_curl_line(list, name + ": " + value)) return false;
    }
    // A body must not wait for a "100 Continue" that a server may never send.
    return w.body.empty() || append_curl_line(list, "Expect:");
}

// libcurl does not copy the memory given as POSTFIELDS, so the body in w must stay unchanged until
// curl_easy_perform returns. The size is passed separately because a body may contain zero bytes,
// at which libcurl would otherwise stop counting.
void set_method(CURL* easy, const AttemptState& w) {
    const auto body_length = static_cast<curl_off_t>(w.body.size());
    if (w.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (w.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (w.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, w.body.data());
        // Set for an empty body too: an explicit size of 0 sends an empty POST.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, body_length);
    } else {
        // This replaces only the method word. With a body, POSTFIELDS makes libcurl send it the
        // way a POST does, under the name given here; without one the request is otherwise shaped
        // like a GET.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, w.method.c_str());
        if (!w.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, w.body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, body_length);
        }
    }
}

// Only references and borrowed pointers. The struct itself is gone before the transfer starts, but
// what it points to are objects of run_transfer and its callers, which live until the transfer has
// ended.
struct TransferSetup {
    const RemoteRequestServiceConfig& config;
    const RemoteRequest& request;
    const AttemptState& working;
    curl_slist* headers;
    curl_slist* pin;
    RemoteTransferBuffer& buffer;
    char* error_buffer;
};

void set_transfer_options(CURL* easy, const TransferSetup& s) {
    const RemoteRequestOptions& o = s.request.options;
    curl_easy_setopt(easy, CURLOPT_URL, s.working.url.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl must not follow redirects itself: it would go to a host that resolve_destination has
    // neither resolved nor screened.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeoutMs));
    // Both limits hold for one transfer, not for the whole request. With the default options, one
    // attempt and two redirects, three transfers may take up to 15000 ms each, so 45 seconds plus
    // the name lookups.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeoutMs));
    // Keeps libcurl from using signals, which belong to the whole process and do not suit
    // transfers on several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name. The pin leaves the URL's
    // host unchanged, so the check is made against the name and not the address.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef QELMP_TEST_SETTINGS
    if (!s.config.testing.requestCaFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, s.config.testing.requestCaFile.c_str());
    }
#endif
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, s.error_buffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, remote_request_write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s.buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, remote_request_header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s.buffer);
    // libcurl calls the progress callback only while progress is switched on, so cancelling a
    // running transfer depends on this line.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, remote_request_progress_callback);
    // A bare pointer into the shared flag; the request holds its share until perform returns.
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, s.request.cancel.get());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, s.headers);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, s.pin);
    if (!s.working.username.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, s.working.username.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, s.working.password.c_str());
        // Never Basic: the credentials would cross the wire readable.
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_ANYSAFE);
    }
    set_method(easy, s.working);
}

// libcurl connects to an address literal as it stands, without a lookup, and its resolve list
// cannot name an IPv6 literal host: such a host needs (and gets) no pin.
bool is_ipv6_literal(const std::string& host) { return !host.empty() && host.front() == '['; }

// libcurl's resolve format is host:port:address. Host and port must be those of the request URL,
// or the entry would not match and libcurl would look the name up itself. An IPv6 address needs
// brackets because it contains colons.
std::string pin_entry(const ParsedRemoteUrl& url, const PinnedAddress& pin) {
    return url.host + ":" + url.port + ":" + (pin.ipv6 ? "[" + pin.text + "]" : pin.text);
}

// One transfer can bring several header blocks, for example when libcurl answers an authentication
// challenge, and all of them land in one list. The last match is therefore the latest one. The
// pointer is valid only while the list stays unchanged.
const std::string* last_location(const RemoteHeaderList& headers) {
    const std::string* location = nullptr;
    for (const auto& [name, value] : headers) {
        if (lower_ascii(name) == "location") location = &value;
    }
    return location;
}

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// The Location value resolved against the current URL, as a whole URL; false when it is unusable.
bool resolve_location(const ParsedRemoteUrl& current, const std::string& location, std::string& target) {
    if (location.empty() || location.size() > kMaxRedirectUrlBytes ||
        location.find_first_of("\r\n") != std::string::npos) {
        return false;
    }
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    // Setting a whole URL on a handle that already holds one resolves the new value against it:
    // with the current path /x/y, a Location of z gives /x/z. The flag refuses URLs that carry
    // credentials.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, current.url.c_str(), CURLU_DISALLOW_USER) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_DISALLOW_USER) != CURLUE_OK) {
        return false;
    }
    char* text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &text, CURLU_NO_DEFAULT_PORT) != CURLUE_OK || text == nullptr) {
        return false;
    }
    target = text;
    // The text was allocated by libcurl and has to be released with its own function, after the
    // copy.
    curl_free(text);
    return true;
}

// Redirect steps 1 to 8: false with the failure in the result when the redirect cannot be taken.
bool follow_redirect(const RemoteRequest& request, AttemptState& w, RemoteRequestResult& result, Failure& failure) {
    // judge_transfer calls this only after it has found a Location, so the pointer is not null.
    const std::string location = *last_location(result.headers);
    failure = Failure{HopEnd::failed, true};
    // run_attempt raises hops after this function succeeds. With maxRedirects = 2 the checks see
    // 0, 1 and then 2, so the third redirect is refused; with 0 the first one is.
    if (w.hops >= request.options.maxRedirects) {
        result.error = "redirect limit exceeded";
        return false;
    }
    std::string target;
    ParsedRemoteUrl next;
    if (!resolve_location(w.url, location, target)) {
        result.error = "invalid redirect URL";
        return false;
    }
    if (!RemoteRequestService::check_url(target, next, result.error)) {
        // The error text decides here, so it must stay identical to the one check_url sets for a
        // foreign scheme. Changing the wording there alone would make such redirects retryable.
        failure.retryable = result.error != "only http and https URLs are allowed";
        return false;
    }
    // Must run before w.url is replaced, as it compares the old origin with the new. A change from
    // http to https on the same host also counts as another origin. What is dropped stays dropped
    // for the rest of the attempt, even if a later hop leads back.
    if (!is_same_origin(w.url, next)) {
        w.username.clear();
        w.password.clear();
        std::erase_if(w.headers, [](const auto& header) {
            const std::string name = lower_ascii(header.first);
            return name == "cookie" || name == "authorization";
        });
    }
    const std::int64_t status = result.statusCode;
    // The other redirect codes, such as 307 and 308, keep method and body, as do 301 and 302 for
    // methods other than POST.
    if (status == 303 || ((status == 301 || status == 302) && w.method == "POST")) {
        w.method = "GET";
        w.body.clear();
    }
    w.url = std::move(next);
    // statusCode and effectiveUrl stay as they are, so if the next destination cannot be resolved
    // the result still tells of the redirecting response.
    result.body.clear();
    result.headers.clear();
    result.bytesReceived = 0;
    return true;
}

// Hop step 8: how the finished transfer ends the hop.
HopEnd judge_transfer(const RemoteRequest& request, CURLcode code, const RemoteTransferBuffer& buffer,
                      const char* error_buffer, AttemptState& w, RemoteRequestResult& result, Failure& failure) {
    failure = Failure{HopEnd::failed, true};
    // Cancelling comes first: a transfer that finished just as the flag was raised still counts as
    // aborted.
    if (request.cancel->load() || code == CURLE_ABORTED_BY_CALLBACK) return HopEnd::aborted;
    // Tested before the curl code, because stopping in a callback also yields an error code, whose
    // text would hide the real reason.
    if (buffer.bodyOverflow || buffer.headerOverflow) {
        result.error = buffer.bodyOverflow ? "response body exceeds 8 MiB" : "response headers exceed the limit";
        failure.retryable = false;
        return HopEnd::failed;
    }
    if (code != CURLE_OK) {
        result.error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        failure.retryable = retryable_curl_code(code);
        return HopEnd::failed;
    }
    const std::int64_t status = result.statusCode;
    // A 3xx without a Location, such as 304, falls through and ends as a plain HTTP status
    // failure.
    if (status >= 300 && status <= 399 && last_location(result.headers) != nullptr) {
        return follow_redirect(request, w, result, failure) ? HopEnd::redirected : HopEnd::failed;
    }
    result.success = status >= 200 && status <= 299;
    // retryable is still true here, so a 404 or 503 uses up the remaining attempts too.
    if (!result.success) result.error = status == 0 ? "HTTP request failed" : "HTTP status " + std::to_string(status);
    return result.success ? HopEnd::finished : HopEnd::failed;
}

// Hop steps 3 to 9 for a screened destination.
HopEnd run_transfer(const RemoteRequestServiceConfig& config, const RemoteRequest& request, AttemptState& w,
                    const PinnedAddress& pin, RemoteRequestResult& result, Failure& failure) {
    failure = Failure{HopEnd::failed, true};
    CurlEasyHandle easy(curl_easy_init());
    if (!easy) {
        result.error = "HTTP client initialization failed";
        return HopEnd::failed;
    }
    CurlStringList headers;
    if (!build_header_list(w, headers)) {
        result.error = "HTTP header allocation failed";
        return HopEnd::failed;
    }
    CurlStringList pins;
    if (!is_ipv6_literal(w.url.host) && !append_curl_line(pins, pin_entry(w.url, pin))) {
        result.error = "DNS pin allocation failed";
        return HopEnd::failed;
    }
    RemoteTransferBuffer buffer;
    char error_buffer[CURL_ERROR_SIZE] = {};
    set_transfer_options(easy.get(),
                         TransferSetup{config, request, w, headers.get(), pins.get(), buffer, error_buffer});
    const CURLcode code = curl_easy_perform(easy.get());
    // libcurl writes a long, so the status needs a variable of exactly that type. It stays 0 when
    // no response arrived.
    long status = 0;
    if (curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    result.statusCode = status;
    // Taken over before the transfer is judged, so a failed one still shows what had arrived.
    // Afterwards only the overflow flags in buffer may be read; the size below comes from the
    // result because the moved string no longer tells it.
    result.body = std::move(buffer.body);
    result.headers = std::move(buffer.headers);
    result.bytesReceived = result.body.size();
    result.effectiveUrl = w.url.urlWithoutQuery;
    return judge_transfer(request, code, buffer, error_buffer, w, result, failure);
}

// Every hop of one attempt, until one ends it.
Failure run_attempt(const RemoteRequestServiceConfig& config, const RemoteRequest& request, AttemptState& w,
                    RemoteRequestResult& result) {
    for (;;) {
        Failure failure;
        PinnedAddress pin;
        if (!resolve_destination(config, w.url, pin, result.error, failure)) return failure;
        const HopEnd end = run_transfer(config, request, w, pin, result, failure);
        // The end is the hop's return value; from failure only retryable is used.
        if (end != HopEnd::redirected) return Failure{end, failure.retryable};
        ++w.hops;
        // The lookup at the start of the next hop cannot be interrupted, so a cancelled request
        // stops before it.
        if (request.cancel->load()) return Failure{HopEnd::aborted, false};
    }
}

std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

std::string lower_ascii(std::string text) {
    // tolower is defined only for unsigned char values and EOF; a plain char above 127 could be
    // negative.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim_whitespace(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// The whole list is walked even after a failure. On a false return pinned may still hold an
// address that passed, so callers must go by the return value.
bool screen_addresses(const RemoteRequestServiceConfig& config, const addrinfo* addresses, std::string& pinned,
                      bool& pinned_ipv6, std::string& error) {
    bool non_public = false;
    bool usable = false;
    pinned.clear();
    for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr || (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)) continue;
        usable = true;
        if (!passes_screening(config, entry->ai_addr)) {
            non_public = true;
            continue;
        }
        // The first address that passed is kept, but the loop goes on because a later one may
        // still refuse the destination.
        if (!pinned.empty()) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw =
            entry->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
        if (inet_ntop(entry->ai_family, raw, text, sizeof text) != nullptr) {
            pinned = text;
            pinned_ipv6 = entry->ai_family == AF_INET6;
        }
    }
    if (non_public) {
        error = "destination resolves to a non-public address";
        return false;
    }
    // Reached when the list held no IPv4 or IPv6 entry, or when no address could be turned into
    // text.
    if (!usable || pinned.empty()) {
        error = "destination has no usable address";
        return false;
    }
    return true;
}

RemoteRequestResult perform(const RemoteRequestServiceConfig& config, const RemoteRequest& request) {
    const Clock::time_point started = Clock::now();
    RemoteRequestResult result;
    result.requestId = request.requestId;
    ParsedRemoteUrl start_url;
    // An unusable URL ends the request before the first attempt, so attempts stays 0.
    if (!RemoteRequestService::check_url(request.url, start_url, result.error)) {
        result.durationMs = elapsed_ms(started);
        return result;
    }
    const RemoteRequestOptions& o = request.options;
    for (std::uint32_t attempt = 1; attempt <= o.connectionAttempts; ++attempt) {
        result.attempts = static_cast<std::int32_t>(attempt);
        // Fresh copies each time: an earlier attempt may have changed the URL or method and
        // dropped credentials or the body while following redirects.
        AttemptState working{start_url, o.method, o.headers, o.body, o.username, o.password, 0};
        const Failure end = request.cancel->load() ? Failure{HopEnd::aborted, false}
                                                   : run_attempt(config, request, working, result);
        if (end.end == HopEnd::aborted) {
            result.aborted = true;
            result.error = kAbortedError;
            break;
        }
        // The last failure leaves with its body, headers and status intact, so a caller can read
        // an error page. Only when another attempt follows are they cleared, and it starts without
        // a pause.
        if (result.success || attempt >= o.connectionAttempts || !end.retryable) break;
        result.body.clear();
        result.headers.clear();
        result.statusCode = 0;
        result.bytesReceived = 0;
    }
    result.durationMs = elapsed_ms(started);
    return result;
}

// Bytes in network order, so a[0] is the first number of the address. The last test in the next
// line covers multicast and everything above it.
bool is_public_ipv4(const std::uint8_t (&a)[4]) {
    if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;
    // The mask keeps the top two bits: second bytes 64 to 127 give 64 and are refused, while 128
    // gives 128 and passes.
    if (a[0] == 100 && (a[1] & 0xc0) == 64) return false;                    // 100.64.0.0/10
    if (a[0] == 169 && a[1] == 254) return false;                            // 169.254.0.0/16
    // Second bytes 16 to 31 give 16 under the mask; 32 gives 32 and passes.
    if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;                    // 172.16.0.0/12
    if (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) return false;  // 192.0.0.0/24, 192.0.2.0/24
    if (a[0] == 192 && a[1] == 88 && a[2] == 99) return false;               // 192.88.99.0/24
    if (a[0] == 192 && a[1] == 168) return false;                            // 192.168.0.0/16
    if (a[0] == 198 && (a[1] & 0xfe) == 18) return false;                    // 198.18.0.0/15
    if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;              // 198.51.100.0/24
    if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;               // 203.0.113.0/24
    return true;
}

bool is_public_ipv6(const std::uint8_t (&a)[16]) {
    if (a[0] != 0) {
        // The mask keeps the top three bits, so first bytes 0x20 to 0x3f pass. Link-local 0xfe and
        // unique local 0xfc both give 0xe0 and are refused.
        if ((a[0] & 0xe0) != 0x20) return false;  // only 2000::/3 is global unicast
        return !(a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8);
    }
    // With a first byte of 0 only an IPv4-mapped address can be public, as its IPv4 address is.
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0) return false;
    }
    // Also refuses the unspecified address and loopback ::1, whose bytes 10 and 11 are zero.
    if (a[10] != 0xff || a[11] != 0xff) return false;
    const std::uint8_t v4[4] = {a[12], a[13], a[14], a[15]};
    return is_public_ipv4(v4);
}

bool is_public_address(const sockaddr* address) {
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET) {
        std::uint8_t bytes[4];
        // The socket structure already holds the address in network order, so the bytes can be
        // copied as they stand.
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, sizeof bytes);
        return is_public_ipv4(bytes);
    }
    if (address->sa_family == AF_INET6) {
        std::uint8_t bytes[16];
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof bytes);
        return is_public_ipv6(bytes);
    }
    return false;
}

bool is_same_origin(const ParsedRemoteUrl& a, const ParsedRemoteUrl& b) {
    // Ports are compared as text. This works because check_url fills in the scheme's default, so a
    // URL that names port 443 and one that leaves it out match under https.
    return a.scheme == b.scheme && lower_ascii(a.host) == lower_ascii(b.host) && a.port == b.port;
}

}  // namespace QELMP::Server
