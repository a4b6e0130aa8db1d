// The database service against the test script's MariaDB: owners and their limits, the
// blocking connect and its deadline, lost links with reconnection and back-off, the keep-alive
// ping, and stop with work still queued. Links are broken for real, by KILL from an admin
// connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "database/StdoutLines.h"
#include "database/TestMariaDb.h"
#include "services/database/DatabaseService.h"

namespace QELMP::Server {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Testing::StdoutLines;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Covers just the two kinds of value the tests read, integers and strings. Any other kind, such as
// NULL, becomes "?" and so fails the comparison it is used in.
std::string text_of(const DatabaseValue& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return "?";
}

// Drives one service as one owner. `start` comes first because `open`, `submit` and `finish` work
// on `service_` and `owner_`. The admin connection is opened outside the service, so it counts
// toward no owner limit and still works after the service has stopped.
class DatabaseServiceTest : public Testing::MariaDbTest {
protected:
    // Null in a test that builds its own service and never calls `start`.
    void TearDown() override {
        if (service_) service_->stop();
    }

    // Without a user, the test server's own account and its password from the environment are
    // used, and the `password` argument is ignored.
    DatabaseConnectionOptions link(bool autoreconnect, const std::string& user = "",
                                   const std::string& password = "") const {
        DatabaseConnectionOptions options;
        options.host = server_.host;
        options.port = static_cast<std::uint16_t>(std::stoi(server_.plain_port));
        options.database = server_.database;
        options.user = user.empty() ? server_.user : user;
        options.password = user.empty() ? std::getenv("QELMP_TEST_MYSQL_PASSWORD") : password;
        options.tls_mode = kTlsModeOff;
        options.autoreconnect = autoreconnect;
        options.connect_timeout_ms = 3000;
        return options;
    }

    // Also registers the owner the helpers act for. An id of 0 means the registration was refused.
    void start(DatabaseServiceConfig config = {}) {
        service_ = std::make_unique<DatabaseService>(config);
        ASSERT_TRUE(service_->start());
        owner_ = service_->register_owner("tests");
        ASSERT_NE(owner_, 0u);
    }

    // Blocks until the link is up or the attempt has failed. A failure is recorded but does not
    // end the test; the default handle returned then makes the later calls fail too.
    DatabaseConnectionHandle open(bool autoreconnect = false) {
        std::string error;
        const auto handle = service_->connect(owner_, link(autoreconnect), error);
        EXPECT_TRUE(handle) << error;
        return handle.value_or(DatabaseConnectionHandle{});
    }

    DatabaseQueryHandle submit(DatabaseConnectionHandle connection, const std::string& sql) {
        std::string error;
        const auto handle = service_->submit_query(owner_, connection, sql, {}, error);
        EXPECT_TRUE(handle) << sql << ": " << error;
        return handle.value_or(DatabaseQueryHandle{});
    }

    // Waits up to 15 seconds for the result, then frees the statement, so a query can be finished
    // only once. The poll answer keeps its result past the free, which is why it can still be
    // copied out.
    DatabaseResult finish(DatabaseQueryHandle query) {
        const DatabaseQueryPoll poll = service_->poll_query(owner_, query, 15000);
        EXPECT_EQ(poll.state, DatabaseQueryPollState::done);
        service_->free_query(owner_, query);
        return poll.result ? *poll.result : DatabaseResult{};
    }

    // Returns only when the statement is done. A test that needs statements waiting in the queue
    // has to use `submit` instead.
    DatabaseResult run(DatabaseConnectionHandle connection, const std::string& sql) {
        return finish(submit(connection, sql));
    }

    // Taking empties the service's list, so completions handed out here are not seen again by a
    // later call.
    std::vector<CompletedDatabaseQuery> take_completed() {
        std::vector<CompletedDatabaseQuery> taken;
        service_->take_completed_queries(owner_, taken);
        return taken;
    }

