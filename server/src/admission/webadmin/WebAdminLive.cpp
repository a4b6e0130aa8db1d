/*
 * Samples the server's figures on a timer and feeds the open event streams with figures, log lines
 * and the players list, each stream only with what its rights allow. run() works in a fixed order:
 * sample, hand the logged lines to streams and backlog, then about once a second check the streams
 * and look at the players. log_line() only fills the inbox, and nothing reaches a stream until
 * run() swaps it out. add_stream() queues the present state before the stream joins the list, so a
 * new page need not wait for the next change.
 */
#include "admission/webadmin/WebAdminLive.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "admission/webadmin/WebAdmin.h"
#include "core/foundation/Clock.h"
#include "core/foundation/HttpEventStream.h"

namespace QELMP::Server {

namespace {

using LiveJson = nlohmann::json;

// A comment line now and then keeps proxies from closing a quiet stream and finds dead clients.
constexpr std::uint64_t kLiveHeartbeatMs = 15000;
// The players list goes out when it changes, and this often anyway for the pings.
constexpr std::uint64_t kLivePlayersRefreshChecks = 5;
// Bounds what can pile up between two passes, and is reserved up front so that log_line() does not
// grow the vector while it holds the lock.
constexpr std::size_t kLiveInboxLines = 1000;

// Player names and log lines may hold invalid UTF-8, on which the default handler throws; here the
// bad bytes are replaced.
std::string dump_live(const LiveJson& value) { return value.dump(-1, ' ', false, LiveJson::error_handler_t::replace); }

LiveJson sample_json(const FigureSample& sample, const FigureHistory& history) {
    LiveJson lua = LiveJson::object();
    for (std::size_t i = 0; i < kFigureResourceSlots; ++i) {
        const std::string& name = history.resource_name(i);
        // A slot can pass from one resource to another. A sample taken before the present holder
        // got it is left out, so the earlier holder's time does not show under the new name.
        if (!name.empty() && sample.sequence >= history.resource_since(i)) lua[name] = sample.luaMsPerSecond[i];
    }
    return LiveJson{{"cpu", sample.cpuPercent},         {"lua", std::move(lua)},     {"passUs", sample.passMicros},
                    {"passes", sample.passesPerSecond}, {"players", sample.players}, {"rss", sample.residentBytes},
                    {"seq", sample.sequence},           {"t", sample.unixMs}};
}

LiveJson players_json(const std::vector<WebPlayerRow>& players) {
    LiveJson list = LiveJson::array();
    for (const WebPlayerRow& row : players) {
        list.push_back(LiveJson{{"dimension", row.dimension},
                                {"id", row.id},
                                {"name", row.name},
                                {"ping", row.pingMs},
                                {"playSeconds", row.playSeconds}});
    }
    return list;
}

// One event of the stream: each line of the data its own "data:" line, so no text can end the
// event early or forge another.
std::string event_text(const char* event, const std::string& data) {
    std::string out = "event: ";
    out += event;
    out += "\n";
    std::size_t at = 0;
    while (true) {
        // A break at "\r" or "\n" starts a new data line: "a\nb" goes out as "data: a" and "data:
        // b". Empty data still gives one data line, and the blank line after the loop ends the
        // event.
        const std::size_t end = data.find_first_of("\r\n", at);
        out += "data: ";
        out.append(data, at, end == std::string::npos ? std::string::npos : end - at);
        out += "\n";
        if (end == std::string::npos) break;
        at = end + 1;
    }
    out += "\n";
    return out;
}

}  // namespace

WebAdminLive::WebAdminLive(std::uint32_t sampleIntervalMs) : intervalMs_(std::max<std::uint32_t>(sampleIntervalMs, 1)) {
    taken_.reserve(kLiveInboxLines);
    inbox_.reserve(kLiveInboxLines);
}

WebAdminLive::~WebAdminLive() { end_all(); }

void WebAdminLive::publish(const char* event, const std::string& data, bool WebStreamRights::*right) {
    // Built for the first stream that has the right, then shared by the others. A built event is
    // never empty, so empty means not built yet.
    std::string text;
    for (Stream& s : streams_) {
        if (!(s.rights.*right)) continue;
        if (text.empty()) text = event_text(event, data);
        s.stream->push(text);  // one that falls behind ends, and goes at the next check
    }
}

void WebAdminLive::run(std::uint64_t nowMs, const std::function<std::vector<WebPlayerRow>()>& players,
                       const SessionCheck& check) {
    if (nowMs >= nextSampleMs_) {
        // Zero marks the very first pass, whose sample goes into the history but is not published.
        const bool first = nextSampleMs_ == 0;
        nextSampleMs_ = nowMs + intervalMs_;
        history_.sample_now();
        const FigureSample* latest = history_.latest();
        if (!first && latest != nullptr && !streams_.empty()) {
            publish("figures", dump_live(sample_json(*latest, history_)), &WebStreamRights::figures);
        }
    }
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        // Only the swap happens under the lock, so threads that log do not wait for the JSON and
        // the pushes below.
        taken_.swap(inbox_);
    }
    for (std::string& line : taken_) {
        if (!streams_.empty()) publish("log", dump_live(LiveJson(line)), &WebStreamRights::console);
        // Lines are kept even with no stream open, so that a page opened later has them. The move
        // comes after the publish, which still reads the line.
        if (backlog_.size() >= kWebAdminLogBacklogLines) backlog_.pop_front();
        backlog_.push_back(std::move(line));
    }
    taken_.clear();
    if (streams_.empty() || nowMs < nextCheckMs_) return;
    nextCheckMs_ = nowMs + kWebAdminPlayersCheckMs;
    // check() rewrites the stream's rights in place, so a right given or taken applies from here
    // on without a reconnect. A stream that has closed or whose session no longer holds is
    // dropped.
    std::erase_if(streams_, [&](Stream& s) {
        if (s.stream->open() && check(s.token, s.account, s.rights)) return false;
        s.stream->close();
        return true;
    });
    if (nowMs >= nextHeartbeatMs_) {
        nextHeartbeatMs_ = nowMs + kLiveHeartbeatMs;
        for (Stream& s : streams_) s.stream->push(": keep-alive\n\n");
    }
    const bool anyPlayers =
        std::any_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.rights.players; });
    if (!anyPlayers) return;
    static_assert(kLivePlayersRefreshChecks > 0);
    const std::vector<WebPlayerRow> rows = players();
    bool changed = rows.size() != playerIds_.size();
    // Only ids, names and their order count as a change; a ping or dimension that differs waits
    // for the refresh below.
    for (std::size_t i = 0; !changed && i < rows.size(); ++i) {
        changed = rows[i].id != playerIds_[i] || rows[i].name != playerNames_[i];
    }
    // With a check each 1000 ms, an unchanged list is held back at 12000 ms (12 % 5 is 2) and sent
    // at 15000 ms (15 % 5 is 0).
    const std::uint64_t checks = nowMs / kWebAdminPlayersCheckMs;
    if (!changed && checks % kLivePlayersRefreshChecks != 0) return;
    playerIds_.clear();
    playerNames_.clear();
    for (const WebPlayerRow& row : rows) {
        playerIds_.push_back(row.id);
        playerNames_.push_back(row.name);
    }
    publish("players", dump_live(players_json(rows)), &WebStreamRights::players);
}

