/*
 * Serves the resource catalog, its files, a health document, optional public server info and
 * optional speech audio over HTTP. make_resource_http_server prepares the state, start installs
 * the routes and runs the listen loop on its own thread, and stop ends and joins it. Requests pass
 * the rate limit and then a route on a worker; plain requests for small files already in memory
 * are answered earlier, on the front end's thread. Catalog, url index and file cache share one
 * mutex and are replaced together by update_catalog, so handlers copy what they need and release
 * the lock before they answer.
 */
#include "resources/ResourceHttpServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/foundation/BindFailure.h"
#include "core/foundation/GuardedHttpServer.h"
#include "core/foundation/HttpByteRange.h"
#include "core/foundation/SteadyClock.h"
#include "protocol/packets/records/PacketRecord.h"
#include "resources/BoundedWorkerPool.h"
#include "resources/RequestRateLimiter.h"
#include "services/tts/TtsService.h"

namespace QELMP::Server {

namespace {

// The library's setting and the Keep-Alive header that file_answer_head writes both come from
// these two constants, so they must stay shared.
constexpr std::size_t kMaxRequestsPerConnection = 8;
constexpr time_t kKeepAliveSeconds = 5;
// The routes here are all GET and read no body, so a small bound is enough.
constexpr std::size_t kMaxBodyBytes = 1024;
// A waiting connection costs the front end a few kilobytes and no worker, so one address may hold
// enough for the players behind one NAT; the total bounds the memory of a flood from many.
constexpr std::size_t kConnectionsPerAddress = 32;
constexpr std::size_t kMaxConnections = 2048;
// Files of at most http.cachedFileBytes are kept in memory once a worker has served one, up to
// this much in all; their answers are then built on the front end's thread.
constexpr std::size_t kFileCacheBudgetBytes = 64 * 1024 * 1024;

// Changes A to Z alone, whatever the locale; bytes of UTF-8 text stay as they are.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Strips all slashes at the end, so "base//" becomes "base" and "/" becomes empty.
std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Picks the type by the last extension, ignoring case: "ui/logo.PNG" gives image/png. A dot that
// belongs to a folder does not count, so "a.b/readme" is sent as plain bytes. The result points to
// a string literal, which lets CachedCatalogFile keep the bare pointer.
const char* content_type_for(const std::string& diskPath) {
    const std::size_t slash = diskPath.rfind('/');
    const std::size_t dot = diskPath.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
    static const std::unordered_map<std::string, const char*> types = {
        {".html", "text/html; charset=utf-8"},
        {".rml", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".rcss", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".lua", "text/plain; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
    };
    const auto found = types.find(ascii_lower(diskPath.substr(dot)));
    return found == types.end() ? "application/octet-stream" : found->second;
}

// An entity tag includes its quotes, so the If-None-Match and If-Range comparisons below must use
// this quoted form and not the bare digest.
std::string as_etag(const std::string& text) { return "\"" + text + "\""; }

// httplib 0.11 has no queue limit of its own; the front end hands every whole request to this,
// never more than maxQueuedRequests waiting, so enqueue never has to wait.
class BoundedTaskQueue final : public httplib::TaskQueue {
public:
    BoundedTaskQueue(std::size_t threads, std::size_t maxQueued) : pool_(threads, maxQueued) {}
    void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
    void shutdown() override { pool_.shutdown(); }

private:
    BoundedWorkerPool pool_;
};

// A catalog file opened for sending. The descriptor, not the path, is sent from, so a file renamed
// or replaced meanwhile cannot put other bytes under the recorded digest; one that becomes shorter
// ends the answer short and closes the connection.
class OpenCatalogFile {
public:
    // Takes ownership of a descriptor that must be open. Copying is deleted because a second
    // destructor would close the same number again, perhaps after it was given to another file.
    explicit OpenCatalogFile(int fd) : fd_(fd) {}
    ~OpenCatalogFile() { ::close(fd_); }
    OpenCatalogFile(const OpenCatalogFile&) = delete;
    OpenCatalogFile& operator=(const OpenCatalogFile&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

// Whether `info` is still the file that the catalog hashed: a regular file with one name (no hard
// link since), the same file, not written to since (size or modification time).
bool is_catalogued_file(const struct stat& info, const ResourceCatalogFile& entry) {
    // A removed file that is still open has a link count of 0 and fails here as well.
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) return false;
    // Seconds and nanoseconds are joined into one number to match the catalog's form: 2 s and 5 ns
    // give 2000000005. Two writes within the same second therefore still differ.
    const std::int64_t modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return static_cast<std::uint64_t>(info.st_dev) == entry.identity.device &&
           static_cast<std::uint64_t>(info.st_ino) == entry.identity.inode &&
           static_cast<std::uint64_t>(info.st_size) == entry.size && modified == entry.identity.modified_ns;
}

// Opens the file that the catalog hashed, or gives nothing when it is no longer that file: gone,
// a link or a folder now, or another file (is_catalogued_file).
std::shared_ptr<OpenCatalogFile> open_catalog_file(const ResourceCatalogFile& entry) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. O_NONBLOCK
    // keeps a worker from hanging if a named pipe now stands there, and O_CLOEXEC keeps the
    // descriptor out of programs the server may start.
    const int fd = ::open(entry.disk_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    // The owner is made before the checks, so the early return below closes the descriptor. The
    // checks use fstat on the open file, because the path could name another file by then.
    auto file = std::make_shared<OpenCatalogFile>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !is_catalogued_file(info, entry)) return nullptr;
    return file;
}

// A catalog file's bytes kept in memory, with what its answers need.
struct CachedCatalogFile {
    // Immutable once in the cache: it is shared as a pointer to const, so the front end can read
    // it without the lock.
    ResourceCatalogFile entry;
    std::string etag;
    const char* type = nullptr;
    std::string bytes;
};

// Tells whether two entries describe the same content on disk. The url is left out because the
// caller has already found the entry by it.
bool same_catalog_file(const ResourceCatalogFile& a, const ResourceCatalogFile& b) {
    return a.disk_path == b.disk_path && a.sha256 == b.sha256 && a.size == b.size &&
           a.identity.device == b.identity.device && a.identity.inode == b.identity.inode &&
           a.identity.modified_ns == b.identity.modified_ns;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lowered = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lowered(a[i]) != lowered(b[i])) return false;
    }
    return true;
}

// The characters a path may hold to count as plain. '%' and '?' are not among them, so an escaped
// path or one with a query goes to a worker.
bool kept_by_url_encoding(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_' || c == '~';
}

// A request for a resource file in its plainest form: GET or HEAD, HTTP/1.1, a path that
// decodes to itself, no body, and nothing else that the library or the handler would weigh.
struct PlainFileRequest {
    // The views point into the request's text, so this struct must not outlive that buffer.
    std::string_view url;
    bool head = false;
    bool close = false;
    std::optional<std::string_view> ifNoneMatch;
    std::optional<std::string_view> ifRange;
};

// Reads the front end's plain form of a request; nothing when it is not that plain, and then the
// library and the handler decide as for any other.
std::optional<PlainFileRequest> plain_file_request(std::string_view request) {
    constexpr std::string_view kFilePrefix = "/v1/resources/";
    PlainFileRequest plain;
    std::size_t end = request.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = request.substr(0, end);
    // The first and the last space bound the url. If they are the same, the line has only two
    // parts; a further space inside the url is refused by the character check below.
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == last || line.substr(last + 1) != "HTTP/1.1") return std::nullopt;
    const std::string_view method = line.substr(0, first);
    if (method != "GET" && method != "HEAD") return std::nullopt;
    plain.head = method == "HEAD";
    plain.url = line.substr(first + 1, last - first - 1);
    // At least one character must follow the prefix. The url is later looked up as it stands,
    // which is right only because no character in it needs decoding.
    if (plain.url.size() <= kFilePrefix.size() || plain.url.substr(0, kFilePrefix.size()) != kFilePrefix ||
        !std::all_of(plain.url.begin(), plain.url.end(), kept_by_url_encoding)) {
        return std::nullopt;
    }
    // Each round starts just after a line break, at the next header. Every path either moves on by
    // one line or returns, and a head without its closing empty line gives nothing.
    for (std::size_t start = end + 2;; start = end + 2) {
        end = request.find("\r\n", start);
        if (end == std::string_view::npos) return std::nullopt;
        // The empty line ends the head. Bytes after it would be a body or a further request, so
        // the request must end exactly here.
        if (end == start) return end + 2 == request.size() ? std::optional(plain) : std::nullopt;  // no body
        const std::string_view header = request.substr(start, end - start);
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = header.substr(0, colon);
        std::string_view value = header.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        // Empty values, spaces at the end and percent signs are left to the library, whose reading
        // of them this short parser does not try to repeat.
        if (value.empty() || value.back() == ' ' || value.back() == '\t' || value.find('%') != std::string_view::npos) {
            return std::nullopt;
        }
        std::optional<std::string_view>* kept = nullptr;
        if (equal_ignoring_case(name, "if-none-match")) kept = &plain.ifNoneMatch;
        if (equal_ignoring_case(name, "if-range")) kept = &plain.ifRange;
        if (kept != nullptr) {
            // A second header of the same name leaves open which one counts, so the worker path
            // decides.
            if (kept->has_value()) return std::nullopt;
            *kept = value;
        } else if (equal_ignoring_case(name, "connection")) {
            if (value != "close" && value != "keep-alive") return std::nullopt;
            // Once one Connection header says close, a later keep-alive does not undo it. Other
            // values or spellings, such as "Close", go to a worker.
            plain.close = plain.close || value == "close";
        } else if (equal_ignoring_case(name, "content-length") || equal_ignoring_case(name, "accept-encoding")) {
            // A Content-Length announces a body, and Accept-Encoding may alter the form of the
            // answer. Other headers pass unread, Range among them, which answer_from_memory takes
            // from the exchange.
            return std::nullopt;
        }
    }
}

