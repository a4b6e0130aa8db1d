/*
 * Runs the listing service against a local FakeMasterList and checks the requests it sends, the
 * ban snapshot it holds and the lines it prints. A typical test builds a config with the fixture,
 * makes a service, runs one heartbeat cycle and then compares the captured output with the
 * requests the list recorded. Services made in one test share a cache file, which is how a restart
 * is simulated. Printed lines also serve as the signal that a cycle has come to a result, so
 * changing their number or wording affects the waits as well as the comparisons.
 */
#include "FakeMasterList.h"
#include "OutputCapture.h"
#include "admission/listing/OfficialListingService.h"
#include "core/foundation/Sha256.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

using namespace QELMP::Server;
using QELMP::Test::FakeMasterList;
using QELMP::Test::MasterListRequest;
using QELMP::Test::OutputCapture;
using QELMP::Test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const ServerIdentity kIdentity{"f00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeed",
                               server_id_for_key("f00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeed")};
// Derived from kIdentity.key, so it must be defined after it: objects in one source file are
// initialized in order of definition. The tests use it to build ban digests that the service,
// holding the same identity, can match.
const std::string kSnapshotKey = global_ban_snapshot_key(kIdentity.key);

class ListingServiceTest : public ::testing::Test {
protected:
    TempDir dir;

    // Leaves the other settings at their defaults. The cache path lies in the fixture's directory,
    // so a second service in the same test starts from what the first one stored, while another
    // test starts with none.
    ServerConfig config_for(const std::string& url) const {
        ServerConfig config;
        config.listing.masterUrl = url;
        config.security.globalPlayerBanCacheFile = dir.file("global-player-bans.cache.json");
        return config;
    }

    // The fixed port, player limit, revision and resource URL come back in the heartbeat document
    // that the tests compare.
    std::unique_ptr<OfficialListingService> make(const ServerConfig& config) const {
        return make_official_listing_service(config, kIdentity, 7777, 32, "rev-1", "http://files.example");
    }

    // Runs the first heartbeat cycle (it starts at once) and stops; returns what the service
    // printed on standard output and standard error.
    std::pair<std::string, std::string> one_cycle(OfficialListingService& service) const {
        // Declared before the capture, so that it is destroyed after it and the output files
        // outlive the redirection.
        TempDir logs;
        OutputCapture capture(logs.path().string());
        EXPECT_TRUE(service.start());
        // The first line may be the success or the failure message, so this serves both outcomes.
        // A refused snapshot adds a second line; callers that check for it rely on stop() not
        // returning while the cycle is still printing.
        EXPECT_TRUE(capture.wait_for_lines(1, 10s));
        service.stop();
        // Must come before the files are read, because it flushes what is still buffered into
        // them.
        capture.restore();
        return {capture.out(), capture.err()};
    }
};

}  // namespace