    // Events of the owner so far, gathered until `count` have arrived or the time is up.
    const std::vector<DatabaseConnectionEvent>& wait_events(std::size_t count, std::chrono::milliseconds timeout) {
        // A timeout of 0 ms still makes one pass, which is how tests collect what is already there
        // without waiting.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // The service hands each event out once, so they are kept in `events_`. `count` is
            // therefore the total since the test began, not the number of new ones.
            for (auto& event : service_->take_connection_events(owner_)) {
                events_.push_back(std::move(event));
                // This is the time the event was taken, not the time it was raised. It can lag by
                // the sleep below, or by whatever the test did before it called.
                event_times_.push_back(Clock::now());
            }
            // May return fewer events than asked for, or more, so callers check the size before
            // they index.
            if (events_.size() >= count || Clock::now() >= deadline) return events_;
            std::this_thread::sleep_for(10ms);
        }
    }

    // Whether the workers removed the connection (its close job ran) within a generous time.
    bool wait_until_removed(DatabaseConnectionHandle connection) {
        const auto deadline = Clock::now() + 10s;
        // A closing connection still has a status; the status becomes empty only when the
        // connection is gone.
        while (service_->connection_status(owner_, connection)) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    void admin(const std::string& sql) {
        // Opened at the first call and kept. Code that uses `admin_` directly has to come after a
        // call to this method.
        if (!admin_) {
            DatabaseError error;
            admin_ =
                open_mysql_connection(link(false, server_.admin_user, std::getenv("QELMP_TEST_MYSQL_ADMIN_PASSWORD")),
                                      error);
            ASSERT_TRUE(admin_) << error.message;
        }
        const DatabaseResult result = admin_->execute(sql, {}, DatabaseServiceConfig{});
        ASSERT_TRUE(result.ok) << sql << ": " << result.error.message;
    }

    // Kills the server side of an idle link and waits until the server has let it go.
    void kill_link(DatabaseConnectionHandle connection) {
        // Asked over the link itself, so the link must be working and no other statement may hold
        // it up.
        const DatabaseResult id = run(connection, "SELECT CONNECTION_ID()");
        ASSERT_TRUE(id.ok && id.rows.size() == 1) << id.error.message;
        const std::string thread = text_of(id.rows[0][0]);
        admin("KILL " + thread);
        const auto deadline = Clock::now() + 10s;
        // KILL can return before the server has dropped the session. Waiting until it has left the
        // process list ensures that the next use of the link finds it dead.
        while (Clock::now() < deadline) {
            const DatabaseResult left =
                admin_->execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + thread, {}, {});
            // A failed count is not taken as an answer; the loop tries again until the deadline.
            if (left.ok && text_of(left.rows[0][0]) == "0") return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the server kept link " << thread;
    }

    std::unique_ptr<DatabaseService> service_;
    std::uint64_t owner_ = 0;
    // Runs in step with `event_times_`: entry i of one belongs to entry i of the other.
    std::vector<DatabaseConnectionEvent> events_;
    std::vector<Clock::time_point> event_times_;
    std::unique_ptr<IDatabaseConnection> admin_;
};

// With support off, start reports success but prints nothing and starts no worker, and registering
// an owner gives 0. The second half shows that a configured worker count of 0 is raised to 1.
TEST_F(DatabaseServiceTest, DisabledSupportRunsNothingAndRefusesConnects) {
    DatabaseServiceConfig config;
    config.enabled = false;
    int thread_inits = 0;
    DatabaseBackendProvider provider = make_mysql_backend_provider();
    // Would succeed if called, so only the counter can tell that a worker thread was started.
    provider.thread_init = [&](std::string&) { return ++thread_inits > 0; };
    DatabaseService off(config, provider);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(off.start());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(thread_inits, 0);
    EXPECT_EQ(off.register_owner("tests"), 0u);
    std::string error;
    EXPECT_FALSE(off.connect(1, link(false), error));
    EXPECT_EQ(error, "database support is disabled");

    DatabaseServiceConfig zero;
    // The captured ready line reports workers=1, next to the default limits of 16 connections and
    // 1024 pending statements.
    zero.workerThreads = 0;
    DatabaseService one(zero);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(one.start());
    one.stop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[database] MySQL service ready workers=1 maxConnectionsPerResource=16 maxPendingPerResource=1024\n"
              "[database] MySQL service stopped\n");
}