// Maps each url to its place in `files`. The numbers are valid only with the list they were made
// from, so both must be replaced together. With a duplicate url, emplace keeps the first entry.
std::unordered_map<std::string, std::size_t> url_index_of(const std::vector<ResourceCatalogFile>& files) {
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) index.emplace(files[i].url, i);
    return index;
}

}  // namespace

// State shared by the main thread, the workers and the front end's thread. catalogMutex covers the
// catalog, the url index and the file cache with its byte count; publicInfoMutex covers the info
// document. The player count and the listening flag are atomic, and the remaining settings are
// filled in before the listen thread starts.
struct ResourceHttpServer::Impl {
    HttpServerConfig config;
    std::string mode;  // lower-cased
    ResourceCatalogSnapshot catalog;
    GuardedHttpServer http;
    std::thread listenThread;
    std::atomic<bool> listening{false};
    std::string publicBaseUrl;
    std::string serverId;
    std::uint32_t processId = 0;
    std::atomic<std::uint32_t> playerCount{0};
    std::uint32_t maxPlayers = 0;
    bool passworded = false;
    bool internal = false;
    // Not owned. It is null when there is no speech service, and otherwise must outlive the listen
    // loop, because workers call it.
    TtsService* tts = nullptr;
    mutable std::mutex catalogMutex;
    std::unordered_map<std::string, std::size_t> urlIndex;
    // Small files of the current catalog kept in memory (under the catalog mutex).
    std::unordered_map<std::string, std::shared_ptr<const CachedCatalogFile>> fileCache;
    // The sum of entry.size over fileCache; the two must change in the same hold of the mutex, or
    // the budget check goes wrong.
    std::size_t fileCacheBytes = 0;
    Metrics::HttpServerFigures* figures = nullptr;
    std::unique_ptr<RequestRateLimiter> limiter;
    // Written before `listening` becomes true, and bound_port reads it only after seeing true.
    std::uint16_t boundPort = 0;
    mutable std::mutex publicInfoMutex;
    std::string publicInfo;  // the /info.json document; empty until the main loop's first publish