TEST_F(ListingServiceTest, HeartbeatDocumentAndSignedBansReachTheCache) {
    FakeMasterList master;
    const std::string serial = "00112233445566778899aabbccddeeff";
    const std::string address = "198.51.100.23";
    // One ban matches by serial digest and the other by address digest. The second has no reason,
    // which shows that the field may be left out.
    master.set_bans(
        json::array({
            {{"id", "aaaaaaaaaaaaaaaaaaaaaaaa"},
             {"identityDigest", global_ban_serial_digest(kSnapshotKey, serial)},
             {"reason", "aimbot"}},
            {{"id", "bbbbbbbbbbbbbbbbbbbbbbbb"}, {"ipDigest", global_ban_address_digest(kSnapshotKey, address)}},
        }),
        12);
    ServerConfig config = config_for(master.url());
    config.name = "Test Server";
    config.http.port = 7790;
    config.listing.tags = {"pvp", "eu"};
    config.listing.passworded = true;
    auto service = make(config);
    service->set_player_count(1000);  // above the limit of 32

    const std::uint64_t now = FakeMasterList::unix_now();
    // Without a snapshot the bans do not count as current, which callers can tell apart from a
    // current list that has no match.
    EXPECT_FALSE(service->global_bans_current(now));
    const auto [out, err] = one_cycle(*service);
    EXPECT_EQ(out, "[network] official service connected\n");
    EXPECT_EQ(err, "");

    const auto requests = master.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/lista/?action=heartbeat");
    EXPECT_EQ(requests[1].target, "/lista/?action=unregister");
    EXPECT_EQ(requests[0].contentType, "application/json");
    // The player count was set to 1000 but is sent as 32, the limit given to make(). The document
    // is compared whole, so a field added to the heartbeat must be added here too.
    const json expected = {
        {"catalogRevision", "rev-1"},
        {"description", "A Velmar Remake multiplayer server."},
        {"gameMode", "freeroam"},
        {"httpPort", 7790},
        {"maxPlayers", 32},
        {"name", "Test Server"},
        {"passworded", true},
        {"players", 32},
        {"port", 7777},
        {"protocol", 42},
        {"publicHost", ""},
        {"region", "EU"},
        {"resourceUrl", "http://files.example"},
        {"schema", "qelmp-server-heartbeat"},
        {"serverId", kIdentity.serverId},
        {"serverKey", kIdentity.key},
        {"serverVersion", "0.1.9"},
        {"tags", {"pvp", "eu"}},
        {"version", 1},
    };
    EXPECT_EQ(requests[0].document, expected);
    // The unregister request carries the same document as the heartbeat; the action in the query
    // is what differs.
    EXPECT_EQ(requests[1].document, expected);

    const std::uint64_t later = FakeMasterList::unix_now();
    EXPECT_TRUE(service->global_bans_current(later));
    EXPECT_EQ(service->global_ban_revision(), 12u);
    // The address passed here is not banned, so the match can only come from the serial. The next
    // check turns this round, and the last one uses an unknown serial with an unknown address.
    const GlobalBanCheck bySerial = service->check_global_ban(serial, "203.0.113.1", later);
    EXPECT_TRUE(bySerial.banned);
    EXPECT_EQ(bySerial.id, "aaaaaaaaaaaaaaaaaaaaaaaa");
    EXPECT_EQ(bySerial.reason, "aimbot");
    EXPECT_TRUE(bySerial.identityMatched);
    const GlobalBanCheck byAddress = service->check_global_ban("ffffffffffffffffffffffffffffffff", address, later);
    EXPECT_TRUE(byAddress.banned);
    EXPECT_EQ(byAddress.id, "bbbbbbbbbbbbbbbbbbbbbbbb");
    EXPECT_TRUE(byAddress.addressMatched);
    EXPECT_FALSE(byAddress.identityMatched);
    EXPECT_FALSE(service->check_global_ban("ffffffffffffffffffffffffffffffff", "203.0.113.1", later).banned);

    // The accepted snapshot was cached: a restarted service holds it before any heartbeat.
    auto restarted = make(config_for("https://master.velmar-list.invalid/lista/"));
    // The reserved host makes the heartbeat fail, so revision 12 can only have come from the cache
    // file. The failed cycle must not discard it.
    const auto [restartOut, restartErr] = one_cycle(*restarted);
    EXPECT_EQ(restarted->global_ban_revision(), 12u);
    EXPECT_TRUE(restarted->global_bans_current(later));
    EXPECT_EQ(restartOut, "");
    EXPECT_EQ(restartErr, "[network] official service synchronization failed\n");
}

