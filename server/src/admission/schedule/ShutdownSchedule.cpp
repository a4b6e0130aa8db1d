/*
 * Holds one pending deadline at a time and turns the clock value passed in by the caller into
 * warnings, a stop signal or the time of the next check. The constructor arms the nearest daily
 * time; schedule() overwrites whatever is pending, and cancel() clears it and falls back to a
 * daily time. Repeated run_due calls move next_mark through the warning table and finally set due,
 * while next_due_ms works out from the same fields when such a call has work. Deadlines are in
 * milliseconds and marks in schedule seconds, converted through settings.minute_ms, so the two
 * must not be mixed.
 */
#include "admission/schedule/ShutdownSchedule.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <limits>

namespace QELMP::Server {

namespace {

// The warnings before a deadline, in seconds, farthest first.
constexpr std::uint64_t kWarningMarksSeconds[] = {1800, 900, 600, 300, 240, 180, 120, 60, 30, 10};
constexpr std::uint32_t kSecondsPerDay = 86400;
// A daily time this close ahead is the next day's: a server that its own restart just started
// again does not restart at once.
constexpr std::uint32_t kDailyMinimumAheadSeconds = 60;
constexpr const char* kDailyReason = "daily restart";

std::string plural(std::uint64_t count, const char* unit) {
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

// "5 minutes", "1 minute", "30 seconds", "90 seconds".
std::string spoken_delay(std::uint64_t seconds) {
    // Whole minutes from 60 up are spoken as minutes: 300 gives "5 minutes", while 90 has a
    // remainder and stays "90 seconds".
    if (seconds >= 60 && seconds % 60 == 0) return plural(seconds / 60, "minute");
    return plural(seconds, "second");
}

struct Pending {
    bool restart = true;
    bool daily = false;
    std::string reason;
    // On the clock the caller passes as nowMs, not the local time of day that the daily times use.
    std::uint64_t deadline_ms = 0;
    std::uint32_t target_seconds_of_day = 0;  // a daily restart's time
    std::size_t next_mark = 0;                // the first mark of kWarningMarksSeconds still ahead
};

}  // namespace

struct ShutdownSchedule::Impl {
    ShutdownScheduleSettings settings;
    std::deque<std::string> log;  // the last lines printed

    // Prints one "[schedule] ..." line and keeps it.
    [[gnu::format(printf, 2, 3)]] void print(const char* format, ...) {
        va_list args;
        va_start(args, format);
        va_list again;
        // Formatting takes two passes, one to measure and one to write. The first uses up args, so
        // the second needs its own copy.
        va_copy(again, args);
        const int size = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
        // The size passed is one more than the text because vsnprintf also writes the terminating
        // zero, which lands on the string's own terminator.
        std::vsnprintf(text.data(), text.size() + 1, format, again);
        va_end(again);
        text.insert(0, "[schedule] ");
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        log.push_back(std::move(text));
        if (log.size() > kScheduleLogLines) log.pop_front();
    }
    ShutdownScheduleHooks hooks;
    std::optional<Pending> pending;
    // Set by run_due at the deadline and not cleared afterwards; cancel() then refuses and run_due
    // keeps answering true.
    bool due = false;
    bool dueRestart = false;

    // Integer division rounds down: with minute_ms 60000, 30 s is 30000 ms; with minute_ms 100, 10
    // s is 16 ms.
    std::uint64_t ms_of_seconds(std::uint64_t seconds) const { return seconds * settings.minute_ms / 60; }

    std::uint64_t seconds_left(std::uint64_t nowMs) const {
        if (!pending || pending->deadline_ms <= nowMs) return 0;
        const std::uint64_t leftMs = pending->deadline_ms - nowMs;
        // Rounds up, so 0 is shown only once the deadline has come: 1 ms left of a 60000 ms minute
        // is (60 + 59999) / 60000 = 1 s.
        return (leftMs * 60 + settings.minute_ms - 1) / settings.minute_ms;
    }

    // Skips the marks at or beyond what is left, so only the warnings still ahead are given.
    void skip_passed_marks(std::uint64_t secondsLeft) {
        // The table runs from farthest to nearest, so the loop can stop at the first mark below
        // what is left. With 300 s left it passes 1800 to 300 and stops at 240. Needs a pending
        // entry.
        while (pending->next_mark < std::size(kWarningMarksSeconds) &&
               kWarningMarksSeconds[pending->next_mark] >= secondsLeft) {
            ++pending->next_mark;
        }
    }