    // Gives a copy, since the catalog may be replaced once the lock is gone. A caller must not
    // hold catalogMutex already, as a std::mutex cannot be locked twice by one thread.
    std::string revision() const {
        std::lock_guard<std::mutex> lock(catalogMutex);
        return catalog.revision;
    }

    void configure_library() {
        http.set_keep_alive_max_count(kMaxRequestsPerConnection);
        http.set_keep_alive_timeout(kKeepAliveSeconds);
        // The library takes whole seconds and the rest in microseconds: 2500 ms becomes 2 s and
        // 500000 µs.
        http.set_read_timeout(config.readTimeoutMs / 1000, (config.readTimeoutMs % 1000) * 1000);
        http.set_write_timeout(config.writeTimeoutMs / 1000, (config.writeTimeoutMs % 1000) * 1000);
        http.set_payload_max_length(kMaxBodyBytes);
        // Kept as a pointer as well, because answer_from_memory records its statuses on the same
        // figures itself.
        figures = &Metrics::figures().http_server(Metrics::HttpServerName::resources);
        http.set_figures(*figures);
        const std::size_t threads = config.workerThreads;
        const std::size_t queued = config.maxQueuedRequests;
        http.set_connections_per_address(kConnectionsPerAddress);
        http.set_max_connections(kMaxConnections);
        http.set_max_waiting_requests(queued);
        // The sizes are captured by value, so making the queue does not depend on this function's
        // locals.
        http.new_task_queue = [threads, queued]() -> httplib::TaskQueue* {
            return new BoundedTaskQueue(threads, queued);
        };
    }