// A handle carries an owner id and a connection id, and the caller's id is checked against both
// the handle and the real owner. A handle with the wrong owner id is named as such; one with a
// forged owner id gets the same answer as an id that does not exist, so it does not reveal that
// the connection is there.
TEST_F(DatabaseServiceTest, HandlesOfAnotherOwnerOrUnknownIdsAreRefusedEverywhere) {
    start();
    const DatabaseConnectionHandle mine = open();
    const DatabaseQueryHandle query = submit(mine, "SELECT 1");
    const std::uint64_t other = service_->register_owner("other");
    const DatabaseConnectionHandle forged{other, mine.connection_id};
    const DatabaseConnectionHandle unknown{owner_, mine.connection_id + 1000};

    struct Case {
        const char* name;
        std::uint64_t caller;
        DatabaseConnectionHandle handle;
        const char* close_error;
        const char* submit_error;
    };
    const Case cases[] = {
        {"another owner's handle", other, mine, "database connection belongs to another resource",
         "database connection belongs to another resource"},
        {"a forged owner id", other, forged, "unknown database connection", "database connection is unavailable"},
        {"an unknown id", owner_, unknown, "unknown database connection", "database connection is unavailable"},
    };
    // Close and submit word the same refusal differently, so each case lists both texts; the calls
    // without an error text just return false or empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(service_->submit_query(c.caller, c.handle, "SELECT 1", {}, error));
        EXPECT_EQ(error, c.submit_error);
        EXPECT_FALSE(service_->reconnect(c.caller, c.handle));
        EXPECT_FALSE(service_->connection_status(c.caller, c.handle));
        EXPECT_FALSE(service_->is_connected(c.caller, c.handle));
        EXPECT_FALSE(service_->close(c.caller, c.handle, error));
        EXPECT_EQ(error, c.close_error);
    }
    // Statements follow the same rule, once with the true handle and once with the caller's own id
    // put in. Both are unknown to a foreign caller and cannot be freed by it.
    for (const DatabaseQueryHandle foreign : {query, DatabaseQueryHandle{other, query.query_id}}) {
        EXPECT_EQ(service_->poll_query(other, foreign, 0).state, DatabaseQueryPollState::unknown);
        EXPECT_FALSE(service_->free_query(other, foreign));
    }
    // None of it touched the owner's own link or statement.
    EXPECT_TRUE(service_->is_connected(owner_, mine));
    EXPECT_TRUE(finish(query).ok);
    EXPECT_FALSE(service_->reconnect(owner_, mine));  // connected: nothing to do
}