TEST_F(ListingServiceTest, UnusableRepliesFailTheCycleAndKeepHeldSnapshot) {
    // Builds a properly signed reply with a chosen revision and lifetime, so that these two values
    // alone decide whether it is accepted. The values are captured by copy because the responder
    // runs long after this call has returned.
    const auto signedWith = [](std::uint64_t revision, std::uint64_t validFor) {
        return [revision, validFor](const MasterListRequest& request, httplib::Response& response) {
            const std::uint64_t now = FakeMasterList::unix_now();
            // Signed with the key found in the request, as the service checks the signature
            // against its own identity.
            const std::string payload = FakeMasterList::snapshot_payload(revision, now, now + validFor, json::array());
            response.set_content(FakeMasterList::signed_reply(request.document.value("serverKey", ""), payload),
                                 "application/json");
        };
    };
    const auto body = [](int status, std::string text) {
        return [status, text](const MasterListRequest&, httplib::Response& response) {
            response.status = status;
            response.set_content(text, "application/json");
        };
    };
    // Starts from a good reply with revision 9 and changes one part, so that this part is the
    // cause of the refusal. merge_patch follows JSON merge-patch rules: a null value removes the
    // key, which is how the "missing" cases are made, and a nested object changes just the named
    // members. The "signature tampered" case thus keeps the original payload.
    const auto replyWith = [](json changes) {
        return [changes](const MasterListRequest& request, httplib::Response& response) {
            const std::uint64_t now = FakeMasterList::unix_now();
            json reply = json::parse(
                FakeMasterList::signed_reply(request.document.value("serverKey", ""),
                                             FakeMasterList::snapshot_payload(9, now, now + 300, json::array())));
            reply.merge_patch(changes);
            response.set_content(reply.dump(), "application/json");
        };
    };
    // A payload signed as the list signs it, whose text is built by hand: numbers that no
    // double holds cannot be written through json.
    const auto rawPayload = [](std::string expiresAt, std::string revision) {
        return [expiresAt, revision](const MasterListRequest& request, httplib::Response& response) {
            const std::uint64_t now = FakeMasterList::unix_now();
            const std::string payload =
                "{\"entries\":[{\"expiresAt\":" + expiresAt + ",\"id\":\"0123456789abcdef01234567\",\"ipDigest\":\"" +
                std::string(64, 'd') + "\"}],\"generatedAt\":" + std::to_string(now) + ",\"revision\":" + revision +
                ",\"schema\":\"qelmp-global-player-bans\",\"validUntil\":" + std::to_string(now + 300) +
                ",\"version\":2}";
            response.set_content(FakeMasterList::signed_reply(request.document.value("serverKey", ""), payload),
                                 "application/json");
        };
    };
    struct Case {
        const char* name;
        FakeMasterList::Responder responder;
        std::string refusal;  // the start of the reason line that a refused snapshot adds; empty: none
    };
    const std::string badJson = "Invalid global player-ban JSON: ";
    // Several values sit one step past a limit: revision 4 is below the held 5, 301 s exceeds the
    // 300 s lifetime, and 2097153 bytes is 2 MiB plus one. 1e400 is too large for a double, so
    // parsing itself fails. 18446744073709551616 is 2^64, which no longer fits an unsigned 64-bit
    // integer but does fit a double; it therefore parses and is refused later for its type.
    const Case cases[] = {
        {"HTTP 500", body(500, "{}"), ""},
        {"redirect is not followed", [](const MasterListRequest&, httplib::Response& r) { r.set_redirect("/other/"); },
         ""},
        {"not JSON", body(200, "<html>"), ""},
        {"ok false", replyWith({{"ok", false}}), ""},
        {"ok missing", replyWith({{"ok", nullptr}}), ""},
        {"wrong schema", replyWith({{"schema", "other"}}), ""},
        {"version 2", replyWith({{"version", 2}}), ""},
        {"version as text", replyWith({{"version", "1"}}), ""},
        {"snapshot missing", replyWith({{"globalPlayerBans", nullptr}}), ""},
        {"snapshot not an object", replyWith({{"globalPlayerBans", "x"}}), ""},
        {"signature tampered", replyWith({{"globalPlayerBans", {{"signature", std::string(64, '0')}}}}),
         "Global player-ban signature verification failed"},
        {"payload of wrong type", replyWith({{"globalPlayerBans", {{"payload", 7}}}}), ""},
        {"revision moved backwards", signedWith(4, 300), "Global player-ban snapshot revision moved backwards"},
        {"lifetime above 300 s", signedWith(9, 301), "Global player-ban snapshot has an invalid lifetime"},
        {"body above 2 MiB", body(200, std::string(2097153, ' ')), ""},
        {"expiresAt 1e400", rawPayload("1e400", "9"), badJson},
        {"expiresAt of 400 digits", rawPayload("1" + std::string(400, '0'), "9"), badJson},
        {"revision of 400 digits", rawPayload("0", "1" + std::string(400, '0')), badJson},
        {"expiresAt -1e400", rawPayload("-1e400", "9"), badJson},
        {"expiresAt past 64 bits", rawPayload("18446744073709551616", "9"), "type must be an unsigned number"},
    };
    // The cache file outlasts an iteration. If one case wrongly let revision 9 in, later cases
    // would start from it and fail as well, so look at the first failing case name.
    for (const Case& c : cases) {
        FakeMasterList master;
        master.set_bans(json::array(), 5);
        auto service = make(config_for(master.url()));
        one_cycle(*service);  // seeds revision 5 and the cache file
        // Installed only after the first service has stopped, so that the good snapshot is already
        // cached when the bad reply arrives.
        master.set_responder(c.responder);
        // A new service, so the held revision 5 is the one read from the cache, and the backwards
        // check is made against that.
        auto again = make(config_for(master.url()));
        const auto [out, err] = one_cycle(*again);
        EXPECT_EQ(out, "") << c.name;
        const std::string failed = "[network] official service synchronization failed\n";
        if (c.refusal.empty()) {
            EXPECT_EQ(err, failed) << c.name;
        } else {
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // rest of the line may hold the JSON library's own wording, which is left unchecked.
            EXPECT_EQ(err.rfind(failed + "[network] global player-ban snapshot refused: " + c.refusal, 0), 0u)
                << c.name << ": " << err;
            // Two line feeds exactly: the reason must stay on one line whatever text the parser
            // put into it.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << c.name << ": " << err;
        }
        EXPECT_EQ(again->global_ban_revision(), 5u) << c.name;
        // One heartbeat from each of the two services: a failed cycle is not retried at once. The
        // unregister count shows that stopping sends one even when the last heartbeat failed.
        EXPECT_EQ(master.count("heartbeat"), 2u) << c.name;
        EXPECT_EQ(master.count("unregister"), 2u) << c.name;
    }
}