    void install_routes() {
        // Runs ahead of the routes, so a request over the limit reaches none of the handlers
        // below.
        http.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            return limit_request_rate(request, response);
        });
        http.Get("/health", [this](const httplib::Request&, httplib::Response& response) { serve_health(response); });
        if (config.publicInfo) {
            // Patterns are regular expressions, hence the escaped dot: an unescaped one would
            // match any character in its place.
            http.Get(R"(/info\.json)",
                     [this](const httplib::Request&, httplib::Response& response) { serve_public_info(response); });
        }
        http.Get(R"(/v1/catalog\.json)", [this](const httplib::Request& request, httplib::Response& response) {
            serve_catalog(request, response);
        });
        http.Get("/v1/resources/.*", [this](const httplib::Request& request, httplib::Response& response) {
            serve_resource_file(request, response);
        });
        if (tts != nullptr) {
            // The group captures the 64 hex digits that serve_tts_audio reads as matches[1];
            // changing the groups here means changing the handler.
            http.Get(R"(/v1/tts/([0-9a-f]{64})\.ogg)",
                     [this](const httplib::Request& request, httplib::Response& response) {
                         serve_tts_audio(request, response);
                     });
        }
        http.set_error_handler([](const httplib::Request&, httplib::Response& response) { handle_error(response); });
        // With a limit of 0 serve_resource_file keeps nothing in memory either, so the shortcut
        // would have no file to give.
        if (config.cachedFileBytes > 0) {
            http.set_immediate_answer([this](const HttpExchange& exchange, HttpAnswer& answer, bool& keepOpen) {
                return answer_from_memory(exchange, answer, keepOpen);
            });
        }
    }

    // Only the holder of a live playback's token gets its audio, whole and never cached.
    void serve_tts_audio(const httplib::Request& request, httplib::Response& response) const {
        constexpr std::string_view kBearer = "Bearer ";
        response.set_header("Cache-Control", "no-store");
        // A request for a range is turned down before the token is looked at, which keeps the
        // audio whole.
        if (requested_range()) {
            response.status = 416;
            return;
        }
        const std::string authorization = request.get_header_value("Authorization");
        if (authorization.size() <= 6 || authorization.compare(0, kBearer.size(), kBearer) != 0) {
            response.status = 403;
            return;
        }
        // The lookup takes both the id from the url and the token, so knowing an id alone gives
        // 404, the same as an unknown id.
        std::shared_ptr<TtsAudio> audio =
            tts->find_audio(request.matches[1].str(), authorization.substr(kBearer.size()));
        if (!audio) {
            response.status = 404;
            return;
        }
        response.set_content_provider(audio->bytes.size(), "audio/ogg",
                                      [audio](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          // The last piece is cut to what is left: at offset 900
                                          // of 1000 bytes, a wish for 200 sends 100. The captured
                                          // shared pointer keeps the audio alive until sending
                                          // ends, even if the service lets go of it.
                                          const std::size_t chunk = std::min(length, audio->bytes.size() - offset);
                                          return sink.write(audio->bytes.data() + offset, chunk);
                                      });
    }

    httplib::Server::HandlerResponse limit_request_rate(const httplib::Request& request, httplib::Response& response) {
        response.set_header("X-Content-Type-Options", "nosniff");
        // Requests without a known address share a single allowance under "unknown".
        // answer_from_memory uses the same key, so both paths draw on one count.
        const std::string key = request.remote_addr.empty() ? "unknown" : request.remote_addr;
        if (limiter->allow(key, steady_now_ms())) return httplib::Server::HandlerResponse::Unhandled;
        response.status = 429;
        response.set_header("Cache-Control", "no-store");
        // 60 seconds is the limiter's whole window. The current window has already begun, so
        // waiting that long is enough to reach a new one.
        response.set_header("Retry-After", "60");
        response.set_content("Too many requests\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    }

    void serve_health(httplib::Response& response) const {
        // The revision is copied under the catalog mutex and the player count is read atomically,
        // so a worker can build this while the main thread updates either.
        const std::string body =
            "{\"status\":\"ok\",\"revision\":\"" + revision() + "\",\"serverId\":\"" + serverId +
            "\",\"protocol\":" + std::to_string(Net::kProtocolVersion) + ",\"processId\":" + std::to_string(processId) +
            ",\"players\":" + std::to_string(playerCount.load()) + ",\"maxPlayers\":" + std::to_string(maxPlayers) +
            ",\"passworded\":" + (passworded ? "true" : "false") + "}\n";
        response.set_header("Cache-Control", "no-store");
        response.set_content(body, "application/json; charset=utf-8");
    }

    // Refreshed once a second, so a cache may keep it for one.
    void serve_public_info(httplib::Response& response) const {
        // Copied under the lock and sent outside it, so a slow client does not hold up
        // set_public_info.
        std::string document;
        {
            std::lock_guard<std::mutex> lock(publicInfoMutex);
            document = publicInfo;
        }
        // Before the first set_public_info call there is nothing to show. The 503 must not be
        // cached, or clients would go on seeing it after the document exists.
        if (document.empty()) {
            response.status = 503;
            response.set_header("Cache-Control", "no-store");
            return;
        }
        response.set_header("Cache-Control", "public, max-age=1");
        response.set_header("Access-Control-Allow-Origin", "*");  // read-only and public: any page may show it
        response.set_content(document, "application/json; charset=utf-8");
    }

    void serve_catalog(const httplib::Request& request, httplib::Response& response) const {
        std::string currentRevision;
        std::string document;
        {
            // Revision and document are copied in one hold. Taken separately, an update in between
            // could pair the new document with the old tag, and clients would keep the wrong one.
            std::lock_guard<std::mutex> lock(catalogMutex);
            currentRevision = catalog.revision;
            document = catalog.document;
        }
        const std::string etag = as_etag(currentRevision);
        // Compares the whole header with the one tag; a list of tags or "*" does not match and
        // simply gets the full document.
        if (request.get_header_value("If-None-Match") == etag) {
            response.status = 304;
            return;
        }
        response.set_header("ETag", etag);
        // "no-cache" lets a client store the document but makes it ask again before each use, so a
        // new revision is noticed at once while an unchanged one costs a 304.
        response.set_header("Cache-Control", "no-cache");
        response.set_content(document, "application/json; charset=utf-8");
    }

    // The library hands over the decoded path; encoded again it is the url the catalog lists.
    // Nothing of the request ever becomes a path on disk: only a listed entry's disk path is opened.
    std::optional<ResourceCatalogFile> find_listed_file(const std::string& requestPath) const {
        // A request for "my%20file.png" arrives here as "my file.png" and is turned back into the
        // listed form.
        const std::string url = percent_encode_path(requestPath);
        std::lock_guard<std::mutex> lock(catalogMutex);
        const auto found = urlIndex.find(url);
        if (found == urlIndex.end() || found->second >= catalog.files.size()) return std::nullopt;
        // Returns a copy, since update_catalog may replace the list as soon as the lock is
        // released.
        return catalog.files[found->second];
    }

    void serve_resource_file(const httplib::Request& request, httplib::Response& response) {
        const std::optional<ResourceCatalogFile> entry = find_listed_file(request.path);
        // Opened before the If-None-Match check, so a file that no longer is the catalogued one
        // gives 404 even to a client whose tag still matches.
        std::shared_ptr<OpenCatalogFile> file = entry ? open_catalog_file(*entry) : nullptr;
        if (!file) {
            response.status = 404;
            return;
        }
        // Done before the 304 below, so even a conditional request warms the cache. Empty files
        // are left out, because answer_from_memory passes them to a worker anyway.
        if (entry->size > 0 && entry->size <= config.cachedFileBytes) keep_in_memory(*entry, *file);
        const std::string etag = as_etag(entry->sha256);
        if (request.get_header_value("If-None-Match") == etag) {
            response.status = 304;
            return;
        }
        response.set_header("ETag", etag);
        // Clients may keep the file for a year without asking again, so changed content has to
        // reach them under another url.
        response.set_header("Cache-Control", "public, max-age=31536000, immutable");
        const char* type = content_type_for(entry->disk_path);
        // One range of the file, unless If-Range names another version; anything else is whole.
        ByteRange part{0, entry->size};
        const std::optional<std::string>& range = requested_range();
        // A client resuming a download sends the tag of the version it has part of. If that is
        // another version, the range is ignored and the whole file is sent, since joining parts of
        // two versions would spoil it.
        const bool current = !request.has_header("If-Range") || request.get_header_value("If-Range") == etag;
        const RangeAnswer ask = range && current ? byte_range_of(*range, entry->size, part) : RangeAnswer::Whole;
        if (ask == RangeAnswer::Unsatisfiable) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(entry->size));
            return;
        }
        if (ask == RangeAnswer::Part) {
            response.status = 206;
            // The last position is inclusive, hence the minus one: a part starting at 200 with
            // length 100 in a file of 1000 bytes reads "bytes 200-299/1000".
            response.set_header("Content-Range", "bytes " + std::to_string(part.first) + "-" +
                                                     std::to_string(part.first + part.length - 1) + "/" +
                                                     std::to_string(entry->size));
        }
        // Reached by an empty file: its answer is an empty body with the right type and no
        // provider.
        if (part.length == 0) {
            response.set_content("", type);
            return;
        }
        // The front end sends the range from the file itself (sendfile).
        response.set_content_provider(part.length, type,
                                      [file, first = part.first](std::size_t offset, std::size_t length,
                                                                 httplib::DataSink& sink) {
                                          // `offset` counts from the start of the part, so `first`
                                          // is added: with a part at 200, offset 50 reads byte 250
                                          // of the file. The lambda shares ownership of the file,
                                          // which keeps the descriptor open after the handler has
                                          // returned.
                                          return send_file_range(sink, file, file->fd(), first + offset, length);
                                      });
    }

    // Reads a small file once, on a worker, so that its later answers need no worker. A file
    // written to while it is read, or a catalog replaced meanwhile, keeps nothing.
    void keep_in_memory(const ResourceCatalogFile& entry, const OpenCatalogFile& file) {
        {
            // A first look that spares reading a file that is already kept or would not fit. The
            // lock is released for the read, so disk access does not block other requests.
            std::lock_guard<std::mutex> lock(catalogMutex);
            if (fileCache.count(entry.url) != 0 || fileCacheBytes + entry.size > kFileCacheBudgetBytes) return;
        }
        auto cached = std::make_shared<CachedCatalogFile>();
        cached->bytes.resize(entry.size);
        for (std::size_t got = 0; got < entry.size;) {
            // pread leaves the descriptor's own position alone, and a short read is continued from
            // `got`: after 3000 of 5000 bytes the next call asks for 2000 at position 3000.
            const ssize_t read =
                ::pread(file.fd(), cached->bytes.data() + got, entry.size - got, static_cast<off_t>(got));
            if (read < 0 && errno == EINTR) continue;
            // An end of file here means the file became shorter than catalogued. Nothing is kept,
            // and the request itself carries on from the descriptor.
            if (read <= 0) return;
            got += static_cast<std::size_t>(read);
        }
        struct stat info {};
        // Checked again after the read: a write in the meantime changes the size or the
        // modification time, and the bytes could then be a mix.
        if (::fstat(file.fd(), &info) != 0 || !is_catalogued_file(info, entry)) return;
        cached->entry = entry;
        cached->etag = as_etag(entry.sha256);
        cached->type = content_type_for(entry.disk_path);
        std::lock_guard<std::mutex> lock(catalogMutex);
        // Everything is checked anew because the lock was free during the read. Another worker may
        // have kept the same file or used up the budget, and update_catalog may have cleared the
        // cache and listed another file under this url.
        const auto listed = urlIndex.find(entry.url);
        if (listed == urlIndex.end() || listed->second >= catalog.files.size() ||
            !same_catalog_file(catalog.files[listed->second], entry) || fileCache.count(entry.url) != 0 ||
            fileCacheBytes + entry.size > kFileCacheBudgetBytes) {
            return;
        }
        // Files are not pushed out one by one: once the budget is used up, no more are added until
        // update_catalog empties the cache.
        fileCacheBytes += entry.size;
        fileCache.emplace(entry.url, std::move(cached));
    }

    // On the front end's thread: the answer serve_resource_file would give, byte for byte, for a
    // plain request of a file kept in memory that is still the catalogued file. Anything else
    // (a file not kept, changed or gone, a 416, the rate limit reached, a request out of the
    // ordinary) goes to a worker.
    bool answer_from_memory(const HttpExchange& exchange, HttpAnswer& answer, bool& keepOpen) {
        const std::optional<PlainFileRequest> ask = plain_file_request(exchange.request);
        // False means that nothing was answered or counted here, so the worker path can treat the
        // request as new. Each later return of false must keep to this.
        if (!ask) return false;
        std::shared_ptr<const CachedCatalogFile> cached;
        {
            std::lock_guard<std::mutex> lock(catalogMutex);
            const auto found = fileCache.find(std::string(ask->url));
            if (found == fileCache.end()) return false;
            // Shares ownership, so the bytes stay valid below even if update_catalog clears the
            // cache now.
            cached = found->second;
        }
        struct stat info {};
        // lstat describes a symbolic link itself and not its target, so a link fails the
        // regular-file test just as O_NOFOLLOW makes the worker's open fail. Without this check
        // the cache would go on serving a file that was changed or removed on disk.
        if (::lstat(cached->entry.disk_path.c_str(), &info) != 0 || !is_catalogued_file(info, cached->entry)) {
            return false;
        }
        const std::uint64_t size = cached->entry.size;
        ByteRange part{0, size};
        int status = 200;
        // A missing header is an empty optional, which equals no tag, so it falls through to the
        // full or partial answer.
        if (ask->ifNoneMatch == std::string_view(cached->etag)) {
            status = 304;
        } else {
            const bool current = !ask->ifRange || *ask->ifRange == cached->etag;
            const RangeAnswer range = exchange.range && current ? byte_range_of(*exchange.range, size, part)
                                                                : RangeAnswer::Whole;
            // A 416 is left to serve_resource_file, which alone writes its headers.
            if (range == RangeAnswer::Unsatisfiable || part.length == 0) return false;
            if (range == RangeAnswer::Part) status = 206;
        }
        if (status == 304 && ask->head) return false;
        // Counted as the handler's own pre-routing step counts it, once the answer is certain.
        if (!limiter->allow(exchange.peerIp.empty() ? "unknown" : exchange.peerIp, steady_now_ms())) return false;
        // The connection closes when the client asks for it or when the exchange is marked as the
        // last one.
        const bool close = ask->close || exchange.last;
        std::string head = file_answer_head(*cached, status, part, close, ask->head);
        // HEAD and 304 send no body, though for HEAD the head still names the length that GET
        // would have.
        if (status != 304 && !ask->head) head.append(cached->bytes, part.first, part.length);
        answer.append(head.data(), head.size());
        keepOpen = !close;
        figures->record_status(status);
        return true;
    }

    // The head the library writes for serve_resource_file's answer: its status line, then every
    // header in the library's order (by name, ignoring case).
    static std::string file_answer_head(const CachedCatalogFile& file, int status, const ByteRange& part, bool close,
                                        bool headOnly) {
        // Headers is a map sorted by name without regard to case, so the order of the calls below
        // does not matter, while the names and values do.
        httplib::Headers headers;
        headers.emplace("X-Content-Type-Options", "nosniff");
        // Added for HEAD alone, to match what the library writes on the worker path; a client must
        // not see which path answered.
        if (headOnly) headers.emplace("Accept-Ranges", "bytes");
        if (close) {
            headers.emplace("Connection", "close");
        } else {
            // With the constants above this reads "timeout=5, max=8".
            headers.emplace("Keep-Alive", "timeout=" + std::to_string(kKeepAliveSeconds) +
                                              ", max=" + std::to_string(kMaxRequestsPerConnection));
        }
        const char* reason = "Not Modified";
        // serve_resource_file returns its 304 before it sets the tag, caching or type headers, so
        // none of them appear here either. A header added there has to be added here too.
        if (status == 304) {
            headers.emplace("Content-Length", "0");
        } else {
            reason = status == 206 ? "Partial Content" : "OK";
            headers.emplace("ETag", file.etag);
            headers.emplace("Cache-Control", "public, max-age=31536000, immutable");
            headers.emplace("Content-Type", file.type);
            headers.emplace("Content-Length", std::to_string(part.length));
            if (status == 206) {
                headers.emplace("Content-Range", "bytes " + std::to_string(part.first) + "-" +
                                                     std::to_string(part.first + part.length - 1) + "/" +
                                                     std::to_string(file.entry.size));
            }
        }
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
        for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
        head.append("\r\n");
        return head;
    }

    static void handle_error(httplib::Response& response) {
        // Other error statuses keep the body and headers their handler set, such as the text of
        // the 429 or the size in the 416.
        if (response.status != 404) return;
        // Not cached, because a later catalog may list the file that is missing now.
        response.set_header("Cache-Control", "no-store");
        response.set_content("Not found\n", "text/plain; charset=utf-8");
    }

    // Binds to the configured port, or to one the system picks when that is 0.
    bool bind_listener() {
        if (config.port == 0) {
            // Gives the chosen port, or a negative number on failure. The port is kept in
            // boundPort because the configuration still says 0.
            const int chosen = http.bind_to_any_port(config.bind);
            if (chosen <= 0) return false;
            boundPort = static_cast<std::uint16_t>(chosen);
            return true;
        }
        if (!http.bind_to_port(config.bind, config.port)) return false;
        boundPort = config.port;
        return true;
    }

    void run_listen_loop() {
        // Blocks the listen thread until stop is called or the loop fails.
        const bool clean = http.listen_after_bind();
        // Cleared here as well as in stop, so a loop that ends by itself makes bound_port give 0
        // and releases start from its wait.
        listening.store(false);
        if (!clean) {
            std::fprintf(stderr, "[http] listen loop stopped with an error\n");
            std::fflush(stderr);
        }
    }
};

