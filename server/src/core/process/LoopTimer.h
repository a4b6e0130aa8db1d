#pragma once
// A main-loop timer on the steady clock. It fires when now >= last + interval and restarts from the
// time it ran, so a late step runs once and never catches up on the intervals it missed.
#include <cstdint>

namespace QELMP::Server {

struct LoopTimer {
    std::uint64_t intervalMs = 0;
    std::uint64_t lastMs = 0;        // 0 means never, unless firstRunImmediate is false
    bool firstRunImmediate = false;  // a "last" of 0 counts as "none yet": due at once

    bool due(std::uint64_t nowMs) const {
        if (firstRunImmediate && lastMs == 0) return true;
        return nowMs >= lastMs + intervalMs;
    }
    void ran_at(std::uint64_t nowMs) { lastMs = nowMs; }
    // How long after it was due a due timer runs at `nowMs` (0 for a first immediate run).
    std::uint64_t lateness_ms(std::uint64_t nowMs) const {
        const std::uint64_t dueAt = lastMs + intervalMs;
        return (firstRunImmediate && lastMs == 0) || nowMs < dueAt ? 0 : nowMs - dueAt;
    }

    // Runs `step` when due and restarts the interval from `nowMs`; returns whether it ran.
    template <typename Step>
    bool run_if_due(std::uint64_t nowMs, Step&& step) {
        if (!due(nowMs)) return false;
        step();
        ran_at(nowMs);
        return true;
    }
};

}  // namespace QELMP::Server