// Small limits make each edge reachable with a few calls: two links, two pending statements, 64
// bytes. Later steps rely on what earlier ones left in the queue and among the completions, so
// their order matters.
TEST_F(DatabaseServiceTest, LimitsCountClosingLinksAndFreedQueuedStatements) {
    DatabaseServiceConfig config;
    config.maxConnectionsPerResource = 2;
    config.maxPendingQueriesPerResource = 2;
    config.maxQueryBytes = 64;
    start(config);
    const DatabaseConnectionHandle first = open();
    const DatabaseConnectionHandle second = open();
    std::string error;
    EXPECT_FALSE(service_->connect(owner_, link(false), error));
    EXPECT_EQ(error, "database connection limit reached for this resource");

    // Statement length: exactly the limit passes, one byte more does not; empty never does.
    std::string exact = "SELECT '";
    // The opening part has 8 characters, so 64 - 8 - 1 = 55 letters and the closing quote give
    // exactly 64.
    exact += std::string(64 - exact.size() - 1, 'x') + "'";
    ASSERT_EQ(exact.size(), 64u);
    EXPECT_TRUE(run(first, exact).ok);
    // The added blank makes 65 bytes; trailing white space counts.
    EXPECT_FALSE(service_->submit_query(owner_, first, exact + " ", {}, error));
    EXPECT_EQ(error, "database statement exceeds maxQueryBytes");
    EXPECT_FALSE(service_->submit_query(owner_, first, "", {}, error));
    EXPECT_EQ(error, "database statement is empty");

    // A closing link counts until its close job has run behind the statement it waits for.
    const DatabaseQueryHandle slow_on_second = submit(second, "SELECT SLEEP(0.5)");
    EXPECT_TRUE(service_->close(owner_, second, error));
    // Closing a link that is already closing succeeds and changes nothing.
    EXPECT_TRUE(service_->close(owner_, second, error));
    EXPECT_EQ(service_->connection_status(owner_, second)->state, "closing");
    EXPECT_FALSE(service_->is_connected(owner_, second));
    // The open first link and the closing second one make two, so there is no room for a third
    // yet.
    EXPECT_FALSE(service_->connect(owner_, link(false), error));
    EXPECT_EQ(error, "database connection limit reached for this resource");
    // A close does not cancel what was submitted before it.
    EXPECT_TRUE(finish(slow_on_second).ok);

    // A freed statement that is still queued counts toward the pending limit until it ran.
    const DatabaseQueryHandle slow = submit(first, "SELECT SLEEP(0.5)");
    const DatabaseQueryHandle queued = submit(first, "SELECT 2");
    EXPECT_TRUE(service_->free_query(owner_, queued));
    EXPECT_FALSE(service_->free_query(owner_, queued));
    EXPECT_EQ(service_->poll_query(owner_, queued, 0).state, DatabaseQueryPollState::unknown);
    // `slow` and the freed `queued` are still the two pending statements, so a third is refused
    // although the script holds only one of them.
    EXPECT_FALSE(service_->submit_query(owner_, first, "SELECT 3", {}, error));
    EXPECT_EQ(error, "database pending query limit reached for this resource");
    EXPECT_EQ(service_->poll_query(owner_, slow, 15000).state, DatabaseQueryPollState::done);
    // Polling does not use the result up; it stays available until the statement is freed.
    EXPECT_EQ(service_->poll_query(owner_, slow, 0).state, DatabaseQueryPollState::done);  // twice
    EXPECT_TRUE(service_->free_query(owner_, slow));

    // Both limits free up once the workers are through.
    const auto deadline = Clock::now() + 10s;
    std::optional<DatabaseConnectionHandle> third;
    // The close job runs on a worker at a time the test cannot know, so the connect is retried
    // until there is room.
    while (!third && Clock::now() < deadline) {
        third = service_->connect(owner_, link(false), error);
        if (!third) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(third) << error;
    EXPECT_TRUE(run(first, "SELECT 3").ok);

    // Completions are taken oldest first, each with its result; one freed since comes without.
    const DatabaseQueryHandle kept = submit(first, "SELECT 5");
    // Polled but not freed, unlike the statements before it, so its completion still carries a
    // result.
    EXPECT_EQ(service_->poll_query(owner_, kept, 15000).state, DatabaseQueryPollState::done);
    const std::vector<CompletedDatabaseQuery> completed = take_completed();
    ASSERT_GE(completed.size(), 2u);
    // All completions since the start are still in the list, because nothing took them before.
    // Those in front of the last belong to statements freed in the meantime.
    for (std::size_t i = 0; i + 1 < completed.size(); ++i) EXPECT_FALSE(completed[i].result);
    EXPECT_EQ(completed.back().query, kept);
    ASSERT_TRUE(completed.back().result);
    EXPECT_EQ(text_of(completed.back().result->rows.at(0).at(0)), "5");
    EXPECT_TRUE(take_completed().empty());
    EXPECT_TRUE(service_->free_query(owner_, kept));

    // A released owner gets nothing more and reaches nothing.
    service_->release_owner(owner_);
    EXPECT_FALSE(service_->submit_query(owner_, first, "SELECT 4", {}, error));
    EXPECT_EQ(error, "database connection is unavailable");
    EXPECT_FALSE(service_->connect(owner_, link(false), error));
    EXPECT_EQ(error, "database owner resource is unavailable");
    EXPECT_TRUE(service_->take_connection_events(owner_).empty());
    EXPECT_TRUE(take_completed().empty());
}

// The only worker is asleep for 3 seconds, so the connect job cannot begin in time. The caller has
// to get its timeout anyway, and the link the worker opens later must vanish without an event.
TEST_F(DatabaseServiceTest, AConnectStuckBehindTheOnlyWorkerTimesOutAndItsLateLinkIsNeverReported) {
    DatabaseServiceConfig config;
    config.workerThreads = 1;
    start(config);
    const DatabaseConnectionHandle busy = open();
    // The busy link must be up before its sleep is queued, or the sleep never holds the worker.
    ASSERT_EQ(wait_events(1, 10s).size(), 1u);
    const DatabaseQueryHandle sleeping = submit(busy, "SELECT SLEEP(3)");

    DatabaseConnectionOptions quick = link(false);
    quick.connect_timeout_ms = 100;
    std::string error;
    const auto before = Clock::now();
    EXPECT_FALSE(service_->connect(owner_, quick, error));
    const double waited = seconds_between(before, Clock::now());
    EXPECT_EQ(error, "database connection attempt timed out");
    // The wait is longer than the 100 ms asked for: the bounds fit about one extra second on top,
    // so roughly 1.1 seconds.
    EXPECT_GE(waited, 1.05);
    EXPECT_LT(waited, 2.0);

    // The worker connects late, and closes at once what nobody waits for.
    const DatabaseConnectionHandle late{owner_, busy.connection_id + 1};
    // The worker is still asleep at this point, so the link was marked as closing by the timeout
    // itself.
    EXPECT_EQ(service_->connection_status(owner_, late)->state, "closing");
    EXPECT_TRUE(finish(sleeping).ok);
    EXPECT_TRUE(wait_until_removed(late));
    // One pass without waiting: the link is already gone, so any event about it would have been
    // raised by now.
    for (const DatabaseConnectionEvent& event : wait_events(2, 0ms)) {
        EXPECT_NE(event.connection, late) << event.state;
    }
}

// Only the statement that hits the dead link gets the link error. Those queued behind it are not
// sent and get an error of their own, and the link comes back without the script's help.
TEST_F(DatabaseServiceTest, ALostLinkReconnectsAfterASecondAndFailsWhatWasQueuedBehindIt) {
    DatabaseServiceConfig config;
    config.workerThreads = 1;  // so the statements queue up behind the blocker
    start(config);
    const DatabaseConnectionHandle blocker = open();
    const DatabaseConnectionHandle victim = open(true);
    // Takes both "connected" events now, so that index 2 is the first event after the loss.
    ASSERT_EQ(wait_events(2, 1s).size(), 2u);
    kill_link(victim);

    // Holds the only worker for 0.3 seconds, so all three statements for the dead link are queued
    // before the first one runs.
    const DatabaseQueryHandle hold = submit(blocker, "SELECT SLEEP(0.3)");
    // A plain SELECT does not put a transaction at risk, so the loss leads to a reconnect and not
    // to "transaction_lost".
    const DatabaseQueryHandle lost = submit(victim, "  select 1");
    const DatabaseQueryHandle queued[] = {submit(victim, "SELECT 2"), submit(victim, "SELECT 3")};
    EXPECT_TRUE(finish(hold).ok);
    const DatabaseResult failed = finish(lost);
    // MySQL's client codes for a connection lost during a query (2013) and a server that has gone
    // away (2006). Which one comes depends on when the client notices.
    EXPECT_TRUE(failed.error.code == 2013 || failed.error.code == 2006) << failed.error.code;
    for (const DatabaseQueryHandle query : queued) {
        const DatabaseResult result = finish(query);
        EXPECT_EQ(result.error.code, kDatabaseErrorNotExecuted);
        EXPECT_EQ(result.error.message, "connection lost; queued query was not executed");
    }

    const auto& events = wait_events(4, 10s);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].state, "reconnecting");
    EXPECT_EQ(events[2].error.code, failed.error.code);
    EXPECT_EQ(events[3].state, "connected");
    // The first link was generation 1; each new link under the same handle counts one up.
    EXPECT_EQ(events[3].generation, 2u);
    EXPECT_EQ(events[3].error.code, 0u);
    const double delay = seconds_between(event_times_[2], event_times_[3]);
    // The planned delay is one second. The first event is stamped only after the `finish` calls
    // above, so the measured gap can be shorter than the real one, and the lower bound leaves room
    // for that.
    EXPECT_GT(delay, 0.6);
    EXPECT_LT(delay, 2.5);
    EXPECT_TRUE(run(victim, "SELECT 4").ok);
}

