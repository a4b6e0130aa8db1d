#pragma once
// The supervisor's notification socket (NOTIFY_SOCKET, as systemd's Type=notify sets it): the
// server says READY once the console is ready, STOPPING when the shutdown begins, and WATCHDOG
// keep-alives from the main loop, so a loop that stops passing is noticed and the process
// restarted. A datagram of plain text on an AF_UNIX socket; no library. Without the variable every
// call does nothing.
#include <cstdint>
#include <memory>

namespace QELMP::Server {

class SupervisorNotify {
public:
    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once.
    SupervisorNotify();
    ~SupervisorNotify();
    SupervisorNotify(const SupervisorNotify&) = delete;
    SupervisorNotify& operator=(const SupervisorNotify&) = delete;

    void ready();
    void stopping();
    // From the main loop each pass: a keep-alive at half the supervisor's watchdog interval.
    void keep_alive_if_due(std::uint64_t nowMs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
