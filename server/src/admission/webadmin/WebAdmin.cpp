/*
 * Serves an HTTP panel through which signed-in accounts read server state, follow live events and
 * run admin commands, and keeps those accounts in a JSON file of password hashes. Request handlers
 * hold the session and rate checks, but anything that touches game state or permissions goes to
 * the main thread as a queued job, and the handler waits a bounded time for its answer. The main
 * loop has to call run_main_thread_jobs regularly: it runs those jobs, feeds the live streams and
 * finishes account changes whose hash is ready. Password work goes through a separate service
 * whose results are collected into a table and picked up by request id. One mutex guards accounts,
 * sessions, rate tables and the job queue, a second one the password results, and the two are not
 * held together.
 */
#include "admission/webadmin/WebAdmin.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "admission/commands/AdminCommandAudit.h"
#include "admission/permissions/Permissions.h"
#include "admission/webadmin/WebAdminAssets.h"
#include "admission/webadmin/WebAdminAudit.h"
#include "admission/webadmin/WebAdminLive.h"
#include "admission/webadmin/WebAdminLogTap.h"
#include "admission/webadmin/WebAdminPages.h"
#include "core/foundation/AtomicFile.h"
#include "core/foundation/GuardedHttpServer.h"
#include "core/foundation/HttpServerThread.h"
#include "core/foundation/MainLoopWake.h"
#include "core/foundation/Metrics.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SteadyClock.h"
#include "services/passwords/PasswordService.h"

namespace QELMP::Server {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxBodyBytes = 8192;
// Well below the body limit, because JSON escaping makes a line longer: 2048 bytes that each need
// a two-character escape take 4096, which still fits 8192 with the surrounding object.
constexpr std::size_t kMaxCommandBytes = 2048;
constexpr std::size_t kMaxSessions = 256;
// Applies to each rate table separately, so addresses and account names can hold up to 4096
// entries each.
constexpr std::size_t kMaxRateEntries = 4096;
constexpr auto kRateWindow = std::chrono::seconds(60);
// How long a handler waits for the main loop before it answers 503. The job itself is not
// cancelled by that.
constexpr auto kMainThreadWait = std::chrono::seconds(5);
// Bounds one wait for a hash or a check. The first sign-in with an unknown name can wait twice,
// once for the decoy hash and once for the check against it.
constexpr auto kPasswordWait = std::chrono::seconds(10);
constexpr const char* kCookieName = "qelmp_webadmin";
constexpr const char* kCsrfHeader = "X-CSRF-Token";

constexpr ServiceHttpLimits kHttpLimits{.workers = 8,
                                        .connectionsPerAddress = 16,
                                        .maxConnections = 1024,
                                        .timeoutSeconds = 5,
                                        .maxBodyBytes = kMaxBodyBytes};

// The rights a page asks about to show or hide its controls; the server checks each action again.
constexpr const char* kPageRights[] = {"players", "kick",    "ban",   "resources", "start",    "stop",      "restart",
                                       "console", "banlist", "unban", "perm",      "schedule", "dashboard", "msg"};

// Maps a page name to the right behind it: "console" and "dashboard" belong to the panel and give
// "webadmin.console" and "webadmin.dashboard", while the rest name a server command, so "kick"
// gives "command.kick".
std::string command_right_of(std::string_view page) {
    if (page == "console" || page == "dashboard") return "webadmin." + std::string(page);
    return "command." + std::string(page);
}

// Gives 32 random bytes as 64 hex digits, used for session tokens, CSRF tokens and the decoy's
// password. A failing generator throws, so no token is ever made from unfilled bytes.
std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    return to_lower_hex(bytes, sizeof bytes);
}

// Has to be called for each response that carries content. The policy allows scripts and styles
// from the panel's own origin only, so inline script or style added to a page would not run.
void security_headers(httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
                        "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

// Sends JSON without counting an outcome, which callers do themselves. The replace handler swaps
// invalid UTF-8, as a player name or command output may hold, for a replacement character; the
// default handler would throw from dump instead.
void reply(httplib::Response& response, int status, const Json& body) {
    security_headers(response);
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                         "application/json; charset=utf-8");
}

void count(Metrics::WebRequestOutcome outcome) {
    Metrics::bump(Metrics::figures().admin.webRequests[static_cast<std::size_t>(outcome)]);
}

void count(Metrics::WebLoginOutcome outcome) {
    Metrics::bump(Metrics::figures().admin.webLogins[static_cast<std::size_t>(outcome)]);
}

// Counts and answers in one step, so a caller must not count the same request again. Refusals that
// carry more fields, such as missingRight, use count and reply separately.
void refuse(httplib::Response& response, int status, const char* error, Metrics::WebRequestOutcome outcome) {
    count(outcome);
    reply(response, status, Json{{"error", error}, {"ok", false}});
}

