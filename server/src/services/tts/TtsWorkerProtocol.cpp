/*
 * Sends one generation request to a speech worker over libcurl and turns the JSON reply into
 * audio. Each request reads the bearer token from its file, picks the base URL by engine, posts
 * the document and maps the transfer result and HTTP status to an error code. The transfer watches
 * the caller's cancel flag and caps the size of the reply. The reply's hash and duration are
 * passed on as the worker stated them; check_tts_audio compares them with the bytes later.
 */
#include "services/tts/TtsWorkerProtocol.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "core/config/ServerConfig.h"
#include "core/foundation/AtomicFile.h"
#include "services/requests/CurlGlobal.h"
#include "services/requests/CurlHandles.h"

namespace QELMP::Server {

namespace {

// The longest token, 256 characters, plus "\r\n".
constexpr std::size_t kMaxTokenFileBytes = 258;
constexpr std::size_t kMinTokenLength = 32;
constexpr std::size_t kMaxTokenLength = 256;
// Leaves 1398100 bytes for the rest of the JSON beside the longest audio text.
constexpr std::size_t kMaxReplyBytes = 12582912;
// The padded base64 length of 8388608 bytes, the largest audio check_tts_audio accepts: 2796203
// groups of 4 characters.
constexpr std::size_t kMaxAudioTextLength = 11184812;
constexpr long kConnectTimeoutSeconds = 5;
constexpr long kStatusOk = 200;
constexpr long kStatusConflict = 409;
constexpr std::string_view kGeneratePath = "/v1/generate";

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

// Taken once and held until the process exits, so that no other user's last release can clean
// the library up under a running transfer. A failed attempt is tried again by the next request.
void hold_curl_until_exit() {
    static std::mutex mutex;
    static bool held = false;
    std::lock_guard lock(mutex);
    if (held) return;
    if (!acquire_curl_global_reference()) fail("http-client-unavailable");
    held = true;
    std::atexit([] { release_curl_global_reference(); });
}

bool is_token_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// The pad "=" also gives -1, so the decoder has to look at the character itself to tell a pad from
// a bad one.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::size_t worker_write_callback(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto& body = *static_cast<std::string*>(userdata);
    const std::size_t bytes = size * count;
    // The body never grows past the limit, so the subtraction cannot wrap. Returning fewer bytes
    // than offered makes libcurl abort, which the caller reports as "worker-unavailable".
    if (bytes > kMaxReplyBytes - body.size()) return 0;
    body.append(data, bytes);
    return bytes;
}

// A non-zero result aborts the transfer. libcurl also calls this while no data flows, so a cancel
// takes effect during a long generation.
int worker_progress_callback(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(userdata)->load() ? 1 : 0;
}

struct Reply {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
};

Reply post(const std::string& url, const std::string& token, const std::string& body, long timeoutSeconds,
           const std::atomic<bool>& cancelled) {
    CurlEasyHandle easy(curl_easy_init());
    if (!easy) fail("http-transfer-unavailable");
    CurlStringList headers;
    if (!append_curl_line(headers, "Authorization: Bearer " + token) ||
        !append_curl_line(headers, "Content-Type: application/json"))
        fail("http-transfer-unavailable");
    Reply reply;
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps this pointer without copying the text, so body must stay alive until the
    // transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed; its 3xx status comes back and ends as "worker-rejected".
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string turns proxies off, including those named in environment variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Covers the whole transfer, connecting and generating included.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
    // Keeps libcurl from using signals for timeouts, which do not suit a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, worker_write_callback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    // Progress reporting is off by default, and without this line the cancel callback would not be
    // called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, worker_progress_callback);
    // The cast only fits libcurl's signature; the callback just loads the flag.
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled));
    reply.result = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

// A reply member that must be present: its absence is a malformed reply, not a wrong value.
const nlohmann::json& required(const nlohmann::json& document, const char* name) { return document.at(name); }

TtsAudio read_reply(const std::string& body) {
    // Exceptions from the JSON library leave this function as they are. Their texts match no job
    // error code, so the job reports "generation-failed".
    const nlohmann::json document = nlohmann::json::parse(body);
    if (!document.is_object()) fail("worker-reply-malformed");
    // A missing member throws from at(), while a present but different value gives
    // "invalid-worker-format".
    if (required(document, "schema") != 1 || required(document, "codec") != "vorbis" ||
        required(document, "sampleRate") != 24000)
        fail("invalid-worker-format");
    const std::string& text = required(document, "audio").get_ref<const std::string&>();
    // The length is tested first, so an oversized text is refused before anything is decoded.
    if (text.empty() || text.size() > kMaxAudioTextLength || text.size() % 4 != 0) fail("invalid-worker-audio");
    std::optional<std::string> bytes = decode_strict_base64(text);
    if (!bytes) fail("invalid-worker-audio");
    const nlohmann::json& duration = required(document, "duration");
    if (!duration.is_number()) fail("worker-reply-malformed");
    return TtsAudio{std::move(*bytes), required(document, "sha256").get<std::string>(), duration.get<double>()};
}

