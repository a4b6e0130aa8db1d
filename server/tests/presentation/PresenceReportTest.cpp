// How a client's presence reports change a record, on the state itself with an injected clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/DiscordPresenceState.h"

namespace QELMP::Test {
namespace {

using Server::DiscordPresenceState;

// One client report. The time is used both for the report and for the tick that follows it.
struct Report {
    const char* status;
    std::uint64_t revision;
    std::uint64_t at;
};

struct ReportCase {
    const char* what;
    std::vector<Report> reports;  // after a presence of revision 1 was set at time 0
    const char* status;           // the record's status afterwards
    std::uint64_t next_send_ms;   // a tick follows every report; sends succeed
};

// Sends succeed, so a send at 5000 puts the next one at 20000. Later reports at 5999 or 7000 may
// change the status but do not move that time.
TEST(PresenceReports, StatusAndSendTimeFollowTheReportRules) {
    const std::vector<ReportCase> cases = {
        {"first report, older revision", {{"idle", 0, 5000}}, "connecting", 20000},
        {"first report, same revision", {{"applied", 1, 5000}}, "applied", 20000},
        {"older revision from an active client", {{"applied", 1, 5000}, {"idle", 0, 7000}}, "applied", 20000},
        {"disabled is stored whatever it names", {{"applied", 1, 5000}, {"disabled", 0, 7000}}, "disabled", 20000},
        {"a second report within 1000 ms", {{"applied", 1, 5000}, {"error", 1, 5999}}, "applied", 20000},
        {"another letter case", {{"Idle", 1, 5000}}, "unsupported", 0},
    };
    // A new state for each case, so no interval or revision carries over.
    for (const ReportCase& c : cases) {
        DiscordPresenceState state;
        state.presence_connected_check = [](std::uint32_t player) { return player == 3; };
        state.presence_state_sender = [](std::uint32_t, const std::string&) { return true; };
        // The first presence gets revision 1, which makes a report naming 0 older and one naming 1
        // current.
        state.set_presence(3, "a", "12345678901234567", {{"state", std::string("x")}});
        for (const Report& r : c.reports) {
            state.record_presence_report(3, r.status, r.revision, r.at);
            state.tick(r.at);
        }
        const Server::PlayerPresence* record = state.find(3);
        ASSERT_NE(record, nullptr) << c.what;
        EXPECT_EQ(record->status, c.status) << c.what;
        // In the case with "Idle" the status is not recognised, so the client never becomes
        // active, nothing is sent and the time stays 0.
        EXPECT_EQ(record->next_send_ms, c.next_send_ms) << c.what;
    }
}

// No presence is set here: the report alone creates the record and makes the client due for a
// send.
TEST(PresenceReports, AFailedSendIsRetriedAfterOneSecond) {
    DiscordPresenceState state;
    state.presence_connected_check = [](std::uint32_t) { return true; };
    std::vector<std::uint64_t> sends;
    bool deliver = false;
    std::uint64_t now = 0;
    // Captures by reference, so it notes the time of the running tick and follows the switch of
    // deliver.
    state.presence_state_sender = [&](std::uint32_t, const std::string&) {
        sends.push_back(now);
        return deliver;
    };
    state.record_presence_report(3, "idle", 0, 100);
    for (now = 100; now <= 2200; now += 100) {
        // The send at 100 fails and the next try is due at 1100. The ticks from 200 to 1000 must
        // not try again; the one at 1100 succeeds, and the next send is at 1100 + 15000 = 16100.
        if (now == 1100) deliver = true;
        state.tick(now);
    }
    EXPECT_EQ(sends, (std::vector<std::uint64_t>{100, 1100}));
    EXPECT_EQ(state.find(3)->next_send_ms, 16100u);
}

}  // namespace
}  // namespace QELMP::Test