// Walks the Cookie header pair by pair and returns the panel's token, or an empty string without
// one. For "a=1; qelmp_webadmin=abc" the first part is "a=1", the loop then skips the semicolon
// and the space to index 5, and the second part matches and gives "abc".
std::string cookie_token(const httplib::Request& request) {
    const std::string header = request.get_header_value("Cookie");
    // The equals sign belongs to the prefix, so a cookie whose name merely begins with the same
    // text does not match.
    const std::string prefix = std::string(kCookieName) + "=";
    std::size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
        // On the last pair find returns npos, and min turns that into the end of the header.
        const std::size_t end = std::min(header.find(';', at), header.size());
        const std::string_view part(header.data() + at, end - at);
        if (part.starts_with(prefix)) return std::string(part.substr(prefix.size()));
        at = end;
    }
    return {};
}

// A form of another site can post plain text without asking; a JSON request from another origin
// needs the browser's preflight, which the panel never answers.
bool is_json_request(const httplib::Request& request) {
    // Compares the beginning only, so "application/json; charset=utf-8" passes too.
    return request.get_header_value("Content-Type").starts_with("application/json");
}

// Compares in constant time, so the time taken does not tell how many leading characters of a
// guessed token were right.
bool equal_texts(const std::string& a, const std::string& b) {
    return constant_time_equals(a.data(), a.size(), b.data(), b.size());
}

struct Account {
    std::string name;
    std::string hash;  // encoded Argon2id
};

// Refers to its account by name, so each use checks that the account still exists. The expiry is
// set once at sign-in and is not moved by later requests.
struct Session {
    std::string account;
    std::string csrf;
    Clock::time_point expires;
    Clock::time_point created;
};

// One fixed window of attempts. A count of 0 marks an entry the table has just created, whose
// window has not begun yet.
struct RateEntry {
    Clock::time_point windowStart;
    std::uint32_t count = 0;
};

// A hash the console asked for, waiting on the main thread.
struct PendingHash {
    std::uint64_t requestId = 0;
    std::string account;
    // False for an add, true for a reset. When the hash is ready this is compared with whether the
    // account exists at that moment.
    bool reset = false;
};

}  // namespace

// State shared by the HTTP threads and the main thread. Neither mutex is recursive, so a method
// that locks one, such as audit or on_main_thread, must not be called while that one is held.
struct WebAdmin::Impl {
    WebAdminConfig config;
    std::string accountsPath;
    std::shared_ptr<AdminCommandQueue> queue;
    PasswordService passwords;
    // Identifies this user of the password service: every hash, check and collection of results
    // passes it. Set in start before the HTTP server runs.
    std::uint64_t passwordOwner = 0;
    // Filled in start before any handler can run and only read afterwards. Its player and resource
    // callbacks are called on the main thread only.
    WebAdminViews views;
    GuardedHttpServer http;
    HttpServerThread thread;

    std::mutex mutex;  // the accounts, sessions, rate tables and main-thread jobs
    // An Argon2id hash of random bytes, made at the first sign-in for a name no account has: that
    // name's password is checked against it, so its answer takes as long as a wrong password's and
    // cannot tell which names exist.
    std::string decoyHash;
    // By account name. Changed on the main thread after start, under the mutex, because sign-ins
    // read it from HTTP threads.
    std::map<std::string, Account> accounts;
    std::unordered_map<std::string, Session> sessions;  // by cookie token
    std::unordered_map<std::string, RateEntry> addressRates;
    std::unordered_map<std::string, RateEntry> accountRates;
    // Filled by HTTP threads and emptied by run_main_thread_jobs, in the order of arrival.
    std::deque<std::function<void()>> jobs;

    std::mutex resultsMutex;  // the finished password jobs, taken by whoever waits for them
    std::condition_variable resultsReady;
    // By request id. Whichever thread collects finished jobs stores them all here, including those
    // another thread waits for.
    std::unordered_map<std::uint64_t, PasswordResult> results;
    std::vector<PendingHash> pendingHashes;  // main thread only
    std::unique_ptr<WebAdminLive> live;      // the dashboard's figures and the events streams
    // Declared after the live side, whose pointer its callback keeps, so it is destroyed first.
    WebAdminLogTap logTap;                   // the console page's live log

    Impl(WebAdminConfig c, std::string path, SecurityConfig security, std::shared_ptr<AdminCommandQueue> q)
        : config(std::move(c)), accountsPath(std::move(path)), queue(std::move(q)), passwords(std::move(security)) {}

    // ---- accounts file ----------------------------------------------------------------------

    void load_accounts() {
        accounts.clear();
        // No file means no accounts yet, the normal state of a new server, and not an error.
        if (!std::filesystem::exists(accountsPath)) return;
        std::ifstream in(accountsPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // Parsing with exceptions off gives a discarded value for bad JSON. That is not an object,
        // so malformed text and an unreadable file both end in the throw below.
        const Json body = Json::parse(text.str(), nullptr, false);
        if (!body.is_object() || !body.contains("accounts") || !body["accounts"].is_array())
            throw std::runtime_error("not an accounts file");
        for (const Json& entry : body["accounts"]) {
            // One bad entry rejects the whole file, and start then fails. Skipping it would lose
            // that account for good at the next write, since the file is always rewritten from
            // memory.
            if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
                !entry.contains("hash") || !entry["hash"].is_string())
                throw std::runtime_error("an account needs a name and a hash");
            Account account{entry["name"].get<std::string>(), entry["hash"].get<std::string>()};
            if (!is_web_account_name(account.name) || !account.hash.starts_with("$argon2id$"))
                throw std::runtime_error("bad account entry");
            // std::move is only a cast here, so the name is still intact when it is used as the
            // key. If a name occurs twice in the file, the later entry wins.
            accounts[account.name] = std::move(account);
        }
    }