// Automatic reconnection is on, but a new link would silently drop the open transaction. The link
// therefore waits in "transaction_lost" until the script asks for a reconnect.
TEST_F(DatabaseServiceTest, ALinkLostInATransactionStaysLostUntilTheScriptReconnects) {
    start();
    const DatabaseConnectionHandle link = open(true);
    ASSERT_TRUE(run(link, "START TRANSACTION").ok);
    kill_link(link);
    EXPECT_FALSE(run(link, "SELECT 1").ok);
    // A copy, not a reference, so it does not grow with later calls and has to be assigned again
    // below.
    auto events = wait_events(2, 5s);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].state, "transaction_lost");

    std::this_thread::sleep_for(1600ms);  // past the first reconnect a lost link would get
    EXPECT_EQ(wait_events(3, 0ms).size(), 2u);
    EXPECT_EQ(service_->connection_status(owner_, link)->state, "transaction_lost");

    ASSERT_TRUE(service_->reconnect(owner_, link));
    EXPECT_FALSE(service_->reconnect(owner_, link));  // already reconnecting
    events = wait_events(4, 5s);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].state, "reconnecting");
    // A reconnect asked for by the script is no failure, so its event carries no error, unlike the
    // one after a lost link.
    EXPECT_EQ(events[2].error.code, 0u);
    EXPECT_EQ(events[3].state, "connected");
    EXPECT_EQ(events[3].generation, 2u);
}