TEST_F(ListingServiceTest, RecoveryAndCatalogReachTheNextRegularHeartbeat) {
    FakeMasterList master;
    // Atomic because the responder runs on the fake list's side, not on the test's own thread.
    std::atomic<int> heartbeats{0};
    master.set_responder([&](const MasterListRequest& request, httplib::Response& response) {
        const int n = ++heartbeats;
        // The second heartbeat fails and the third succeeds, giving the three lines awaited below:
        // connected, failed, restored. Using n as the revision keeps it rising from 1 to 3, so the
        // recovery is not refused as a step backwards.
        if (n == 2) {
            response.status = 503;
            return;
        }
        const std::uint64_t now = FakeMasterList::unix_now();
        response.set_content(FakeMasterList::signed_reply(request.document.value("serverKey", ""),
                                                          FakeMasterList::snapshot_payload(n, now, now + 300,
                                                                                           json::array())),
                             "application/json");
    });
    ServerConfig config = config_for(master.url());
    config.listing.heartbeatSeconds = 1;
    auto service = make(config);
    TempDir logs;
    OutputCapture capture(logs.path().string());
    ASSERT_TRUE(service->start());
    // Makes sure that the first heartbeat has gone out with "rev-1" before the catalog is changed.
    ASSERT_TRUE(capture.wait_for_lines(1, 5s));
    const auto changed = std::chrono::steady_clock::now();
    service->set_catalog("rev-2", "https://cdn.example");
    EXPECT_TRUE(capture.wait_for_lines(3, 10s));
    service->stop();
    capture.restore();
    const std::string out = capture.out();
    const std::string err = capture.err();

    // A catalog change wakes the thread but does not bring the next heartbeat forward.
    const auto requests = master.requests();
    // Three heartbeats and one unregister. A fourth heartbeat may slip in before stop(), hence a
    // lower bound instead of an exact count.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0].document["catalogRevision"], "rev-1");
    EXPECT_EQ(requests[1].document["catalogRevision"], "rev-2");
    EXPECT_EQ(requests[1].document["resourceUrl"], "https://cdn.example");
    // With a 1 s interval, the third heartbeat comes about 2 s after the first. Had the catalog
    // change sent one at once, the third would follow after about 1 s, so 1500 ms separates the
    // two behaviours.
    EXPECT_GE(std::chrono::steady_clock::now() - changed, 1500ms);
    EXPECT_EQ(out, "[network] official service connected\n[network] official service connection restored\n");
    EXPECT_EQ(err, "[network] official service synchronization failed\n");
    EXPECT_EQ(master.count("unregister"), 1u);
}