    // Called with the mutex held; the file holds only the hashes, and only the owner reads it.
    bool write_accounts(std::string& error) {
        Json list = Json::array();
        for (const auto& [name, account] : accounts) list.push_back(Json{{"hash", account.hash}, {"name", name}});
        AtomicWriteError failure;
        if (!replace_file_contents(accountsPath, Json{{"accounts", list}}.dump(2) + "\n", 0600, failure)) {
            error = "cannot write " + accountsPath + ": " + failure.code.message();
            return false;
        }
        return true;
    }

    // Needs the mutex held. Event streams of these sessions are not touched here; they fail
    // stream_session_holds at its next check, because their token is gone.
    void end_sessions_of(const std::string& account) {
        std::erase_if(sessions, [&](const auto& entry) { return entry.second.account == account; });
    }

    // ---- password results -------------------------------------------------------------------

    void pump_results() {
        std::lock_guard<std::mutex> lock(resultsMutex);
        bool any = false;
        for (PasswordResult& result : passwords.take_results(passwordOwner)) {
            results[result.requestId] = std::move(result);
            any = true;
        }
        if (any) resultsReady.notify_all();
    }

    // Hands a result out once and does not wait: none means it has not been collected yet, or was
    // taken before.
    std::optional<PasswordResult> take_result(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(resultsMutex);
        const auto found = results.find(id);
        if (found == results.end()) return std::nullopt;
        PasswordResult result = std::move(found->second);
        results.erase(found);
        return result;
    }

