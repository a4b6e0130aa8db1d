#include "core/process/ShutdownSignals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "core/foundation/Log.h"
#include "core/foundation/MainLoopWake.h"

namespace QELMP::Server {

namespace {

constexpr int kShutdownSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Lock-free, so the handler may touch them.
std::atomic<int> pendingSignal{0};
std::atomic<bool> signalSeen{false};
std::atomic<int> hangupForwardPid{0};

void write_stderr(const char* text) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
}

// Only async-signal-safe calls: atomics, write, signal, raise.
void on_shutdown_signal(int signal) {
    if (const int forward = hangupForwardPid.load(); signal == SIGHUP && forward > 0) {
        ::kill(forward, SIGHUP);
        return;
    }
    if (signalSeen.exchange(true)) {
        write_stderr("Second shutdown signal: stopping at once\n");
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    pendingSignal.store(signal);
    wake_main_loop();
}

}  // namespace

void install_shutdown_signals() {
    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
    struct sigaction action {};
    action.sa_handler = on_shutdown_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the other threads' blocking calls go on undisturbed
    bool interruptIgnored = false;
    for (const int signal : kShutdownSignals) {
        // SIGINT and SIGHUP ignored at start stay ignored, as "nohup" and a background job of a
        // script expect; SIGTERM always stops in order.
        struct sigaction previous {};
        if (signal != SIGTERM && sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            interruptIgnored = interruptIgnored || signal == SIGINT;
            continue;
        }
        sigaction(signal, &action, nullptr);
    }
    // Ctrl-C then does nothing, which an operator should learn before pressing it.
    if (interruptIgnored) {
        log_to_stdout("[signal] SIGINT was ignored when the server started (a background job?): Ctrl-C will not "
                      "stop it; use \"quit\" or SIGTERM\n");
    }
}

void forward_hangup_to(int pid) {
    hangupForwardPid.store(pid);
    struct sigaction action {};
    action.sa_handler = on_shutdown_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);  // even when ignored at start: it no longer stops anything
}

int take_shutdown_signal() { return pendingSignal.exchange(0); }

const char* shutdown_signal_name(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

}  // namespace QELMP::Server