TEST_F(ListingServiceTest, StopEndsTheWaitAtOnceWithOneUnregister) {
    FakeMasterList master;
    auto service = make(config_for(master.url()));  // the regular 20 s interval
    TempDir logs;
    OutputCapture capture(logs.path().string());
    ASSERT_TRUE(service->start());
    ASSERT_TRUE(service->start());  // again: no second thread
    ASSERT_TRUE(capture.wait_for_out_lines(1, 5s));
    const auto before = std::chrono::steady_clock::now();
    // Must end the thread, send the unregister and set the pointer to null. Finishing within 2 s
    // of a 20 s interval shows that the wait is interrupted and not slept out.
    delete_official_listing_service(service);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    capture.restore();
    EXPECT_EQ(capture.out(), "[network] official service connected\n");
    // A second thread from the repeated start() would be expected to send its own first heartbeat
    // and raise this count.
    EXPECT_EQ(master.count("heartbeat"), 1u);
    EXPECT_EQ(master.count("unregister"), 1u);
    EXPECT_EQ(service, nullptr);
}

TEST_F(ListingServiceTest, BadCacheFileIsReportedAndServiceStillStarts) {
    { std::ofstream(dir.file("global-player-bans.cache.json")) << "{not json"; }
    auto service = make(config_for("https://master.velmar-list.invalid/lista/"));
    TempDir logs;
    OutputCapture capture(logs.path().string());
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(service->start());
    // Two lines are awaited because the cache error comes first and the failed heartbeat after it;
    // one_cycle() waits for a single line.
    EXPECT_TRUE(capture.wait_for_err_lines(2, 5s));
    service->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);  // the reserved host is never resolved
    capture.restore();
    EXPECT_EQ(capture.err(), "[network] cached authorization state could not be loaded\n"
                             "[network] official service synchronization failed\n");
    // Revision 0 stands for no snapshot held: nothing from the broken file was taken over.
    EXPECT_EQ(service->global_ban_revision(), 0u);
}

TEST_F(ListingServiceTest, LocalhostEndpointReachesLoopbackList) {
    FakeMasterList master;
    // Upper case on purpose: the host name must be recognized whatever its case.
    auto service = make(config_for("http://LOCALHOST:" + std::to_string(master.port()) + "/lista/"));
    const auto [out, err] = one_cycle(*service);
    EXPECT_EQ(out, "[network] official service connected\n");
    EXPECT_EQ(master.count("heartbeat"), 1u);
}

TEST_F(ListingServiceTest, EndpointErrorsAreExceptions) {
    // The URL is checked while the service is being made, so a bad one is reported before start()
    // and before a thread exists.
    EXPECT_THROW(make(config_for("ftp://list.example/lista/")), std::runtime_error);
    EXPECT_THROW(make(config_for("https://a@b/lista/")), std::runtime_error);
}

namespace {
// Points OpenSSL's default trust store at one certificate file for the scope.
class TrustedCertificateFile {
public:
    // The variable applies to the whole process, so the object has to exist before the service
    // sets up its TLS connection.
    explicit TrustedCertificateFile(const std::string& path) { ::setenv("SSL_CERT_FILE", path.c_str(), 1); }
    ~TrustedCertificateFile() { ::unsetenv("SSL_CERT_FILE"); }
};
}  // namespace

TEST_F(ListingServiceTest, HttpsVerifiesCertificateAndHostName) {
    struct Case {
        const char* name;
        std::string subjectAltName;
        bool trusted;
        bool connects;
    };
    // Trust and name are varied separately: the second case fails on the name although the
    // certificate is trusted, the third on trust although the address matches.
    const Case cases[] = {
        {"trusted, matching address", "IP:127.0.0.1", true, true},
        {"trusted, other host name", "DNS:master.example", true, false},
        {"not in the trust store", "IP:127.0.0.1", false, false},
    };
    for (const Case& c : cases) {
        TempDir certDir;
        const auto files = QELMP::Test::make_test_certificate(certDir.path().string(), c.subjectAltName);
        FakeMasterList master(files.certificatePath, files.keyPath);
        // Filled only for trusted cases and destroyed at the end of each iteration, so the third
        // case does not inherit the second one's trust setting.
        std::optional<TrustedCertificateFile> trust;
        if (c.trusted) trust.emplace(files.certificatePath);
        auto service = make(config_for(master.url()));
        const auto [out, err] = one_cycle(*service);
        // A refused certificate must stop the exchange before the request, so the list counts no
        // heartbeat and the document with the server key is not sent.
        EXPECT_EQ(master.count("heartbeat"), c.connects ? 1u : 0u) << c.name;
        EXPECT_EQ(out, c.connects ? "[network] official service connected\n" : "") << c.name;
        EXPECT_EQ(err, c.connects ? "" : "[network] official service synchronization failed\n") << c.name;
    }
}