    // For HTTP threads, which may block; the main thread uses take_result and tries again on its
    // next pass. Gives none after the full wait.
    std::optional<PasswordResult> wait_result(std::uint64_t id) {
        const auto until = Clock::now() + kPasswordWait;
        while (Clock::now() < until) {
            pump_results();
            if (auto result = take_result(id)) return result;
            std::unique_lock<std::mutex> lock(resultsMutex);
            // The short timeout makes this a poll: the service's results reach the table only when
            // some thread pumps, so a waiter has to wake and pump for itself. An early or spurious
            // wake is harmless, since the loop looks the id up again.
            resultsReady.wait_for(lock, std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    // ---- main-thread jobs -------------------------------------------------------------------

    // Runs `job` on the main thread and waits for it; false when the main loop did not take it.
    template <typename Result>
    std::optional<Result> on_main_thread(std::function<Result()> job) {
        // Shared because std::function must be copyable, which a promise is not. It also keeps the
        // promise alive for a job that runs after its waiter has given up.
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> future = promise->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Because a job can outlive the request that queued it, it must capture its data by
            // value and not refer to the handler's locals or the request.
            jobs.push_back([promise, job = std::move(job)] { promise->set_value(job()); });
        }
        // Without the wake the job would sit in the queue until the loop's next pass came by
        // itself.
        wake_main_loop();
        // Must not be reached on the main thread: it would wait for a job that only it can run,
        // for the whole 5 seconds.
        if (future.wait_for(kMainThreadWait) != std::future_status::ready) return std::nullopt;
        try {
            return future.get();
        } catch (const std::future_error&) {  // dropped by a stop
            return std::nullopt;
        }
    }

    // One audit line, written on the main thread as the commands' are.
    void audit(const std::string& account, const std::string& address, const char* event, const char* outcome) {
        if (views.audit == nullptr) return;
        // The line with its time is made here, so it shows when the event happened and not when
        // the main thread wrote it. Nobody waits for it, so the loop is not woken.
        std::string line = web_admin_audit_line(account, address, event, outcome, std::time(nullptr));
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back([log = views.audit, line = std::move(line)] { log->append(line); });
    }

    // Called on the main thread only. The account "anna" is the principal "web:anna", the same one
    // handle_command gives its commands, so pages and commands follow the same grants. Without a
    // permissions view every right counts as held.
    bool holds(const std::string& account, const std::string& right) const {
        return views.permissions == nullptr || views.permissions->holds("web:" + account, right);
    }

    // ---- sessions and rate limits -----------------------------------------------------------

    // The signed-in session of the request, or none (expired ones go).
    std::optional<Session> session_of(const httplib::Request& request, std::string* tokenOut = nullptr) {
        const std::string token = cookie_token(request);
        if (token.empty()) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = sessions.find(token);
        if (found == sessions.end()) return std::nullopt;
        if (Clock::now() >= found->second.expires || accounts.count(found->second.account) == 0) {
            sessions.erase(found);
            return std::nullopt;
        }
        if (tokenOut != nullptr) *tokenOut = token;
        return found->second;
    }

    // Every attempt counts, within a fixed window per address and per account name.
    bool count_attempt(std::unordered_map<std::string, RateEntry>& table, const std::string& key,
                       Clock::time_point now) {
        // Runs before the size test so that finished windows free their places first. An entry
        // that stays is inside its window, which is why the count needs no other reset.
        std::erase_if(table, [now](const auto& entry) { return now - entry.second.windowStart >= kRateWindow; });
        // With the table full of running windows a new key is refused instead of stored, which
        // bounds the memory. Keys already in it are still counted normally.
        if (table.size() >= kMaxRateEntries && table.count(key) == 0) return false;
        RateEntry& entry = table[key];
        if (entry.count == 0) entry.windowStart = now;
        ++entry.count;
        return entry.count <= config.loginAttemptsPerMinute;
    }

    // Gives the shared decoy, or an empty string when it could not be made; the sign-in is then
    // refused without a check.
    std::string decoy_hash() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!decoyHash.empty()) return decoyHash;
        }
        std::string error;
        // Made without the mutex, because the wait may take seconds and every session look-up
        // needs that lock.
        const auto id = passwords.hash(passwordOwner, random_token(), error);
        const std::optional<PasswordResult> result = id ? wait_result(*id) : std::nullopt;
        if (!result || !result->success) return "";
        std::lock_guard<std::mutex> lock(mutex);
        // Two sign-ins can both find no decoy and each make one. The first to get here sets it,
        // and the second returns that same one.
        if (decoyHash.empty()) decoyHash = result->value;
        return decoyHash;
    }

    // ---- handlers ---------------------------------------------------------------------------

    void handle_login(const httplib::Request& request, httplib::Response& response) {
        if (!is_json_request(request))
            return refuse(response, 415, "JSON requests only", Metrics::WebRequestOutcome::failed);
        Json body = Json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("password") ||
            !body["password"].is_string()) {
            return refuse(response, 400, "invalid request", Metrics::WebRequestOutcome::failed);
        }
        const std::string name = body["name"].get<std::string>();
        std::string password = body["password"].get<std::string>();
        // Clears the parsed body's copy once the local one is taken. The local copy is wiped on
        // the refusal below or moved into the password service.
        wipe_password_text(body["password"].get_ref<std::string&>());
        std::string hash;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto now = Clock::now();
            // Both counters are raised before either result is looked at, so an attempt over the
            // address limit still counts against the account name.
            const bool addressOk = count_attempt(addressRates, request.remote_addr, now);
            // The cut bounds the size of a stored key. Account names are at most 32 characters, so
            // two real accounts cannot share an entry.
            const bool accountOk = count_attempt(accountRates, name.substr(0, 64), now);
            if (!addressOk || !accountOk) {
                wipe_password_text(password);
                count(Metrics::WebLoginOutcome::limited);
                std::printf("[webadmin] sign-in limited address=%s\n", request.remote_addr.c_str());
                std::fflush(stdout);
                response.set_header("Retry-After", "60");
                return reply(response, 429, Json{{"error", "too many sign-in attempts"}, {"ok", false}});
            }
            if (const auto found = accounts.find(name); found != accounts.end()) hash = found->second.hash;
        }
        // Taken before the decoy replaces the empty hash, because afterwards the two cases look
        // alike.
        const bool known = !hash.empty();
        if (!known) hash = decoy_hash();
        bool match = false;
        if (!hash.empty() && password.size() <= kWebAdminMaxPasswordBytes) {
            std::string error;
            const auto id = passwords.verify(passwordOwner, std::move(password), std::move(hash), error);
            if (id) {
                const std::optional<PasswordResult> result = wait_result(*id);
                // Known is part of the condition so that a match against the decoy cannot sign
                // anyone in. A failed or late check counts as no match.
                match = known && result && result->success && result->match;
            }
        }
        // Still holds the text when no check was started, for instance for a password over the
        // size limit.
        wipe_password_text(password);
        if (!match) {
            count(Metrics::WebLoginOutcome::refused);
            std::printf("[webadmin] sign-in refused address=%s\n", request.remote_addr.c_str());
            std::fflush(stdout);
            audit(name, request.remote_addr, "sign-in", "refused");
            return reply(response, 401, Json{{"error", "wrong name or password"}, {"ok", false}});
        }
        // The CSRF token is made separately from the cookie token: the page gets it in the reply
        // body and sends it back in a header.
        Session session{name, random_token(), Clock::now() + std::chrono::minutes(config.sessionMinutes), Clock::now()};
        const std::string token = random_token();
        {
            std::lock_guard<std::mutex> lock(mutex);
            // At 256 sessions the one created first makes room for the new one. All sessions last
            // equally long, so it is also the one that would expire first.
            if (sessions.size() >= kMaxSessions) {
                const auto oldest =
                    std::min_element(sessions.begin(), sessions.end(),
                                     [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
                sessions.erase(oldest);
            }
            sessions[token] = session;
        }
        count(Metrics::WebLoginOutcome::ok);
        std::printf("[webadmin] sign-in account=%s address=%s\n", name.c_str(), request.remote_addr.c_str());
        std::fflush(stdout);
        audit(name, request.remote_addr, "sign-in", "ok");
        // HttpOnly keeps the token from page scripts and SameSite=Strict from requests started by
        // other sites. Max-Age is in seconds, so 30 session minutes give 1800.
        response.set_header("Set-Cookie", std::string(kCookieName) + "=" + token +
                                              "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                              std::to_string(config.sessionMinutes * 60));
        reply(response, 200, Json{{"csrf", session.csrf}, {"name", name}, {"ok", true}});
    }

    // The session of a request that changes state: signed in and carrying the session's token.
    std::optional<Session> acting_session(const httplib::Request& request, httplib::Response& response,
                                          std::string* token = nullptr) {
        std::optional<Session> session = session_of(request, token);
        if (!session) {
            refuse(response, 401, "not signed in", Metrics::WebRequestOutcome::unauthenticated);
            return std::nullopt;
        }
        if (!is_json_request(request)) {
            refuse(response, 415, "JSON requests only", Metrics::WebRequestOutcome::failed);
            return std::nullopt;
        }
        const std::string csrf = request.get_header_value(kCsrfHeader);
        if (csrf.empty() || !equal_texts(csrf, session->csrf)) {
            refuse(response, 403, "missing or wrong CSRF token", Metrics::WebRequestOutcome::csrf);
            return std::nullopt;
        }
        return session;
    }

    void handle_logout(const httplib::Request& request, httplib::Response& response) {
        std::string token;
        const std::optional<Session> session = acting_session(request, response, &token);
        if (!session) return;
        // Before the locked block, since audit takes the same mutex.
        audit(session->account, request.remote_addr, "sign-out", "ok");
        {
            std::lock_guard<std::mutex> lock(mutex);
            sessions.erase(token);
            // Its events streams end with it.
            jobs.push_back([this, token] { live->end_session(token); });
        }
        wake_main_loop();
        count(Metrics::WebRequestOutcome::ok);
        // Max-Age=0 makes the browser delete the cookie; name and path must match those of the
        // sign-in for that.
        response.set_header("Set-Cookie", std::string(kCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        reply(response, 200, Json{{"ok", true}});
    }

    // Lets a reloaded page pick up again: it gets the CSRF token it lost, the account name and a
    // map such as {"kick": true, "ban": false} from which it shows its controls.
    void handle_session(const httplib::Request& request, httplib::Response& response) {
        const std::optional<Session> session = session_of(request);
        if (!session) return refuse(response, 401, "not signed in", Metrics::WebRequestOutcome::unauthenticated);
        const std::string account = session->account;
        const auto rights = on_main_thread<Json>([this, account] {
            Json out = Json::object();
            for (const char* page : kPageRights) out[page] = holds(account, command_right_of(page));
            return out;
        });
        if (!rights) return refuse(response, 503, "server busy", Metrics::WebRequestOutcome::failed);
        count(Metrics::WebRequestOutcome::ok);
        reply(response, 200, Json{{"csrf", session->csrf}, {"name", account}, {"ok", true}, {"rights", *rights}});
    }

    // A page's read: the right it needs, checked on the main thread with the read itself.
    void handle_view(const httplib::Request& request, httplib::Response& response, const char* right,
                     std::function<Json()> read) {
        const std::optional<Session> session = session_of(request);
        if (!session) return refuse(response, 401, "not signed in", Metrics::WebRequestOutcome::unauthenticated);
        const std::string account = session->account;
        // Two layers of optional keep two failures apart: an empty outer one means the main loop
        // gave no answer in time (503), an empty inner one that the right is missing (403).
        const auto result = on_main_thread<std::optional<Json>>([this, account, right, read]() -> std::optional<Json> {
            if (!holds(account, right)) return std::nullopt;
            return read();
        });
        if (!result) return refuse(response, 503, "server busy", Metrics::WebRequestOutcome::failed);
        if (!*result) {
            count(Metrics::WebRequestOutcome::forbidden);
            return reply(response, 403, Json{{"error", "permission denied"}, {"missingRight", right}, {"ok", false}});
        }
        count(Metrics::WebRequestOutcome::ok);
        reply(response, 200, Json{{"items", **result}, {"ok", true}});
    }

    // Goes through the admin command queue instead of on_main_thread. The right of the command
    // itself comes back as missingRight in the result, so only the console page's extra right is
    // asked about here.
    void handle_command(const httplib::Request& request, httplib::Response& response) {
        const std::optional<Session> session = acting_session(request, response);
        if (!session) return;
        const Json body = Json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("line") || !body["line"].is_string())
            return refuse(response, 400, "invalid request", Metrics::WebRequestOutcome::failed);
        const std::string line = body["line"].get<std::string>();
        if (line.empty() || line.size() > kMaxCommandBytes)
            return refuse(response, 400, "invalid command", Metrics::WebRequestOutcome::failed);
        // The console page runs any command line; it needs its own right besides the command's.
        const bool fromConsole = body.contains("console") && body["console"].is_boolean() &&
                                 body["console"].get<bool>();
        if (fromConsole) {
            const std::string account = session->account;
            const auto allowed =
                on_main_thread<bool>([this, account] { return holds(account, command_right_of("console")); });
            if (!allowed) return refuse(response, 503, "server busy", Metrics::WebRequestOutcome::failed);
            if (!*allowed) {
                audit(account, request.remote_addr, "console", "denied right=webadmin.console");
                count(Metrics::WebRequestOutcome::forbidden);
                return reply(response, 403,
                             Json{{"error", "permission denied"}, {"missingRight", "webadmin.console"}, {"ok", false}});
            }
        }
        AdminCommand command;
        command.source = "web:" + session->account;
        command.line = line;
        command.principal = "web:" + session->account;
        command.detail = "address=" + request.remote_addr;
        std::future<AdminCommandResult> result = queue->submit(std::move(command));
        // A timeout tells only that no result came within 5 seconds, not that the command did not
        // run.
        if (result.wait_for(kMainThreadWait) != std::future_status::ready)
            return refuse(response, 503, "server command timeout", Metrics::WebRequestOutcome::failed);
        const AdminCommandResult outcome = result.get();
        if (!outcome.missingRight.empty()) {
            count(Metrics::WebRequestOutcome::forbidden);
            return reply(response, 403,
                         Json{{"error", "permission denied"}, {"missingRight", outcome.missingRight}, {"ok", false}});
        }
        count(outcome.ok ? Metrics::WebRequestOutcome::ok : Metrics::WebRequestOutcome::failed);
        // A command that ran and failed still answers 200, with ok false and its output, so the
        // page can show the text.
        reply(response, 200, Json{{"ok", outcome.ok}, {"output", outcome.output}});
    }

    WebStreamRights stream_rights(const std::string& account) const {
        return WebStreamRights{.figures = holds(account, command_right_of("dashboard")),
                               .players = holds(account, "command.players"),
                               .console = holds(account, command_right_of("console"))};
    }

    // Main thread, for the live side each second: the stream's session holds yet, and its rights.
    bool stream_session_holds(const std::string& token, const std::string& account, WebStreamRights& rights) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = sessions.find(token);
            if (found == sessions.end() || Clock::now() >= found->second.expires || accounts.count(account) == 0)
                return false;
        }
        // Read anew at each check, so a grant or withdrawal reaches a stream that is already open.
        // Done after the lock is released, as the permissions are not guarded by it.
        rights = stream_rights(account);
        return true;
    }

    // The page's live updates: a server-sent events stream of the session.
    void handle_events(const httplib::Request& request, httplib::Response& response) {
        std::string token;
        const std::optional<Session> session = session_of(request, &token);
        if (!session) return refuse(response, 401, "not signed in", Metrics::WebRequestOutcome::unauthenticated);
        auto stream = std::make_shared<HttpEventStream>(kWebAdminStreamQueueBytes);
        const std::string account = session->account;
        // Registers the stream before the response starts, so a refusal can still be sent as a
        // normal 503. The token goes along so that a sign-out can find the session's streams.
        const auto added = on_main_thread<bool>([this, stream, token, account] {
            return live->add_stream(stream, token, account, stream_rights(account), views.players());
        });
        if (!added || !*added)
            return refuse(response, 503, "too many live streams", Metrics::WebRequestOutcome::failed);
        count(Metrics::WebRequestOutcome::ok);
        security_headers(response);
        response.status = 200;
        // The provider shares ownership of the stream with the live side, so it stays valid
        // whichever lets go first.
        response.set_content_provider("text/event-stream", [stream](std::size_t, httplib::DataSink& sink) {
            open_event_stream(stream);
            sink.done();
            return true;
        });
    }

    // Has to run after start has stored the views and before the server is bound, since the page
    // reads are registered from those views.
    void configure_http() {
        http.set_service_limits(kHttpLimits);
        http.set_figures(Metrics::figures().http_server(Metrics::HttpServerName::webadmin));
        http.Get("/health", [](const httplib::Request&, httplib::Response& response) {
            reply(response, 200, Json{{"status", "ok"}});
        });
        for (const WebAdminAsset& asset : web_admin_assets()) {
            // The asset "index.html" is served as "/"; one named "app.js" would be served as
            // "/app.js".
            const std::string path = asset.path == "index.html" ? "/" : "/" + std::string(asset.path);
            http.Get(path, [asset](const httplib::Request&, httplib::Response& response) {
                security_headers(response);
                response.set_content(std::string(asset.content), std::string(asset.contentType));
            });
        }
        http.Post("/api/login", [this](const httplib::Request& q, httplib::Response& r) { handle_login(q, r); });
        http.Post("/api/logout", [this](const httplib::Request& q, httplib::Response& r) { handle_logout(q, r); });
        http.Get("/api/session", [this](const httplib::Request& q, httplib::Response& r) { handle_session(q, r); });
        http.Post("/api/command", [this](const httplib::Request& q, httplib::Response& r) { handle_command(q, r); });
        http.Get("/api/players", [this](const httplib::Request& q, httplib::Response& r) {
            handle_view(q, r, "command.players", [this] {
                Json list = Json::array();
                for (const WebPlayerRow& row : views.players()) {
                    list.push_back(Json{{"dimension", row.dimension},
                                        {"id", row.id},
                                        {"name", row.name},
                                        {"ping", row.pingMs},
                                        {"playSeconds", row.playSeconds}});
                }
                return list;
            });
        });
        http.Get("/api/figures", [this](const httplib::Request& q, httplib::Response& r) {
            // The figures arrive as JSON text. Parsing them again nests them in the reply as an
            // object, where the text alone would become one quoted string.
            handle_view(q, r, "webadmin.dashboard", [this] { return Json::parse(live->figures_json()); });
        });
        http.Get("/api/events", [this](const httplib::Request& q, httplib::Response& r) { handle_events(q, r); });
        add_web_admin_page_reads(views, [this](const char* path, const char* right, WebAdminRead read) {
            http.Get(path, [this, right, read](const httplib::Request& q, httplib::Response& r) {
                // The search text is copied out of the request here, since the job may run after
                // the request has ended.
                handle_view(q, r, right, [read, search = q.get_param_value("q")] { return read(search); });
            });
        });
        http.Get("/api/resources", [this](const httplib::Request& q, httplib::Response& r) {
            handle_view(q, r, "command.resources", [this] {
                Json list = Json::array();
                for (const WebResourceRow& row : views.resources()) {
                    list.push_back(Json{
                        {"errors", row.errors}, {"name", row.name}, {"state", row.running ? "running" : "stopped"}});
                }
                return list;
            });
        });
    }
};

