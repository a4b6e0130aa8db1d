/*
 * Compares each sync result with the previous one and with the time of the last printed failure,
 * then returns the lines to print, possibly none. That history is changed by both entry points
 * without a lock, so calls must not overlap.
 */
#include "admission/listing/ListingSyncLog.h"

#include <cstdio>

namespace QELMP::Server {

namespace {

// The refusal text may quote the payload (a parser's "last read" token): one bounded line of
// printable bytes.
constexpr std::size_t kMaxRefusalBytes = 240;

std::string printable_line(const std::string& text) {
    std::string line = text.substr(0, kMaxRefusalBytes);
    // A line feed in the quoted text becomes "?" and cannot start a second log line. Bytes from
    // 0x80 up are kept.
    for (char& c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return line;
}

}  // namespace

bool ListingSyncLog::within_window(const std::optional<Clock::time_point>& last, Clock::time_point now) {
    return last.has_value() && now - *last < kSuppressionWindow;
}

std::vector<ListingLogLine> ListingSyncLog::on_success(bool cacheFailed, Clock::time_point now) {
    std::vector<ListingLogLine> lines;
    if (cacheFailed && !within_window(lastCacheLine_, now)) {
        lines.push_back({true, "[network] official service state could not be cached"});
        lastCacheLine_ = now;
    }
    // The first cycle to succeed says connected; a success directly after a failure says restored,
    // and repeated successes print nothing.
    if (!ranBefore_) lines.push_back({false, "[network] official service connected"});
    else if (!previousSucceeded_) lines.push_back({false, "[network] official service connection restored"});
    silentFailures_ = 0;
    previousSucceeded_ = true;
    ranBefore_ = true;
    return lines;
}

std::vector<ListingLogLine> ListingSyncLog::on_failure(Clock::time_point now, const std::string& refusal) {
    std::vector<ListingLogLine> lines;
    // With a failure every 60 s, the one at 0 s prints, those at 60 to 240 s are counted, and the
    // one at 300 s reports 4 suppressed retries. A failure right after a success prints even
    // inside the window.
    if (within_window(lastFailureLine_, now) && ranBefore_ && !previousSucceeded_) {
        ++silentFailures_;
    } else if (silentFailures_ != 0) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "[network] official service synchronization still failing (%llu retries suppressed)",
                      static_cast<unsigned long long>(silentFailures_));
        lines.push_back({true, text});
    } else {
        lines.push_back({true, "[network] official service synchronization failed"});
    }
    if (!lines.empty()) {
        silentFailures_ = 0;
        lastFailureLine_ = now;
        if (!refusal.empty())
            lines.push_back({true, "[network] global player-ban snapshot refused: " + printable_line(refusal)});
    }
    previousSucceeded_ = false;
    ranBefore_ = true;
    return lines;
}

}  // namespace QELMP::Server