std::string WebAdminLive::figures_json() const {
    LiveJson samples = LiveJson::array();
    for (const FigureSample& sample : history_.since(unix_time_ms())) samples.push_back(sample_json(sample, history_));
    return dump_live(LiveJson{{"intervalMs", intervalMs_}, {"samples", std::move(samples)}});
}

bool WebAdminLive::add_stream(std::shared_ptr<HttpEventStream> stream, const std::string& token,
                              const std::string& account, const WebStreamRights& rights,
                              const std::vector<WebPlayerRow>& players) {
    // Closed streams go first, so they count neither against the session's share nor against the
    // cap.
    std::erase_if(streams_, [](const Stream& s) { return !s.stream->open(); });
    const auto own = [&](const Stream& s) { return s.token == token; };
    if (static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), own)) >= kWebAdminStreamsPerSession) {
        // Streams are appended and erasing keeps their order, so the first match is the session's
        // oldest. Making room here, before the cap is tested, lets a session at its share open
        // another page even when all 32 places are taken.
        const auto oldest = std::find_if(streams_.begin(), streams_.end(), own);
        oldest->stream->close();
        streams_.erase(oldest);
    }
    if (streams_.size() >= kWebAdminMaxEventStreams) return false;
    // What the pages show first: the players now and the console's recent lines.
    stream->push(event_text("hello", "{}"));
    if (rights.players) stream->push(event_text("players", dump_live(players_json(players))));
    if (rights.console) {
        // The newest lines that fit a quarter of the stream's queue, oldest first.
        std::vector<std::string> events;
        std::size_t bytes = 0;
        for (auto it = backlog_.rbegin(); it != backlog_.rend(); ++it) {
            std::string text = event_text("log", dump_live(LiveJson(*it)));
            // The budget is 262144 bytes, which leaves most of the queue for live events. Stopping
            // at the first line that does not fit, rather than skipping it, keeps the lines
            // without a gap.
            if (bytes + text.size() > kWebAdminStreamQueueBytes / 4) break;
            bytes += text.size();
            events.push_back(std::move(text));
        }
        for (auto it = events.rbegin(); it != events.rend(); ++it) stream->push(*it);
    }
    streams_.push_back(Stream{std::move(stream), token, account, rights});
    return true;
}

void WebAdminLive::end_session(const std::string& token) {
    std::erase_if(streams_, [&](const Stream& s) {
        if (s.token != token) return false;
        s.stream->close();
        return true;
    });
}

void WebAdminLive::end_all() {
    for (Stream& s : streams_) s.stream->close();
    streams_.clear();
}

void WebAdminLive::log_line(std::string line) {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    // When the inbox is full the new line is dropped and the earlier ones stay.
    if (inbox_.size() < kLiveInboxLines) inbox_.push_back(std::move(line));
}

}  // namespace QELMP::Server
