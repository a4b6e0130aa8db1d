#pragma once
// A local stand-in for the official server list: answers heartbeats on 127.0.0.1 with a
// global ban snapshot signed under the key derived from the heartbeat's listing key.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QELMP::Test {

struct MasterListRequest {
    std::string action;
    std::string target;
    std::string contentType;
    nlohmann::json document;
};

class FakeMasterList {
public:
    // Answers one heartbeat; the default signs a fresh snapshot of `bans()`.
    using Responder = std::function<void(const MasterListRequest&, httplib::Response&)>;

    FakeMasterList();                                                                // plain HTTP
    FakeMasterList(const std::string& certificatePath, const std::string& keyPath);  // HTTPS
    ~FakeMasterList();

    std::uint16_t port() const { return port_; }
    std::string url() const;  // scheme://127.0.0.1:port/lista/

    void set_responder(Responder responder);
    // Entries of the snapshots that the default responder signs, and their revision.
    void set_bans(nlohmann::json entries, std::uint64_t revision);

    std::vector<MasterListRequest> requests() const;
    std::size_t count(const std::string& action) const;
    bool wait_for(const std::string& action, std::size_t count, std::chrono::milliseconds timeout) const;

    // A reply document carrying the payload, signed under the key derived from `serverKey`.
    static std::string signed_reply(const std::string& serverKey, const std::string& payload);
    static std::string snapshot_payload(std::uint64_t revision, std::uint64_t generatedAt, std::uint64_t validUntil,
                                        const nlohmann::json& entries);
    static std::uint64_t unix_now();

private:
    void start();
    void handle(const httplib::Request& request, httplib::Response& response);
    void answer_with_bans(const MasterListRequest& request, httplib::Response& response);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
    mutable std::mutex mutex_;
    Responder responder_;
    nlohmann::json bans_ = nlohmann::json::array();
    std::uint64_t revision_ = 1;
    std::vector<MasterListRequest> requests_;
};

// A self-signed certificate whose subjectAltName is `subjectAltName` (e.g. "IP:127.0.0.1"),
// written as PEM files into `directory`.
struct TestCertificate {
    std::string certificatePath;
    std::string keyPath;
};
TestCertificate make_test_certificate(const std::string& directory, const std::string& subjectAltName);

}  // namespace QELMP::Test
