#pragma once
// Signing remote console requests as an operator's tool would, a raw HTTP client that can speak
// from any 127.x.y.z source address, and an in-process remote console with a thread standing in
// for the main loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "admission/commands/AdminCommandQueue.h"
#include "admission/console/RconServer.h"
#include "core/config/ServerConfig.h"
#include "core/foundation/Sha256.h"
#include "servercore/ServerTestFiles.h"
#include "support/TempDir.h"

namespace QELMP::Server::Testing {

using Json = nlohmann::json;

inline const std::string kTestKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

inline std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A nonce never used before in this process: 32 hexadecimal characters.
inline std::string fresh_nonce() {
    static std::atomic<std::uint64_t> counter{0};
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(::getpid()),
                  static_cast<unsigned long long>(++counter));
    return text;
}

inline std::string sign(const std::string& key, std::uint64_t timestamp, const std::string& nonce,
                        const std::string& command) {
    return hmac_sha256_hex(key, std::to_string(timestamp) + "\n" + nonce + "\n" + command);
}

// A well-formed request: stamped now plus `offset` seconds, a fresh nonce, signed with `key`.
inline Json signed_request(const std::string& command, std::int64_t offset = 0, const std::string& key = kTestKey,
                           std::string nonce = fresh_nonce()) {
    const std::uint64_t timestamp = unix_now() + static_cast<std::uint64_t>(offset);
    return Json{{"timestamp", timestamp},
                {"nonce", nonce},
                {"command", command},
                {"signature", sign(key, timestamp, nonce, command)}};
}

// Re-signs after a test changed a member, so that only the change is at fault.
inline Json resigned(Json request, const std::string& key = kTestKey) {
    request["signature"] = sign(key, request["timestamp"].get<std::uint64_t>(), request["nonce"].get<std::string>(),
                                request["command"].get<std::string>());
    return request;
}

struct Reply {
    int status = 0;  // 0 when no answer came
    std::string body;
};

// One POST to "/v1/command" from `source` (any 127.x.y.z address), on its own connection.
inline Reply post_from(const std::string& source, std::uint16_t port, const std::string& body) {
    Reply reply;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return reply;
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        const std::string request = "POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        std::string answer;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t headerEnd = answer.find("\r\n\r\n");
        if (answer.rfind("HTTP/1.1 ", 0) == 0 && headerEnd != std::string::npos) {
            reply.status = std::stoi(answer.substr(9, 3));
            reply.body = answer.substr(headerEnd + 4);
        }
    }
    close(fd);
    return reply;
}

inline std::string error_body(const std::string& error) { return "{\"error\":\"" + error + "\",\"ok\":false}\n"; }

// The remote console over a scratch key file, with a thread that serves the queue the way the
// main loop does: "fail ..." fails, "latin1" answers with bytes that are not UTF-8, anything
// else succeeds with "ran " and the line.
class RconHarness {
public:
    // `keyText` is written to the key file first unless empty; a key file path left at its
    // default is placed in a scratch folder.
    explicit RconHarness(RconConfig config = {}, const std::string& keyText = kTestKey + "\n") {
        config.enabled = true;
        if (config.keyFile == RconConfig{}.keyFile) config.keyFile = dir_.file("rcon.key");
        if (!keyText.empty()) TestSupport::write_file(config.keyFile, keyText);
        // Another test may take the free port before the bind: try a few.
        for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
            config.port = TestSupport::free_port(SOCK_STREAM);
            auto server = std::make_unique<RconServer>(config, queue_);
            if (server->start()) server_ = std::move(server);
        }
        config_ = config;
        if (server_) loop_ = std::thread([this] { serve(); });
    }
    ~RconHarness() {
        if (server_) server_->stop();
        done_ = true;
        if (loop_.joinable()) loop_.join();
    }

    bool started() const { return server_ != nullptr; }
    const RconConfig& config() const { return config_; }
    std::uint16_t port() const { return config_.port; }
    RconServer& server() { return *server_; }

    // A bodiless 503 is the per-address connection cap: on a loaded machine the worker that served
    // the previous request may still be closing it. Such a refusal reached nothing, so ask again.
    httplib::Result post(const std::string& body) {
        for (int attempt = 0;; ++attempt) {
            httplib::Client client("127.0.0.1", port());
            client.set_read_timeout(std::chrono::seconds(15));
            httplib::Result result = client.Post("/v1/command", body, "application/json");
            if (!result || result->status != 503 || !result->body.empty() || attempt == 50) return result;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    httplib::Result post(const Json& request) { return post(request.dump()); }
    Reply reply(const std::string& body) {
        const httplib::Result result = post(body);
        return result ? Reply{result->status, result->body} : Reply{};
    }
    Reply reply(const Json& request) { return reply(request.dump()); }

    // While paused the stand-in main loop takes nothing from the queue.
    void pause(bool paused) { paused_ = paused; }
    std::vector<std::pair<std::string, std::string>> executed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return executed_;
    }

private:
    void serve() {
        while (!done_) {
            if (!paused_) {
                for (AdminCommand& command : queue_->take(64)) run(command);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void run(AdminCommand& command) {
        AdminCommandResult result{.ok = true, .output = "ran " + command.line, .missingRight = {}};
        if (command.line.rfind("fail", 0) == 0)
            result = {.ok = false, .output = "Unknown command: " + command.line, .missingRight = {}};
        if (command.line == "latin1") result = {.ok = true, .output = "caf\xE9", .missingRight = {}};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            executed_.emplace_back(command.source, command.line);
        }
        if (command.promise) command.promise->set_value(std::move(result));
    }

    Test::TempDir dir_;
    RconConfig config_;
    std::shared_ptr<AdminCommandQueue> queue_ = std::make_shared<AdminCommandQueue>();
    std::unique_ptr<RconServer> server_;
    std::thread loop_;
    std::atomic<bool> done_{false};
    std::atomic<bool> paused_{false};
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> executed_;
};

}  // namespace QELMP::Server::Testing
