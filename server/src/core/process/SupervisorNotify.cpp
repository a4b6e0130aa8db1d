#include "core/process/SupervisorNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace QELMP::Server {

struct SupervisorNotify::Impl {
    int socket = -1;
    sockaddr_un address{};
    socklen_t addressLength = 0;
    std::uint64_t keepAliveEveryMs = 0;  // 0: the supervisor keeps no watchdog
    std::uint64_t lastKeepAliveMs = 0;

    void send(const char* text) const {
        if (socket < 0) return;
        // A supervisor that is gone or busy must not hold the loop: the send never blocks.
        [[maybe_unused]] const ssize_t sent = ::sendto(socket, text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
                                                       reinterpret_cast<const sockaddr*>(&address), addressLength);
    }
};

namespace {

// The watchdog interval in ms when the supervisor asks this process for keep-alives.
std::uint64_t watchdog_interval_ms() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr) return 0;
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && std::strtoll(pid, nullptr, 10) != getpid()) {
        return 0;
    }
    return std::strtoull(usec, nullptr, 10) / 1000;
}

}  // namespace

SupervisorNotify::SupervisorNotify() : impl_(std::make_unique<Impl>()) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0') return;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof impl_->address.sun_path || (path[0] != '/' && path[0] != '@')) return;
    impl_->address.sun_family = AF_UNIX;
    std::memcpy(impl_->address.sun_path, path, length);
    if (path[0] == '@') impl_->address.sun_path[0] = '\0';  // the abstract namespace
    impl_->addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    impl_->socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Half the interval, as the supervisor's documentation advises, so one slow pass is no miss.
    impl_->keepAliveEveryMs = watchdog_interval_ms() / 2;
}

SupervisorNotify::~SupervisorNotify() {
    if (impl_->socket >= 0) ::close(impl_->socket);
}

void SupervisorNotify::ready() { impl_->send("READY=1\nSTATUS=Administration console ready."); }

void SupervisorNotify::stopping() { impl_->send("STOPPING=1"); }

void SupervisorNotify::keep_alive_if_due(std::uint64_t nowMs) {
    Impl& s = *impl_;
    if (s.socket < 0 || s.keepAliveEveryMs == 0) return;
    if (s.lastKeepAliveMs != 0 && nowMs - s.lastKeepAliveMs < s.keepAliveEveryMs) return;
    s.lastKeepAliveMs = nowMs;
    s.send("WATCHDOG=1");
}

}  // namespace QELMP::Server