// Non-blocking and regular files only, so that a FIFO or a device at the path cannot hold the
// worker thread; the file is checked on the open descriptor, so what is checked is what is read.
std::string read_token_file(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) fail("worker-token-unavailable");
    // One byte more than allowed, so that reading 259 bytes shows the file is too long without
    // asking for its size.
    std::array<char, kMaxTokenFileBytes + 1> buffer{};
    std::size_t size = 0;
    while (size < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + size, buffer.size() - size);
        // A read interrupted by a signal is repeated; a short read simply continues the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("worker-token-unavailable");
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    if (size > kMaxTokenFileBytes) fail("worker-token-unavailable");
    return std::string(buffer.data(), size);
}

}  // namespace

std::string read_worker_token(const std::string& path) {
    std::string token = read_token_file(path);
    // Without a newline find gives npos, and the whole text is kept.
    token = token.substr(0, token.find('\n'));
    if (!token.empty() && token.back() == '\r') token.pop_back();
    bool ok = token.size() >= kMinTokenLength && token.size() <= kMaxTokenLength;
    // The permitted characters exclude spaces and line breaks, so the token cannot split the
    // Authorization header it is placed in.
    for (const char c : token) ok = ok && is_token_character(c);
    if (!ok) fail("worker-token-invalid");
    return token;
}

std::optional<std::string> decode_strict_base64(std::string_view text) {
    // A length divisible by 4 keeps the four index reads below in range.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        const int a = base64_value(text[at]), b = base64_value(text[at + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        const char third = text[at + 2], fourth = text[at + 3];
        const int c = base64_value(third), d = base64_value(fourth);
        // "TWE=" has the values 19, 22 and 4: the first byte is 19 << 2 | 22 >> 4 = 77, the second
        // 6 << 4 | 1 = 97, giving "Ma".
        bytes.push_back(static_cast<char>((a << 2) | (b >> 4)));
        if (c >= 0 && d >= 0) {
            bytes.push_back(static_cast<char>(((b & 0x0f) << 4) | (c >> 2)));
            bytes.push_back(static_cast<char>(((c & 0x03) << 6) | d));
        } else if (last && c >= 0 && fourth == '=') {
            // With one pad the low two bits of the third character carry no data and must be zero.
            if ((c & 0x03) != 0) return std::nullopt;
            bytes.push_back(static_cast<char>(((b & 0x0f) << 4) | (c >> 2)));
        } else if (last && third == '=' && fourth == '=') {
            // With two pads the low four bits of the second character must be zero: "TQ==" decodes
            // to "M", but "TR==" is refused.
            if ((b & 0x0f) != 0) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return bytes;
}

TtsAudio request_worker_audio(const TtsServiceConfig& config, const nlohmann::json& request,
                              const std::atomic<bool>& cancelled) {
    hold_curl_until_exit();
    const std::string token = read_worker_token(config.tokenFile);
    // A request without this engine name goes to the chatterbox URL.
    const bool ukrainian = request.is_object() && request.contains("engine") && request.at("engine") == "styletts2_uk";
    const std::string url = (ukrainian ? config.ukrainianUrl : config.chatterboxUrl) + std::string(kGeneratePath);
    const Reply reply = post(url, token, request.dump(), static_cast<long>(config.timeoutSeconds), cancelled);
    // Tested before the transfer result, because a cancelled transfer also ends in a curl error
    // and would read as "worker-unavailable".
    if (cancelled.load()) fail("cancelled");
    // libcurl gives the same result when connecting alone takes longer than its 5 seconds.
    if (reply.result == CURLE_OPERATION_TIMEDOUT) fail("generation-timeout");
    if (reply.result != CURLE_OK) fail("worker-unavailable");
    if (reply.status == kStatusConflict) fail("engine-busy");
    if (reply.status != kStatusOk) fail("worker-rejected");
    return read_reply(reply.body);
}

}  // namespace QELMP::Server
