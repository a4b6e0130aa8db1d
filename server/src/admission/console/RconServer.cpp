#include "admission/console/RconServer.h"

#include "admission/console/RconKeys.h"
#include "admission/permissions/Permissions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/foundation/AtomicFile.h"
#include "core/foundation/BindFailure.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/GuardedHttpServer.h"
#include "core/foundation/HttpServerThread.h"
#include "core/foundation/Sha256.h"

namespace QELMP::Server {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kKeyLength = 64;
constexpr std::size_t kMaxBodyBytes = 16384;
constexpr std::size_t kMaxCommandBytes = 2048;
constexpr std::size_t kMinNonceLength = 16;
constexpr std::size_t kMaxNonceLength = 64;
constexpr std::size_t kSignatureLength = 64;
constexpr std::size_t kMaxRateAddresses = 4096;
constexpr std::uint64_t kRateWindowSeconds = 60;
constexpr std::uint64_t kRateEntryLifetimeSeconds = 120;
constexpr auto kResultWait = std::chrono::seconds(5);

// The HTTP library's own defaults, pinned so that the worker count does not grow with the
// machine. The time-out bounds the reading of a whole request (see GuardedHttpServer); waiting
// connections cost no worker, and the caps bound their memory.
constexpr ServiceHttpLimits kHttpLimits{.workers = 8,
                                        .connectionsPerAddress = 8,
                                        .maxConnections = 1024,
                                        .timeoutSeconds = 5,
                                        .maxBodyBytes = kMaxBodyBytes};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(const std::string& text) { return std::all_of(text.begin(), text.end(), is_hex); }

std::uint64_t unix_now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Owner-only from the first byte, so the key is never readable by others, not even for a moment.
void write_key_file(const std::filesystem::path& path, const std::string& key) {
    AtomicWriteError failure;
    if (!replace_file_contents(path, key + "\n", 0600, failure)) throw std::runtime_error("cannot write the RCON key");
}

// Compact, members in alphabetical order (the plain json object sorts its keys), one line feed.
// Bytes that are not UTF-8 (command output may hold any) are replaced rather than refused.
void write_rcon_response(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                         "application/json; charset=utf-8");
}

void write_rcon_error(httplib::Response& response, int status, const std::string& error) {
    write_rcon_response(response, status, Json{{"error", error}, {"ok", false}});
}

// The members a command request must carry, with their JSON types; the timestamp only as a
// plain non-negative integer (no sign, fraction or exponent).
bool is_command_request(const Json& body) {
    if (!body.is_object()) return false;
    const auto timestamp = body.find("timestamp");
    if (timestamp == body.end() || !timestamp->is_number_unsigned()) return false;
    for (const char* name : {"nonce", "command", "signature"}) {
        const auto member = body.find(name);
        if (member == body.end() || !member->is_string()) return false;
    }
    return true;
}

// The source stays "rcon:<address>" (the output line and the scripts' events show it); the
// principal is the key's name.
AdminCommand rcon_command(std::string source, const std::string& line, const std::string& keyName,
                          const std::string& address) {
    AdminCommand command;
    command.source = std::move(source);
    command.line = line;
    command.principal = "rcon:" + keyName;
    command.detail = "address=" + address;
    return command;
}

struct RateEntry {
    std::uint64_t windowStart = 0;  // 0 = none
    std::uint32_t count = 0;
};

}  // namespace

std::string load_or_create_rcon_key(const std::string& pathText) {
    const std::filesystem::path path(pathText);
    if (std::filesystem::exists(path)) {
        std::string text;
        const BoundedRead read = read_bounded_file(pathText, kKeyFileMaxBytes, text);
        if (read != BoundedRead::Ok)
            throw std::runtime_error("RCON key file " + pathText + " " + bounded_read_problem(read, kKeyFileMaxBytes));
        std::string line = text.substr(0, text.find('\n'));
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.size() != kKeyLength || !all_hex(line)) {
            throw std::runtime_error("RCON key must contain exactly 64 hexadecimal characters");
        }
        return line;
    }
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::string key = new_rcon_key_text();
    write_key_file(path, key);
    return key;
}

struct RconServer::Impl {
    RconConfig config;
    std::shared_ptr<AdminCommandQueue> queue;
    GuardedHttpServer http;
    HttpServerThread thread;
    RconKeyStore keys;  // by name; never printed

    std::mutex mutex;  // guards the two tables, never held while hashing or waiting
    std::unordered_map<std::string, std::uint64_t> nonces;  // nonce -> Unix second after which it may go
    std::unordered_map<std::string, RateEntry> rates;       // remote address -> its window

    void configure_http() {
        http.set_service_limits(kHttpLimits);
        http.set_figures(Metrics::figures().http_server(Metrics::HttpServerName::rcon));
        http.Get("/health", [](const httplib::Request&, httplib::Response& response) {
            write_rcon_response(response, 200, Json{{"service", "riduv-azov"}, {"status", "ok"}});
        });
        http.Post("/v1/command", [this](const httplib::Request& request, httplib::Response& response) {
            handle_command(request, response);
        });
    }