    // Needs a pending entry. The figure announced is the one passed in, a mark or the full delay,
    // not the time measured at this moment.
    void warn(std::uint64_t secondsLeft) {
        const char* what = pending->restart ? "restart" : "shutdown";
        std::string line = std::string("[SERVER] Server ") + what + " in " + spoken_delay(secondsLeft);
        if (!pending->reason.empty()) line += ": " + pending->reason;
        print("%s in %llu s%s%s", what, static_cast<unsigned long long>(secondsLeft),
              pending->reason.empty() ? "" : ": ", pending->reason.c_str());
        if (hooks.warn_players) hooks.warn_players(line);
        if (hooks.scheduled) hooks.scheduled(secondsLeft, pending->reason, pending->restart);
    }

    std::uint32_t seconds_until_daily(std::uint32_t minimumAhead) const {
        // Without a clock function the time counts as midnight; the remainder keeps an
        // out-of-range clock value within one day.
        const std::uint32_t now = settings.local_seconds_of_day ? settings.local_seconds_of_day() % kSecondsPerDay : 0;
        std::uint32_t best = 0;
        bool found = false;
        for (const std::uint32_t minute : settings.daily_restart_minutes) {
            // Adding a day before subtracting keeps the unsigned value from wrapping. For 04:00
            // (minute 240) at 23:00 it is (14400 + 86400 - 82800) % 86400 = 18000 s, five hours
            // ahead.
            std::uint32_t ahead = (minute * 60 + kSecondsPerDay - now) % kSecondsPerDay;
            while (ahead < minimumAhead) ahead += kSecondsPerDay;
            if (!found || ahead < best) best = ahead;
            found = true;
        }
        // Stays 0 when there are no daily times; arm_daily returns before calling in that case.
        return best;
    }