// Stores the settings only. Files, threads and the port are first touched in start.
WebAdmin::WebAdmin(WebAdminConfig config, std::string accountsPath, SecurityConfig security,
                   std::shared_ptr<AdminCommandQueue> queue)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(accountsPath), std::move(security), std::move(queue))) {
}

WebAdmin::~WebAdmin() { stop(); }

// False means the panel could not be started. A panel that is switched off returns true, as that
// is a valid setting and not a failure.
bool WebAdmin::start(WebAdminViews views) {
    impl_->views = std::move(views);
    if (!impl_->config.enabled) return true;
    // Created before the server is bound, because a handler may use it from the first request on.
    impl_->live = std::make_unique<WebAdminLive>(impl_->views.figureSampleMs);
    try {
        impl_->load_accounts();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[webadmin] cannot read %s: %s\n", impl_->accountsPath.c_str(), error.what());
        return false;
    }
    // The service must run and the owner be registered before the port opens, or an early sign-in
    // would ask for a check without a valid owner.
    if (!impl_->passwords.start()) return false;
    impl_->passwordOwner = impl_->passwords.register_owner("webadmin");
    impl_->configure_http();
    if (!impl_->thread.bind_and_start(impl_->http, "webadmin", impl_->config.bind, impl_->config.port)) return false;
    WebAdminLive* live = impl_->live.get();
    // A failure here costs only the console page's live log; the panel starts all the same.
    if (!impl_->logTap.start([live](std::string line) { live->log_line(std::move(line)); }))
        std::fprintf(stderr, "[webadmin] the console page gets no live log: no pipe for standard output\n");
    std::printf("[webadmin] listening on %s:%u accounts=%zu\n", impl_->config.bind.c_str(),
                static_cast<unsigned>(impl_->config.port), impl_->accounts.size());
    if (impl_->accounts.empty())
        std::printf("[webadmin] no account yet: make the first with \"webadmin add <name> <password>\"\n");
    std::fflush(stdout);
    return true;
}