ResourceHttpServer::ResourceHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The listen thread works on Impl, so it has to be joined before impl_ is destroyed; destroying a
// thread that is still joinable would also end the program.
ResourceHttpServer::~ResourceHttpServer() { stop(); }

// Builds the server without opening a port; that is left to start. The order matters, because
// several arguments are read before they are moved from.
std::unique_ptr<ResourceHttpServer> make_resource_http_server(HttpServerConfig config, ResourceCatalogSnapshot catalog,
                                                              std::string serverId, std::uint32_t processId,
                                                              std::uint32_t maxPlayers, bool passworded,
                                                              TtsService* tts) {
    auto impl = std::make_unique<ResourceHttpServer::Impl>();
    impl->mode = ascii_lower(config.mode);
    // "auto" means internal when no public base url is given and external otherwise. A word that
    // is none of the known modes is not internal either, so start treats it as external.
    impl->internal = impl->mode == "internal" || (impl->mode == "auto" && config.publicBaseUrl.empty());
    impl->publicBaseUrl = trim_trailing_slashes(config.publicBaseUrl);
    impl->config = std::move(config);
    // Must come before the catalog is moved on the next line, or the index would be built from a
    // moved-from list.
    impl->urlIndex = url_index_of(catalog.files);
    impl->catalog = std::move(catalog);
    impl->serverId = std::move(serverId);
    impl->processId = processId;
    impl->maxPlayers = maxPlayers;
    impl->passworded = passworded;
    impl->tts = tts;
    impl->limiter =
        std::make_unique<RequestRateLimiter>(impl->config.requestsPerMinutePerIp, impl->config.maxTrackedAddresses);
    // Reads impl->config, so it has to follow the move of the configuration above.
    impl->configure_library();
    return std::make_unique<ResourceHttpServer>(std::move(impl));
}