    // Arms the next daily restart at least `minimumAhead` seconds from now, when there are daily
    // times; it is announced at its warning marks only.
    void arm_daily(std::uint64_t nowMs, std::uint32_t minimumAhead) {
        if (settings.daily_restart_minutes.empty()) return;
        const std::uint32_t ahead = seconds_until_daily(minimumAhead);
        const std::uint32_t now = settings.local_seconds_of_day ? settings.local_seconds_of_day() : 0;
        pending = Pending{.restart = true,
                          .daily = true,
                          .reason = kDailyReason,
                          .deadline_ms = nowMs + ms_of_seconds(ahead),
                          .target_seconds_of_day = (now + ahead) % kSecondsPerDay};
        // One more than the delay, so a mark equal to it is kept. Nothing is announced here, so a
        // restart armed exactly 60 s ahead still gets its 60 s warning from run_due.
        skip_passed_marks(ahead + 1);
        print("daily restart armed in %u s", ahead);
    }
};

ShutdownSchedule::ShutdownSchedule(ShutdownScheduleSettings settings, ShutdownScheduleHooks hooks, std::uint64_t nowMs)
    : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    // minute_ms is a divisor in seconds_left and cancel, so zero is replaced before anything uses
    // it.
    if (impl_->settings.minute_ms == 0) impl_->settings.minute_ms = 60000;
    impl_->hooks = std::move(hooks);
    // Comes after the settings are stored, since arming reads the daily times, the clock and
    // minute_ms from them.
    impl_->arm_daily(nowMs, kDailyMinimumAheadSeconds);
}

ShutdownSchedule::~ShutdownSchedule() = default;

std::string ShutdownSchedule::schedule(bool restart, std::uint64_t minutes, const std::string& reason,
                                       std::uint64_t nowMs) {
    Impl& s = *impl_;
    s.pending = Pending{.restart = restart, .reason = reason, .deadline_ms = nowMs + minutes * s.settings.minute_ms};
    const std::uint64_t seconds = minutes * 60;
    // Marks are skipped before the warning below, which already announces the full delay;
    // otherwise a 5-minute schedule would announce 300 s twice. With 0 minutes every mark is
    // skipped and the next run_due reaches the deadline.
    s.skip_passed_marks(seconds);
    s.warn(seconds);
    return std::string(restart ? "Restart" : "Shutdown") + " scheduled in " + spoken_delay(seconds) + ".";
}

std::optional<std::string> ShutdownSchedule::cancel(std::uint64_t nowMs) {
    Impl& s = *impl_;
    // Once the deadline has been reported by run_due, cancelling is no longer possible.
    if (!s.pending || s.due) return std::nullopt;
    // A copy, because the reset destroys the entry while its reason, deadline and kind are still
    // needed below.
    const Pending cancelled = *s.pending;
    s.pending.reset();
    const char* what = cancelled.restart ? "restart" : "shutdown";
    s.print("%s cancelled", what);
    if (s.hooks.warn_players) s.hooks.warn_players(std::string("[SERVER] Scheduled server ") + what + " cancelled.");
    if (s.hooks.cancelled) s.hooks.cancelled(cancelled.reason, cancelled.restart);
    // A cancelled daily restart skips that one time; a cancelled manual one gives way to the next
    // daily time.
    const std::uint64_t leftSeconds =
        cancelled.deadline_ms > nowMs ? (cancelled.deadline_ms - nowMs) * 60 / s.settings.minute_ms : 0;
    // The extra 60 s puts the minimum past the cancelled time. With 600 s left the minimum is 660,
    // so that same time, 600 s ahead, moves on by a day to 87000 s and another daily time may come
    // first.
    const auto minimumAhead = static_cast<std::uint32_t>(cancelled.daily ? leftSeconds + kDailyMinimumAheadSeconds
                                                                         : kDailyMinimumAheadSeconds);
    s.arm_daily(nowMs, minimumAhead);
    return std::string("Scheduled ") + what + " cancelled.";
}

std::string ShutdownSchedule::describe(std::uint64_t nowMs) const {
    const Impl& s = *impl_;
    if (!s.pending) return "Nothing is scheduled.";
    std::string text = std::string(s.pending->restart ? "Restart" : "Shutdown") + " in " +
                       std::to_string(s.seconds_left(nowMs)) + " s";
    if (s.pending->daily) {
        char at[16];
        std::snprintf(at, sizeof at, "%02u:%02u", s.pending->target_seconds_of_day / 3600,
                      s.pending->target_seconds_of_day / 60 % 60);
        // The time shown is the target stored when the restart was armed, so it does not shift as
        // the countdown runs.
        text += std::string(" (daily, at ") + at + ")";
    }
    if (!s.pending->reason.empty()) text += ": " + s.pending->reason;
    return text + ".";
}

bool ShutdownSchedule::run_due(std::uint64_t nowMs) {
    Impl& s = *impl_;
    if (s.due) return true;
    if (!s.pending) return false;
    Pending& p = *s.pending;
    // Tested before the marks, so a pass that arrives late reports the deadline and gives no stale
    // warning.
    if (nowMs >= p.deadline_ms) {
        s.due = true;
        s.dueRestart = p.restart;
        s.print("%s now%s%s", p.restart ? "restart" : "shutdown", p.reason.empty() ? "" : ": ", p.reason.c_str());
        return true;
    }
    // One warning a pass at most: a long pass that skipped marks gives only the nearest.
    std::optional<std::uint64_t> mark;
    while (p.next_mark < std::size(kWarningMarksSeconds) &&
           nowMs + s.ms_of_seconds(kWarningMarksSeconds[p.next_mark]) >= p.deadline_ms) {
        // Each mark passed overwrites the one before. If a pass comes with 50 s left and 120 and
        // 60 both outstanding, only 60 is announced, and next_mark then stands at 30.
        mark = kWarningMarksSeconds[p.next_mark++];
    }
    if (mark) s.warn(*mark);
    return false;
}

std::uint64_t ShutdownSchedule::next_due_ms() const {
    const Impl& s = *impl_;
    if (s.due) return 0;
    if (!s.pending) return std::numeric_limits<std::uint64_t>::max();
    const Pending& p = *s.pending;
    if (p.next_mark >= std::size(kWarningMarksSeconds)) return p.deadline_ms;
    // The same conversion as in run_due, so a caller that waits until the returned time finds that
    // mark due. The comparison below avoids unsigned wrap when the deadline is nearer to clock
    // zero than the mark.
    const std::uint64_t before = s.ms_of_seconds(kWarningMarksSeconds[p.next_mark]);
    return p.deadline_ms > before ? p.deadline_ms - before : 0;
}

bool ShutdownSchedule::restart_due() const { return impl_->due && impl_->dueRestart; }

std::vector<std::string> ShutdownSchedule::recent_lines() const { return {impl_->log.begin(), impl_->log.end()}; }

}  // namespace QELMP::Server