// Also called by the destructor, so it can run a second time, or without a start having gone
// through; the live side is null then.
void WebAdmin::stop() {
    impl_->thread.stop();
    impl_->passwords.stop();
    impl_->logTap.stop();
    if (impl_->live) impl_->live->end_all();
    // Jobs nobody will run: their waiters time out.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->jobs.clear();
}

// The main loop's share of the work: queued jobs first, then the event streams, then account
// changes whose hash is ready. It does not wait for a hash; an unfinished one stays pending for a
// later call.
void WebAdmin::run_main_thread_jobs() {
    if (!impl_->config.enabled) return;
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Takes the whole queue at once and runs it without the lock, so HTTP threads can go on
        // queueing. A job added meanwhile runs at the next call.
        jobs.swap(impl_->jobs);
    }
    for (auto& job : jobs) job();
    if (impl_->live) {
        impl_->live->run(steady_now_ms(), impl_->views.players,
                         [this](const std::string& token, const std::string& account, WebStreamRights& rights) {
                             // Locks the mutex itself, which is one more reason why it must not be
                             // held during the run.
                             return impl_->stream_session_holds(token, account, rights);
                         });
    }
    if (impl_->pendingHashes.empty()) return;
    impl_->pump_results();
    std::erase_if(impl_->pendingHashes, [this](const PendingHash& pending) {
        const std::optional<PasswordResult> result = impl_->take_result(pending.requestId);
        // False keeps the entry in the list, to be looked at again in a later pass.
        if (!result) return false;
        std::string error = result->error;
        if (result->success) {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            const bool exists = impl_->accounts.count(pending.account) != 0;
            // The check made at the command is repeated, as accounts may have changed while the
            // hash was computed. Two "add anna" lines in quick succession both pass the first
            // check; the first to finish creates the account, and the second has reset false and
            // exists true and is reported as existing.
            if (pending.reset != exists) {
                error = pending.reset ? "the account is gone" : "the account exists";
            } else {
                // Kept for the rollback: a failed write restores the old hash after a reset and
                // removes the new entry after an add, so memory matches the file again.
                const std::optional<Account> before = exists ? std::optional<Account>(impl_->accounts[pending.account])
                                                             : std::nullopt;
                impl_->accounts[pending.account] = Account{pending.account, result->value};
                if (!impl_->write_accounts(error)) {
                    if (before) impl_->accounts[pending.account] = *before;
                    else impl_->accounts.erase(pending.account);
                } else {
                    // After a reset this signs out whoever used the old password. A new account
                    // has no sessions to end.
                    impl_->end_sessions_of(pending.account);
                }
            }
        }
        if (error.empty()) {
            std::printf("[webadmin] account %s %s\n", pending.account.c_str(),
                        pending.reset ? "password reset" : "added");
        } else {
            std::printf("[webadmin] account %s not %s: %s\n", pending.account.c_str(),
                        pending.reset ? "reset" : "added", error.c_str());
        }
        std::fflush(stdout);
        return true;
    });
}

