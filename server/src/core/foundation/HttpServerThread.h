#pragma once
// A bound GuardedHttpServer served on a thread of its own, as the remote console and the metrics
// endpoint run theirs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "core/foundation/BindFailure.h"
#include "core/foundation/GuardedHttpServer.h"

namespace QELMP::Server {

class HttpServerThread {
public:
    HttpServerThread() = default;
    ~HttpServerThread() { stop(); }
    HttpServerThread(const HttpServerThread&) = delete;
    HttpServerThread& operator=(const HttpServerThread&) = delete;

    // Serves `http` (bound) until stop; returns once the front end runs, since a stop before it
    // had begun would be lost.
    void start(GuardedHttpServer& http) {
        http_ = &http;
        running_.store(true);
        thread_ = std::thread([this] {
            http_->listen_after_bind();
            running_.store(false);
        });
        while (running_.load() && !http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Binds `http` to the address and serves it; false, after "[<tag>] bind failed address=<a>
    // port=<p>: <why>" on standard error, when the bind fails.
    bool bind_and_start(GuardedHttpServer& http, const char* tag, const std::string& address, std::uint16_t port) {
        if (!http.bind_to_port(address, port)) {
            std::fprintf(stderr, "[%s] bind failed address=%s port=%u: %s\n", tag, address.c_str(),
                         static_cast<unsigned>(port), bind_failure_reason(http.bind_error(), port).c_str());
            return false;
        }
        start(http);
        return true;
    }
    // Closes the listening socket and joins the thread. May be called again.
    void stop() {
        if (http_ != nullptr && (http_->is_running() || thread_.joinable())) http_->stop();
        if (thread_.joinable()) thread_.join();
        running_.store(false);
    }
    bool running() const { return running_.load(); }

private:
    GuardedHttpServer* http_ = nullptr;
    std::thread thread_;
    std::atomic<bool> running_{false};
};

}  // namespace QELMP::Server
