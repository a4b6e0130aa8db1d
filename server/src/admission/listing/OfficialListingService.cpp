/*
 * Keeps the server on the official list from a background thread. Each cycle posts a JSON
 * heartbeat built from the configuration, player count and current catalog, then passes the signed
 * ban snapshot in the reply to the cache that the ban queries read. Other threads reach the loop
 * through an atomic player count, an atomic running flag and two catalog strings under a mutex.
 * The cache file is loaded before the thread starts, and stopping waits until the thread has
 * posted its unregister document.
 */
#include "admission/listing/OfficialListingService.h"

#include "admission/listing/ListingSyncLog.h"
#include "admission/listing/MasterListClient.h"
#include "protocol/packets/records/PacketRecord.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace QELMP::Server {
namespace {

using nlohmann::json;

constexpr std::uint32_t kMaximumSnapshotLifetime = 300;

void print_line(bool toStderr, const char* text) {
    std::FILE* stream = toStderr ? stderr : stdout;
    // One write per line, so lines of other threads never land inside it.
    std::fprintf(stream, "%s\n", text);
    // stdout is usually buffered when it goes to a file or pipe; flushing makes the line appear at
    // once.
    std::fflush(stream);
}

// Wall-clock time, passed to the ban cache as its current time. Waiting and log suppression use
// the steady clock, which a change of system time does not move.
std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// `refusal` gets the reason when the reply carried a snapshot that the cache refused.
bool apply_master_list_response(GlobalBanCache& cache, const std::string& reply, std::uint64_t now,
                                std::string& message, std::string& refusal) {
    // Declared outside the try block, which covers just the parsing. An exception from the cache
    // is left to heartbeat_cycle.
    std::string payload;
    std::string signature;
    try {
        const json document = json::parse(reply);
        const auto text = [&](const json& object, const char* key) {
            const auto it = object.find(key);
            // A missing key gives an empty string, so a snapshot without a signature still reaches
            // the cache, with an empty one. A value that is not a string throws and is reported as
            // a parse error.
            return it == object.end() ? std::string() : it->get<std::string>();
        };
        if (!document.is_object()) {
            message = "Master list returned an unsupported response";
            return false;
        }
        const auto version = document.find("version");
        // Needed besides the comparison with 1 below, because the JSON library treats 1.0 and 1 as
        // equal. With this test, 1.0 is a parse error.
        if (version != document.end() && !version->is_number_integer())
            throw std::runtime_error(std::string("type must be an integer for 'version', but is ") +
                                     version->type_name());
        const auto ok = document.find("ok");
        // The find results are tested before they are dereferenced, so a reply without version or
        // ok counts as unsupported. An ok that is not a boolean throws instead.
        const bool supported = text(document, "schema") == "qelmp-master-list" &&
                               (version != document.end() && *version == 1) &&
                               (ok != document.end() && ok->get<bool>());
        if (!supported) {
            message = "Master list returned an unsupported response";
            return false;
        }
        const auto bans = document.find("globalPlayerBans");
        if (bans == document.end() || !bans->is_object()) {
            message = "Master list omitted the global player-ban snapshot";
            return false;
        }
        payload = text(*bans, "payload");
        signature = text(*bans, "signature");
    } catch (const std::exception& e) {
        message = std::string("Cannot parse master-list response: ") + e.what();
        return false;
    }
    if (cache.apply_snapshot(payload, signature, now, message)) return true;
    // Set on this path alone; after a parse error the refusal stays empty and the log gets no
    // snapshot line.
    refusal = message;
    return false;
}

}  // namespace

struct OfficialListingService::Impl {
    // The configuration is copied, so later changes by the caller do not reach the thread. A
    // master URL that cannot be parsed throws here, before any thread exists.
    Impl(const ServerConfig& configuration, const ServerIdentity& identity, std::uint16_t port, std::uint64_t maximum,
         std::string revision, std::string url)
        : config(configuration),
          endpoint(parse_master_list_endpoint(configuration.listing.masterUrl)),
          gamePort(port),
          maxPlayers(maximum),
          catalogRevision(std::move(revision)),
          resourceUrl(std::move(url)),
          listingKey(identity.key),
          cache(configuration.security.globalPlayerBanCacheFile, global_ban_snapshot_key(identity.key),
                kMaximumSnapshotLifetime) {}