// Runs on the main thread, as it adds to the pending hashes without a lock. List and remove are
// complete when it returns; add and reset only start the hash, and run_main_thread_jobs prints how
// they ended.
AdminCommandResult WebAdmin::console_command(const std::string& principal, const std::vector<std::string>& arguments) {
    const auto fail = [](std::string text) {
        return AdminCommandResult{.ok = false, .output = std::move(text), .missingRight = {}};
    };
    const auto answer = [](std::string text) {
        return AdminCommandResult{.ok = true, .output = std::move(text), .missingRight = {}};
    };
    // An empty principal and "console" pass; any other, such as "web:anna", is refused, so
    // accounts cannot be managed under a panel account's name.
    if (!principal.empty() && principal != "console") return fail("webadmin runs on the server console only.");
    if (!impl_->config.enabled) return fail("The web admin is off (webadmin.enabled).");
    const std::string verb = arguments.empty() ? "" : arguments[0];
    if (verb == "list" && arguments.size() == 1) {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        std::string out = "Web admin accounts (" + std::to_string(impl_->accounts.size()) + "):";
        // Shows the principal next to each name, since that is the form in which rights are looked
        // up.
        for (const auto& [name, account] : impl_->accounts) out += "\n  " + name + " (web:" + name + ")";
        return answer(std::move(out));
    }
    if (verb == "remove" && arguments.size() == 2) {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        const auto found = impl_->accounts.find(arguments[1]);
        if (found == impl_->accounts.end()) return fail("No web admin account " + arguments[1] + ".");
        // A copy, because the erase ends the entry and both the rollback and the answer still need
        // its name.
        const Account before = found->second;
        impl_->accounts.erase(found);
        std::string error;
        if (!impl_->write_accounts(error)) {
            impl_->accounts[before.name] = before;
            return fail("Account not removed: " + error);
        }
        // Only after the file is written: if the removal fails, the account stays and its sessions
        // go on.
        impl_->end_sessions_of(before.name);
        return answer("Web admin account " + before.name + " removed; its sessions ended.");
    }
    if ((verb == "add" || verb == "reset") && arguments.size() == 3) {
        const std::string& name = arguments[1];
        std::string password = arguments[2];
        if (!is_web_account_name(name)) {
            wipe_password_text(password);
            return fail("An account name is 1 to 32 of a-z, 0-9, '_' and '-'.");
        }
        if (password.size() < kWebAdminMinPasswordBytes || password.size() > kWebAdminMaxPasswordBytes) {
            wipe_password_text(password);
            return fail("A password is 8 to 256 bytes.");
        }
        const bool reset = verb == "reset";
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            // An early check that gives the console an immediate answer and saves a needless hash.
            // The one that decides is made when the hash is ready.
            const bool exists = impl_->accounts.count(name) != 0;
            if (!reset && exists) return fail("Web admin account " + name + " exists; use webadmin reset.");
            if (reset && !exists) return fail("No web admin account " + name + ".");
        }
        std::string error;
        const auto id = impl_->passwords.hash(impl_->passwordOwner, std::move(password), error);
        if (!id) return fail("Cannot hash the password: " + error);
        // From here the change depends on the hash alone. The name is copied, because the
        // arguments belong to the caller.
        impl_->pendingHashes.push_back(PendingHash{*id, name, reset});
        return answer("Hashing the password of web admin account " + name + ".");
    }
    return fail("Usage: webadmin add <name> <password> | remove <name> | list | reset <name> <password>");
}

}  // namespace QELMP::Server