    void handle_command(const httplib::Request& request, httplib::Response& response) {
        const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
        if (!is_command_request(body)) return write_rcon_error(response, 400, "invalid request");
        // Which key signed the request; without the member, the default key.
        std::string keyName(kDefaultRconKeyName);
        if (const auto named = body.find("keyName"); named != body.end()) {
            if (!named->is_string()) return write_rcon_error(response, 400, "invalid request");
            keyName = named->get<std::string>();
        }
        const std::string& command = body["command"].get_ref<const std::string&>();
        if (command.empty() || command.size() > kMaxCommandBytes) {
            return write_rcon_error(response, 400, "invalid command");
        }
        const std::uint64_t timestamp = body["timestamp"].get<std::uint64_t>();
        std::string error;
        if (!verify_rcon_request(request, std::to_string(timestamp), timestamp,
                                 body["nonce"].get_ref<const std::string&>(), command,
                                 body["signature"].get_ref<const std::string&>(), keyName, error)) {
            return write_rcon_error(response, 401, error);
        }
        std::future<AdminCommandResult> result =
            queue->submit(rcon_command("rcon:" + request.remote_addr, command, keyName, request.remote_addr));
        // A command that misses the wait is not withdrawn: it still runs, and its result is dropped.
        if (result.wait_until(std::chrono::steady_clock::now() + kResultWait) != std::future_status::ready) {
            return write_rcon_error(response, 503, "server command timeout");
        }
        const AdminCommandResult outcome = result.get();
        if (!outcome.missingRight.empty()) {
            return write_rcon_response(
                response, 403,
                Json{{"error", "permission denied"}, {"missingRight", outcome.missingRight}, {"ok", false}});
        }
        write_rcon_response(response, outcome.ok ? 200 : 400, Json{{"ok", outcome.ok}, {"output", outcome.output}});
    }

    bool verify_rcon_request(const httplib::Request& request, const std::string& timestampText, std::uint64_t timestamp,
                             const std::string& nonce, const std::string& command, const std::string& signature,
                             const std::string& keyName, std::string& error) {
        const std::uint64_t now = unix_now_seconds();
        const std::uint64_t window = config.timestampWindowSeconds;
        if (timestamp + window < now || timestamp > now + window) {
            error = "request timestamp is outside the allowed window";
            return false;
        }
        if (nonce.size() < kMinNonceLength || nonce.size() > kMaxNonceLength || !all_hex(nonce) ||
            signature.size() != kSignatureLength) {
            error = "invalid nonce or signature";
            return false;
        }
        if (!count_request(request.remote_addr, now, error)) return false;
        if (!all_hex(signature)) {
            error = "invalid nonce or signature";
            return false;
        }
        // An unknown key name fails as a wrong signature does, so names cannot be probed.
        const std::optional<std::string> key = keys.key_of(keyName);
        const std::string expected =
            hmac_sha256_hex(key.value_or(std::string(kKeyLength, '0')), timestampText + "\n" + nonce + "\n" + command);
        if (!key || !constant_time_equals(expected, signature)) {
            error = "authentication failed";
            return false;
        }
        // The nonce is kept for as long as the request itself would pass the window check, so a
        // request stamped ahead of the server's clock cannot be replayed after the nonce is dropped.
        return remember_nonce(nonce, std::max(timestamp, now) + window, now, error);
    }

    // The per-address rate step: refused requests keep counting within their window.
    bool count_request(const std::string& address, std::uint64_t now, std::string& error) {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(rates, [now](const auto& entry) {
            const std::uint64_t start = entry.second.windowStart;
            return start != 0 && start + kRateEntryLifetimeSeconds < now;
        });
        auto found = rates.find(address);
        if (found == rates.end()) {
            if (rates.size() >= kMaxRateAddresses) {
                error = "rate limiter capacity exceeded";
                return false;
            }
            found = rates.emplace(address, RateEntry{}).first;
        }
        RateEntry& entry = found->second;
        if (entry.windowStart == 0 || now - entry.windowStart >= kRateWindowSeconds) {
            entry.windowStart = now;
            entry.count = 1;
        } else {
            ++entry.count;
        }
        if (entry.count > config.requestsPerMinute) {
            error = "rate limit exceeded";
            return false;
        }
        return true;
    }

    bool remember_nonce(const std::string& nonce, std::uint64_t expiry, std::uint64_t now, std::string& error) {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(nonces, [now](const auto& entry) { return entry.second < now; });
        if (!nonces.emplace(nonce, expiry).second) {
            error = "nonce was already used";
            return false;
        }
        return true;
    }
};

RconServer::RconServer(RconConfig config, std::shared_ptr<AdminCommandQueue> queue) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->queue = std::move(queue);
}

RconServer::~RconServer() { stop(); }

bool RconServer::running() const { return impl_->thread.running(); }

RconKeyStore& RconServer::keys() { return impl_->keys; }

bool RconServer::start() {
    Impl& s = *impl_;
    if (!s.config.enabled) {
        std::printf("[rcon] disabled\n");
        std::fflush(stdout);
        return true;
    }
    try {
        s.keys.load(load_or_create_rcon_key(s.config.keyFile), rcon_key_folder(s.config.keyFile));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[rcon] key error: %s\n", error.what());
        return false;
    }
    s.configure_http();
    if (!s.thread.bind_and_start(s.http, "rcon", s.config.bind, s.config.port)) return false;
    std::printf("[rcon] listening address=%s port=%u key=%s\n", s.config.bind.c_str(),
                static_cast<unsigned>(s.config.port), s.config.keyFile.c_str());
    if (s.config.allowRemote) {
        std::printf("[rcon] WARNING remote access enabled; place RCON behind TLS or an SSH tunnel\n");
    }
    std::fflush(stdout);
    return true;
}

void RconServer::stop() { impl_->thread.stop(); }

void delete_rcon_server(std::unique_ptr<RconServer>& server) {
    if (server) server->stop();
    server.reset();
}

}  // namespace QELMP::Server