// Each failed attempt doubles the wait and writes a log line, but the script hears of the loss
// once only. Locking the account makes new logins fail while the server itself stays up.
TEST_F(DatabaseServiceTest, FailedReconnectsBackOffAndLogEachButRaiseOneEvent) {
    // The process id keeps runs that share a server from using the same account.
    const std::string user = "qelmp_lock_" + std::to_string(getpid());
    admin("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'lockme'");
    admin("GRANT ALL ON " + server_.database + ".* TO '" + user + "'@'127.0.0.1'");
    // Created before the service starts, so that it sees the service's output from the beginning.
    StdoutLines out;
    start();
    std::string error;
    const auto link = service_->connect(owner_, this->link(true, user, "lockme"), error);
    ASSERT_TRUE(link) << error;
    kill_link(*link);
    // The service has not yet noticed the killed link, so the lock is in place before its first
    // attempt to reconnect.
    admin("ALTER USER '" + user + "'@'127.0.0.1' ACCOUNT LOCK");
    EXPECT_FALSE(run(*link, "SELECT 1").ok);

    const std::string failed = "[database] reconnect failed connection=" + std::to_string(link->connection_id);
    const auto lines = out.wait_for(failed, 2, 10s);
    // Dropped before the checks that follow, because a failing ASSERT would end the test and leave
    // the account on the server.
    admin("DROP USER '" + user + "'@'127.0.0.1'");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text.find("retryDelaySeconds=2"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[1].text.find("retryDelaySeconds=4"), std::string::npos) << lines[1].text;
    // The first line announces a wait of 2 seconds, and the second is written when the attempt
    // after that wait has failed, so the two lie about 2 seconds apart.
    const double spacing = seconds_between(lines[0].at, lines[1].at);
    EXPECT_GT(spacing, 1.9);
    EXPECT_LT(spacing, 2.8);
    const auto& events = wait_events(3, 0ms);
    // Just "connected" and the single "reconnecting", although two attempts have failed by now.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].state, "reconnecting");
    EXPECT_EQ(service_->connection_status(owner_, *link)->state, "reconnecting");
    // The status does show the error, so a script that asks can learn that the link has trouble.
    EXPECT_NE(service_->connection_status(owner_, *link)->error.code, 0u);
}