// Returns true when the chosen mode is in place, which for the disabled and external modes means
// that no socket is opened and bound_port stays 0.
bool ResourceHttpServer::start() {
    Impl& s = *impl_;
    // Tested before the modes, so a speech service makes start fail in the disabled mode as well
    // as in the external one.
    if (s.tts != nullptr && !s.internal) {
        std::fprintf(stderr,
                     "[tts] live audio requires internal HTTP mode (reverse proxy is supported); external static "
                     "catalogs are insufficient\n");
        return false;
    }
    if (s.mode == "disabled" || s.mode == "off") {
        std::printf("[http] disabled catalog=%s\n", s.revision().c_str());
        std::fflush(stdout);
        return true;
    }
    if (!s.internal) {
        if (s.publicBaseUrl.empty()) {
            std::fprintf(stderr, "[http] external mode requires publicBaseUrl\n");
            return false;
        }
        std::printf("[http] external base=%s catalog=%s\n", s.publicBaseUrl.c_str(), s.revision().c_str());
        std::fflush(stdout);
        return true;
    }
    // Routes are in place before the port is bound, so no connection can meet a server without
    // handlers.
    s.install_routes();
    if (!s.bind_listener()) {
        std::fprintf(stderr, "[http] bind failed address=%s port=%u: %s\n", s.config.bind.c_str(),
                     static_cast<unsigned>(s.config.port),
                     bind_failure_reason(s.http.bind_error(), s.config.port).c_str());
        return false;
    }
    // Set before the thread exists, because the loop clears the flag when it ends. Set afterwards,
    // it could overwrite that and leave a dead server marked as listening.
    s.listening.store(true);
    try {
        s.listenThread = std::thread([&s] { s.run_listen_loop(); });
    } catch (...) {
        // If the thread cannot be created, the flag is taken back before the exception goes on to
        // the caller.
        s.listening.store(false);
        throw;
    }
    // A stop before the accept loop has begun would be lost, so wait until it runs.
    while (s.listening.load() && !s.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Both figures come from one hold of the mutex, so the printed line describes a single
    // catalog.
    std::size_t fileCount = 0;
    std::string revision;
    {
        std::lock_guard<std::mutex> lock(s.catalogMutex);
        fileCount = s.catalog.files.size();
        revision = s.catalog.revision;
    }
    std::printf("[http] listening address=%s port=%u catalog=%s files=%zu\n", s.config.bind.c_str(),
                static_cast<unsigned>(s.boundPort), revision.c_str(), fileCount);
    std::fflush(stdout);
    return true;
}

bool ResourceHttpServer::stop() {
    Impl& s = *impl_;
    // Read before stopping, because the loop clears the flag on its way out. The result is false
    // if nothing was started, if the loop had already failed, or on a second call.
    const bool wasListening = s.listening.load();
    // A loop that ended by itself still leaves a joinable thread, so this does not depend on the
    // flag.
    if (s.listenThread.joinable()) {
        s.http.stop();
        s.listenThread.join();
    }
    s.listening.store(false);
    return wasListening;
}

void ResourceHttpServer::update_catalog(ResourceCatalogSnapshot snapshot) {
    // Built before taking the lock; swapped in with the files it points into, in one hold.
    std::unordered_map<std::string, std::size_t> index = url_index_of(snapshot.files);
    // Requests already under way hold their own copy of an entry and finish with it. The cache is
    // emptied in the same hold, since its files belong to the former catalog.
    std::lock_guard<std::mutex> lock(impl_->catalogMutex);
    impl_->catalog = std::move(snapshot);
    impl_->urlIndex = std::move(index);
    impl_->fileCache.clear();
    impl_->fileCacheBytes = 0;
}

void ResourceHttpServer::set_player_count(std::uint32_t count) { impl_->playerCount.store(count); }

void ResourceHttpServer::set_public_info(const PublicServerInfo& info) {
    // The ordered form keeps the fields in the order written here instead of sorting them by name.
    nlohmann::ordered_json document = {
        {"schema", "server-info"},
        {"revision", 1},
        {"name", info.name},
        {"version", info.version},
        {"gameMode", info.gameMode},
        {"players", info.players},
        {"maxPlayers", info.maxPlayers},
        {"passworded", info.passworded},
        {"uptimeSeconds", info.uptimeSeconds},
        {"resources", info.resources},
    };
    // Without that setting the field is absent altogether rather than an empty list.
    if (impl_->config.publicPlayerNames) document["playerNames"] = info.playerNames;
    // Names are shown as they are; invalid UTF-8 is replaced rather than failing the document.
    std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // The text is complete before the lock is taken, so readers wait only for a move.
    std::lock_guard<std::mutex> lock(impl_->publicInfoMutex);
    impl_->publicInfo = std::move(text);
}

// The second figure is the length of the catalog document in bytes, not the number or total size
// of the files.
std::pair<std::string, std::uint64_t> ResourceHttpServer::catalog_summary() const {
    std::lock_guard<std::mutex> lock(impl_->catalogMutex);
    return {impl_->catalog.revision, impl_->catalog.document.size()};
}

std::string ResourceHttpServer::public_base_url() const { return impl_->publicBaseUrl; }

// Gives 0 before start, after stop and in the modes that open no port.
std::uint16_t ResourceHttpServer::bound_port() const { return impl_->listening.load() ? impl_->boundPort : 0; }

}  // namespace QELMP::Server