    const ServerConfig config;
    const MasterListEndpoint endpoint;
    const std::uint16_t gamePort;
    const std::uint64_t maxPlayers;
    std::string catalogRevision;  // guarded by mutex
    std::string resourceUrl;      // guarded by mutex
    const std::string listingKey;
    GlobalBanCache cache;
    // Atomic so that the player count can be updated without taking the mutex.
    std::atomic<std::uint64_t> playerCount{0};
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;

    std::string build_heartbeat_document();
    bool heartbeat_cycle(bool& cacheFailed, std::string& refusal);
    void wait_for_next_cycle();
    void run_heartbeat_loop();
};

std::string OfficialListingService::Impl::build_heartbeat_document() {
    // Held for the whole build, so the revision and URL come from the same set_catalog call. It is
    // released when the text is returned, before the POST begins, so a slow network does not block
    // set_catalog.
    std::lock_guard lock(mutex);
    const ListingConfig& listing = config.listing;
    const json document = {
        {"catalogRevision", catalogRevision},
        {"description", listing.description},
        {"gameMode", listing.gameMode},
        {"httpPort", config.http.port},
        {"maxPlayers", maxPlayers},
        {"name", config.name},
        {"passworded", listing.passworded},
        {"players", playerCount.load()},
        {"port", gamePort},
        {"protocol", static_cast<std::uint32_t>(Net::kProtocolVersion)},
        {"publicHost", listing.publicHost},
        {"region", listing.region},
        {"resourceUrl", resourceUrl},
        {"schema", "qelmp-server-heartbeat"},
        {"serverId", server_id_for_key(listingKey)},
        {"serverKey", listingKey},
        {"serverVersion", listing.version},
        {"tags", listing.tags},
        {"version", 1},
    };
    // json keeps object members sorted, which is the order the list expects.
    return document.dump();
}

