/*
 * Plays the master list for tests as a real HTTP or HTTPS server on the loopback interface, run by
 * its own thread. Every POST to its one route is recorded; a heartbeat is answered by the test's
 * responder or, without one, by a signed snapshot of the bans set beforehand, and other actions
 * get a fixed acknowledgement. Requests arrive on the server's worker threads while the test reads
 * and sets values from its own, so the recorded requests, bans, revision and responder are shared
 * under one mutex. A self-signed certificate for the HTTPS form can be made at the end of the
 * file.
 */
#include "FakeMasterList.h"

#include "admission/bans/GlobalBanCache.h"
#include "core/foundation/Sha256.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace QELMP::Test {

using nlohmann::json;

FakeMasterList::FakeMasterList() : server_(std::make_unique<httplib::Server>()) { start(); }

FakeMasterList::FakeMasterList(const std::string& certificatePath, const std::string& keyPath)
    : server_(std::make_unique<httplib::SSLServer>(certificatePath.c_str(), keyPath.c_str())), tls_(true) {
    // A certificate or key that cannot be loaded shows up only as an invalid server, so it is
    // checked before the thread is started.
    if (!server_->is_valid()) throw std::runtime_error("test TLS server could not load its certificate");
    start();
}

void FakeMasterList::start() {
    // Two workers mean that two requests can be handled at once, which is why the handler locks.
    // The short timeouts below keep a silent or idle connection from holding one of them for long.
    server_->new_task_queue = [] { return new httplib::ThreadPool(2); };
    server_->set_read_timeout(2, 0);
    server_->set_keep_alive_timeout(1);
    server_->Post("/lista/",
                  [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); });
    // Binding is separate from listening, so the port picked by the system is known, and url() is
    // usable, when the constructor returns.
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fake master list could not bind");
    port_ = static_cast<std::uint16_t>(port);
    // The constructor goes on only when the server reports that it is running, so a test can send
    // its first request at once.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMasterList::~FakeMasterList() {
    // Stopping makes the listening call return, and only then can the join finish. A thread still
    // joinable when destroyed would end the program.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeMasterList::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/lista/";
}

// Applies to heartbeats only. An empty responder brings back the signed ban reply.
void FakeMasterList::set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

// Entries and revision change under one lock, so a reply cannot pair new entries with an old
// revision. The next heartbeat picks them up.
void FakeMasterList::set_bans(json entries, std::uint64_t revision) {
    std::lock_guard lock(mutex_);
    bans_ = std::move(entries);
    revision_ = revision;
}

// Hands out a copy, so the test can walk through it while the server goes on recording.
std::vector<MasterListRequest> FakeMasterList::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeMasterList::count(const std::string& action) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& request : requests_) n += request.action == action ? 1 : 0;
    return n;
}

// Polls count(), which takes the lock for each look, so the caller must not hold it. The count is
// tested before the deadline: a wanted number of 0 succeeds at once, even with a timeout of 0.
bool FakeMasterList::wait_for(const std::string& action, std::size_t wanted, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(action) < wanted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void FakeMasterList::handle(const httplib::Request& request, httplib::Response& response) {
    MasterListRequest seen;
    // A request without an action gives an empty text here and so takes the branch of the fixed
    // acknowledgement.
    seen.action = request.get_param_value("action");
    seen.target = request.target;
    seen.contentType = request.get_header_value("Content-Type");
    // With exceptions switched off, a malformed body yields a discarded value, and the request is
    // still recorded for the test to inspect.
    seen.document = json::parse(request.body, nullptr, false);
    Responder responder;
    {
        // The request is recorded before it is answered, so wait_for can return before the client
        // has its reply. The responder is copied out and called without the lock, so it may itself
        // use count() or set_bans().
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
        responder = responder_;
    }
    if (seen.action != "heartbeat") {
        response.set_content(R"({"ok":true,"schema":"qelmp-master-list","version":1})", "application/json");
        return;
    }
    if (responder) responder(seen, response);
    else answer_with_bans(seen, response);
}

void FakeMasterList::answer_with_bans(const MasterListRequest& request, httplib::Response& response) {
    json entries;
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(mutex_);
        entries = bans_;
        revision = revision_;
    }
    // The snapshot is valid from the current second for 300 more: one generated at 1000 runs out
    // at 1300.
    const std::uint64_t now = unix_now();
    const std::string payload = snapshot_payload(revision, now, now + 300, entries);
    response.set_content(signed_reply(request.document.value("serverKey", ""), payload), "application/json");
}

// The payload travels as a text inside the reply and not as a nested object, because the signature
// covers its exact bytes and writing the JSON anew could change them. The signing key is derived
// from the server key that came with the request.
std::string FakeMasterList::signed_reply(const std::string& serverKey, const std::string& payload) {
    const std::string snapshotKey = Server::global_ban_snapshot_key(serverKey);
    const json reply = {{"schema", "qelmp-master-list"},
                        {"version", 1},
                        {"ok", true},
                        {"globalPlayerBans",
                         {{"payload", payload}, {"signature", Server::hmac_sha256_hex(snapshotKey, payload)}}}};
    return reply.dump();
}

// The version 2 here belongs to the snapshot; the reply around it has its own schema and version
// 1.
std::string FakeMasterList::snapshot_payload(std::uint64_t revision, std::uint64_t generatedAt,
                                             std::uint64_t validUntil, const json& entries) {
    const json document = {{"schema", "qelmp-global-player-bans"},
                           {"version", 2},
                           {"revision", revision},
                           {"generatedAt", generatedAt},
                           {"validUntil", validUntil},
                           {"entries", entries}};
    return document.dump();
}

std::uint64_t FakeMasterList::unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The certificate signs itself and is marked as an authority, so a client can be given the same
// file as its trust anchor. The alternative name is in OpenSSL's configuration syntax, for example
// "DNS:localhost".
TestCertificate make_test_certificate(const std::string& directory, const std::string& subjectAltName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (!key || !certificate) throw std::runtime_error("test certificate allocation failed");
    // The field counts from zero, so 2 means X.509 version 3, the first version with extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from an hour ago to an hour ahead, which leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake master list"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, subjectAltName},
                                     std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (!extension) throw std::runtime_error("test certificate extension failed");
        // The certificate takes a copy of the extension, so this one still has to be freed.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers all the fields set above; a later change
    // would make it invalid.
    if (X509_sign(certificate, key, EVP_sha256()) == 0) throw std::runtime_error("test certificate signing failed");

    TestCertificate files{directory + "/cert.pem", directory + "/key.pem"};
    std::FILE* out = std::fopen(files.certificatePath.c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen(files.keyPath.c_str(), "w");
    // Written without a cipher, since the server constructor passes on just the two paths and no
    // passphrase.
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return files;
}

}  // namespace QELMP::Test
