#pragma once
// The web admin's live side: the figure history the dashboard charts (sampled by the main loop
// while the panel is on), and the server-sent events streams that carry new samples, the
// console's log lines and the players list to the open pages. Everything here but the log inbox
// belongs to the main thread; a push to a stream never waits for its client (HttpEventStream).
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/foundation/FigureHistory.h"

namespace QELMP::Server {

class HttpEventStream;
struct WebPlayerRow;

// Open events streams in all and of one session (a page open in a few tabs; beyond, the session's
// oldest ends), the bytes one may have waiting for its client, the log lines kept for a console
// page that opens, and how often the players list is looked at while a stream wants it.
inline constexpr std::size_t kWebAdminMaxEventStreams = 32;
inline constexpr std::size_t kWebAdminStreamsPerSession = 4;
inline constexpr std::size_t kWebAdminStreamQueueBytes = 1048576;  // a list of 5000 players fits
inline constexpr std::size_t kWebAdminLogBacklogLines = 200;
inline constexpr std::uint64_t kWebAdminPlayersCheckMs = 1000;

// What a stream's account may see, looked at again every second.
struct WebStreamRights {
    bool figures = false;  // webadmin.dashboard
    bool players = false;  // command.players
    bool console = false;  // webadmin.console
};

class WebAdminLive {
public:
    // Each second: whether the session behind a stream still holds, and its rights now.
    using SessionCheck =
        std::function<bool(const std::string& token, const std::string& account, WebStreamRights& rights)>;

    explicit WebAdminLive(std::uint32_t sampleIntervalMs);
    ~WebAdminLive();

    // Main thread, once a pass while the panel is on.
    void run(std::uint64_t nowMs, const std::function<std::vector<WebPlayerRow>()>& players, const SessionCheck& check);

    // The dashboard's history of the last hour, as JSON text.
    std::string figures_json() const;

    // Main thread: a new stream for a session (ending its oldest when it holds its share). False
    // at the cap.
    bool add_stream(std::shared_ptr<HttpEventStream> stream, const std::string& token, const std::string& account,
                    const WebStreamRights& rights, const std::vector<WebPlayerRow>& players);
    // Main thread: the session ended (sign-out): its stream ends.
    void end_session(const std::string& token);
    // Main thread: every stream ends (the panel stops).
    void end_all();

    // Any thread: one line the server printed, for the console pages.
    void log_line(std::string line);

    FigureHistory& history() { return history_; }

private:
    struct Stream {
        std::shared_ptr<HttpEventStream> stream;
        std::string token;
        std::string account;
        WebStreamRights rights;
    };
    void publish(const char* event, const std::string& data, bool WebStreamRights::*right);

    const std::uint32_t intervalMs_;
    FigureHistory history_;
    std::uint64_t nextSampleMs_ = 0;
    std::uint64_t nextCheckMs_ = 0;
    std::uint64_t nextHeartbeatMs_ = 0;
    std::vector<Stream> streams_;
    std::vector<std::uint32_t> playerIds_;  // as last sent
    std::vector<std::string> playerNames_;
    std::deque<std::string> backlog_;  // the last log lines, for a console page that opens

    std::mutex inboxMutex_;  // the log lines printed since the last pass
    std::vector<std::string> inbox_;
    std::vector<std::string> taken_;  // main thread: swapped with the inbox, so both keep their room
};

}  // namespace QELMP::Server