bool OfficialListingService::Impl::heartbeat_cycle(bool& cacheFailed, std::string& refusal) {
    // Whatever the reply holds, it fails this cycle at worst: an exception here would end the
    // service thread and with it the process.
    try {
        std::string reply;
        std::string error;
        // The error text is dropped here, as is the message of a rejected reply further down. The
        // log prints its fixed failure line and, if there is one, the snapshot refusal.
        if (!post_to_master_list(endpoint, "heartbeat", build_heartbeat_document(), reply, error)) return false;
        std::string message;
        if (!apply_master_list_response(cache, reply, unix_seconds_now(), message, refusal)) return false;
        // A message left after success means that the snapshot was accepted but could not be
        // stored.
        cacheFailed = !message.empty();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void OfficialListingService::Impl::wait_for_next_cycle() {
    // The configured interval is fixed by the loader; never spin on a zero.
    const auto interval = std::chrono::seconds(std::max<std::uint32_t>(1, config.listing.heartbeatSeconds));
    std::unique_lock lock(mutex);
    // The deadline is computed once, so a wake-up that finds the service still running continues
    // the same wait instead of starting a new interval.
    wake.wait_until(lock, std::chrono::steady_clock::now() + interval, [this] { return !running.load(); });
}

void OfficialListingService::Impl::run_heartbeat_loop() {
    // Owned by this thread, so its history needs no lock and starts empty with every run of the
    // loop.
    ListingSyncLog log;
    while (running.load()) {
        bool cacheFailed = false;
        std::string refusal;
        const bool succeeded = heartbeat_cycle(cacheFailed, refusal);
        const auto now = ListingSyncLog::Clock::now();
        // One of the two calls runs per cycle, and the returned vector lives until the loop over
        // it ends.
        for (const ListingLogLine& line : succeeded ? log.on_success(cacheFailed, now) : log.on_failure(now, refusal))
            print_line(line.toStderr, line.text.c_str());
        // If stop was called during the POST, the predicate is already true and the wait returns
        // at once.
        wait_for_next_cycle();
    }
    std::string ignoredReply;
    std::string ignoredError;
    // Sent after the loop with the same document under another action. The result is ignored
    // because no further cycle could retry it.
    post_to_master_list(endpoint, "unregister", build_heartbeat_document(), ignoredReply, ignoredError);
}

std::unique_ptr<OfficialListingService> OfficialListingService::create(const ServerConfig& config,
                                                                       const ServerIdentity& identity,
                                                                       std::uint16_t gamePort, std::uint64_t maxPlayers,
                                                                       std::string catalogRevision,
                                                                       std::string resourceUrl) {
    return std::make_unique<OfficialListingService>(config, identity, gamePort, maxPlayers, std::move(catalogRevision),
                                                    std::move(resourceUrl));
}

OfficialListingService::OfficialListingService(const ServerConfig& config, const ServerIdentity& identity,
                                               std::uint16_t gamePort, std::uint64_t maxPlayers,
                                               std::string catalogRevision, std::string resourceUrl)
    : impl_(std::make_unique<Impl>(config, identity, gamePort, maxPlayers, std::move(catalogRevision),
                                   std::move(resourceUrl))) {}

// Destroying a std::thread that is still joinable would terminate the process, so the thread is
// joined first.
OfficialListingService::~OfficialListingService() { stop(); }

bool OfficialListingService::start() {
    // A second call finds the flag already set and returns true without starting another thread.
    if (impl_->running.exchange(true)) return true;
    std::string error;
    // A failed load is only logged. It happens before the thread starts, so it cannot overlap with
    // the first heartbeat's use of the cache.
    if (!impl_->cache.load_cache_file(error))
        print_line(true, "[network] cached authorization state could not be loaded");
    try {
        impl_->thread = std::thread([this] { thread_main(); });
    } catch (const std::system_error&) {
        // Reset so that a later start can try again instead of reporting a running service.
        impl_->running.store(false);
        print_line(true, "[network] official service startup failed");
        return false;
    }
    return true;
}

void OfficialListingService::stop() {
    bool wasRunning = false;
    {
        // The flag changes under the mutex the waiting thread uses. Otherwise the change and the
        // notification could fall between its predicate test and its sleep, and the join would
        // last for the rest of the interval.
        std::lock_guard lock(impl_->mutex);
        wasRunning = impl_->running.exchange(false);
    }
    if (wasRunning) impl_->wake.notify_all();
    // Joined without the lock, because the thread needs the mutex to build its unregister
    // document. A repeated stop finds nothing to join. The service thread must not call this, as
    // it cannot join itself.
    if (impl_->thread.joinable()) impl_->thread.join();
}

void OfficialListingService::thread_main() { impl_->run_heartbeat_loop(); }

void OfficialListingService::set_player_count(std::uint64_t count) {
    // Clamped so the heartbeat does not list more players than slots: with a maximum of 32, a
    // count of 40 is stored as 32.
    impl_->playerCount.store(std::min(count, impl_->maxPlayers));
}

void OfficialListingService::set_catalog(std::string catalogRevision, std::string resourceUrl) {
    {
        // Both strings change under one lock, so a heartbeat cannot pair a new revision with an
        // old URL.
        std::lock_guard lock(impl_->mutex);
        impl_->catalogRevision = std::move(catalogRevision);
        impl_->resourceUrl = std::move(resourceUrl);
    }
    impl_->wake.notify_all();
}

// The caller supplies the time in Unix seconds, the same scale the heartbeat uses when it applies
// a snapshot.
bool OfficialListingService::global_bans_current(std::uint64_t now) const { return impl_->cache.is_current(now); }

std::uint64_t OfficialListingService::global_ban_revision() const { return impl_->cache.revision(); }

GlobalBanCheck OfficialListingService::check_global_ban(const std::string& serial, const std::string& address,
                                                        std::uint64_t now) const {
    return impl_->cache.check(serial, address, now);
}

std::unique_ptr<OfficialListingService> make_official_listing_service(const ServerConfig& config,
                                                                      const ServerIdentity& identity,
                                                                      std::uint16_t gamePort, std::uint64_t maxPlayers,
                                                                      std::string catalogRevision,
                                                                      std::string resourceUrl) {
    return OfficialListingService::create(config, identity, gamePort, maxPlayers, std::move(catalogRevision),
                                          std::move(resourceUrl));
}

void delete_official_listing_service(std::unique_ptr<OfficialListingService>& service) {
    // A null pointer is accepted. Otherwise this blocks until the thread has ended, and the stop
    // in the destructor then has nothing left to do.
    if (service) service->stop();
    service.reset();
}

}  // namespace QELMP::Server
