#pragma once
// The local peers of the remote request tests: a cpp-httplib server on a loopback address and a
// free port (plain or HTTPS with a self-signed test certificate made here), counting every
// request it is sent, and the service helpers that wait for a request's result.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "services/requests/RemoteRequestService.h"

namespace QELMP::Server::Testing {

// A self-signed certificate for 127.0.0.1, ::1 and localhost, and its key, as PEM files in a
// folder of their own; the certificate is also the CA file that trusts it.
class TestCertificate {
public:
    TestCertificate() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelmp-remote-cert-XXXXXX").string();
        folder_ = mkdtemp(pattern.data());
        EVP_PKEY* key = EVP_EC_gen("prime256v1");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert),
                         static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff));
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qelmp test peer"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
        X509_sign(cert, key, EVP_sha256());
        write_pem(cert_path(), [&](FILE* f) { return PEM_write_X509(f, cert); });
        write_pem(key_path(),
                  [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~TestCertificate() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    std::string cert_path() const { return (folder_ / "cert.pem").string(); }
    std::string key_path() const { return (folder_ / "key.pem").string(); }

private:
    static void add_extension(X509* cert, int nid, const char* value) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (extension == nullptr) throw std::runtime_error("test certificate extension failed");
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    template <class Write>
    static void write_pem(const std::string& path, Write write) {
        FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr || write(file) != 1) throw std::runtime_error("test certificate write failed");
        std::fclose(file);
    }
    std::filesystem::path folder_;
};

class LoopbackPeer {
public:
    // host is "127.0.0.1" or "::1"; with a certificate the peer speaks HTTPS.
    explicit LoopbackPeer(std::string host = "127.0.0.1", const TestCertificate* tls = nullptr)
        : host_(std::move(host)) {
        if (tls != nullptr) {
            server_ = std::make_unique<httplib::SSLServer>(tls->cert_path().c_str(), tls->key_path().c_str());
            scheme_ = "https";
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        server_->set_keep_alive_timeout(1);
        server_->set_read_timeout(2, 0);
        server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++requests;
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    ~LoopbackPeer() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    httplib::Server& routes() { return *server_; }

    // Binds a free port and serves from a thread of its own; call after the routes are set.
    void start() {
        port_ = server_->bind_to_any_port(host_);
        if (port_ <= 0) throw std::runtime_error("test peer could not bind " + host_);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 500 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    int port() const { return port_; }
    std::string origin() const {
        const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        return scheme_ + "://" + host + ":" + std::to_string(port_);
    }
    std::string url(const std::string& path) const { return origin() + path; }

    std::atomic<int> requests{0};

private:
    std::string host_;
    std::string scheme_ = "http";
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// GET /trickle: 16 bytes every 20 ms until the client goes away (or 10 s have passed).
inline void add_trickle_route(LoopbackPeer& peer) {
    peer.routes().Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 500; ++i) {
                if (!sink.write("0123456789abcdef", 16)) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            sink.done();
            return true;
        });
    });
}

// A loopback listener that nobody should reach: the kernel completes connections into its
// backlog, so connections() tells whether any arrived without an accept loop.
class SilentListener {
public:
    SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0) {
            throw std::runtime_error("listener could not bind");
        }
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~SilentListener() { close(fd_); }
    int port() const { return port_; }
    int connections() {
        int count = 0;
        for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0; ++count) close(client);
        return count;
    }

private:
    int fd_;
    int port_ = 0;
};

inline RemoteRequestServiceConfig loopback_config(std::uint32_t workers = 4) {
    RemoteRequestServiceConfig config;
    config.workerThreads = workers;
    config.testing.allowLoopbackRequests = true;
    return config;
}

// The request's result once a worker finished it (a failed wait gives request id 0).
inline RemoteRequestResult wait_result(RemoteRequestService& service, std::uint64_t owner, std::uint64_t id,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (RemoteRequestResult& result : service.take_results(owner)) {
            if (result.requestId == id) return std::move(result);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {};
}

inline RemoteRequestResult fetch(RemoteRequestService& service, std::uint64_t owner, const std::string& url,
                                 RemoteRequestOptions options = {}) {
    std::string error;
    const auto id = service.submit(owner, url, std::move(options), error);
    if (!id) {
        RemoteRequestResult refused;
        refused.error = "refused: " + error;
        return refused;
    }
    return wait_result(service, owner, *id);
}

}  // namespace QELMP::Server::Testing