// No statement is submitted after the kill, so nothing but the ping can find the loss. That makes
// this test slow: the ping comes more than 25 seconds later.
TEST_F(DatabaseServiceTest, AKilledIdleLinkIsFoundByTheKeepAlivePing) {
    start();
    const DatabaseConnectionHandle link = open(true);
    kill_link(link);
    const auto killed = Clock::now();
    // The 40 seconds have to cover the ping as well as the reconnect that follows it.
    const auto& events = wait_events(3, 40s);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].state, "reconnecting");
    EXPECT_TRUE(events[1].error.code == 2013 || events[1].error.code == 2006) << events[1].error.code;
    EXPECT_GT(seconds_between(killed, event_times_[1]), 25.0);
    EXPECT_EQ(events[2].state, "connected");
    EXPECT_EQ(events[2].generation, 2u);
}

// Release works at once on the owner's side: both statements are unknown from then on, whether
// running or queued. The link goes through "closing" like any other and is removed by a worker
// later.
TEST_F(DatabaseServiceTest, ReleasingAnOwnerMidWorkCancelsItsStatementsAndClosesItsLinks) {
    start();
    const DatabaseConnectionHandle link = open();
    const DatabaseQueryHandle running = submit(link, "SELECT SLEEP(0.3)");
    const DatabaseQueryHandle queued = submit(link, "SELECT 1");
    service_->release_owner(owner_);
    for (const DatabaseQueryHandle query : {running, queued}) {
        EXPECT_EQ(service_->poll_query(owner_, query, 100).state, DatabaseQueryPollState::unknown);
        EXPECT_FALSE(service_->free_query(owner_, query));
    }
    EXPECT_EQ(service_->connection_status(owner_, link)->state, "closing");
    EXPECT_TRUE(wait_until_removed(link));
    // Checked after the removal, when the workers are through with the link, so a late completion
    // or event would show here.
    EXPECT_TRUE(take_completed().empty());
    EXPECT_TRUE(service_->take_connection_events(owner_).empty());
}

// Stop lets the queued statements run, within a limit, before it ends the workers. The table then
// proves that they ran, since their results can no longer be asked for.
TEST_F(DatabaseServiceTest, StopRunsQueuedStatementsAndTheServiceStartsAgain) {
    DatabaseServiceConfig config;
    config.workerThreads = 1;
    start(config);
    const std::string table = "stop_runs_" + std::to_string(getpid());
    const DatabaseConnectionHandle link = open();
    ASSERT_TRUE(run(link, "CREATE TABLE " + table + " (n INT)").ok);
    // Keeps the single worker busy, so the three inserts are still queued when stop is called.
    submit(link, "SELECT SLEEP(0.3)");
    for (int n = 1; n <= 3; ++n) submit(link, "INSERT INTO " + table + " VALUES (" + std::to_string(n) + ")");
    testing::internal::CaptureStdout();
    service_->stop();
    // The inserts at least are still queued: the stop says how long it waits for them.
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  " statements still queued; waiting for them at most 10000 ms\n"),
              std::string::npos);

    // Opens the admin connection, which the next line uses directly; this test has not needed it
    // before.
    admin("SELECT 1");
    const DatabaseResult rows = admin_->execute("SELECT COUNT(*) FROM " + server_.database + "." + table, {}, {});
    ASSERT_TRUE(rows.ok) << rows.error.message;
    EXPECT_EQ(text_of(rows.rows[0][0]), "3");
    std::string error;
    EXPECT_FALSE(service_->connect(owner_, this->link(false), error));
    EXPECT_EQ(error, "database service is not running");

    ASSERT_TRUE(service_->start());
    EXPECT_FALSE(service_->connect(owner_, this->link(false), error));  // owners did not survive
    EXPECT_EQ(error, "database owner resource is unavailable");
    const std::uint64_t again = service_->register_owner("tests");
    // Owner ids go on counting over a restart, so an id from before cannot match a new owner. The
    // connection ids below do the same.
    EXPECT_GT(again, owner_);
    // The helpers act for `owner_`, so it has to be the new id before `open` is called.
    owner_ = again;
    const DatabaseConnectionHandle fresh = open();
    EXPECT_GT(fresh.connection_id, link.connection_id);
    EXPECT_TRUE(run(fresh, "DROP TABLE " + table).ok);
}

}  // namespace
}  // namespace QELMP::Server
