/*
 * Loads or creates the remote console's key and runs a small HTTP server on its own thread. start
 * must get the key and bind the port before that thread begins, and returns once the accept loop
 * runs. The running flag is shared between the listener thread and callers. stop ends the accept
 * loop and joins the thread, and the destructor calls it, so the state the thread refers to
 * outlives it.
 */
#include "admission/RconServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace QELMP::Server {

namespace {

constexpr std::size_t kKeyLength = 64;
constexpr std::size_t kMaxBodyBytes = 16384;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string random_key_text() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    char bytes[kKeyLength];
    if (!random.read(bytes, sizeof bytes)) throw std::runtime_error("cannot read /dev/urandom");
    static const char digits[] = "0123456789abcdef";
    std::string key(kKeyLength, '0');
    // Each random byte gives one digit from its low four bits, for example 0xA7 gives '7'. As 256
    // is a multiple of 16, the digits are equally likely, and 64 of them carry 256 random bits.
    for (std::size_t i = 0; i < kKeyLength; ++i) key[i] = digits[static_cast<unsigned char>(bytes[i]) & 0x0F];
    return key;
}

// The key file is written under a temporary name created with mode 0600 and then renamed into
// place, so the key is never readable by others, not even for a moment.
void write_key_file(const std::filesystem::path& path, const std::string& key) {
    const std::string temporary = path.string() + ".tmp";
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, and O_TRUNC clears
    // what an interrupted earlier run left there.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write the RCON key");
    const std::string content = key + "\n";
    // A short write counts as failure. The fsync comes before the rename so that a crash does not
    // leave the final name pointing at an empty or partial key.
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write the RCON key");
    }
}

void write_health(httplib::Response& response) {
    response.status = 200;
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content("{\"service\":\"riduv-azov\",\"status\":\"ok\"}\n", "application/json; charset=utf-8");
}

}  // namespace

// An existing file is validated but not replaced: a malformed key throws, so an operator's file is
// not silently overwritten. Only the first line is read, and a carriage return from a CRLF file is
// trimmed.
std::string load_or_create_rcon_key(const std::string& pathText) {
    const std::filesystem::path path(pathText);
    if (std::filesystem::exists(path)) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        std::getline(in, line);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        bool valid = line.size() == kKeyLength;
        for (const char c : line) valid = valid && is_hex(c);
        if (!valid) throw std::runtime_error("RCON key must contain exactly 64 hexadecimal characters");
        return line;
    }
    // A bare file name has no parent path, and create_directories would fail on an empty one.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::string key = random_key_text();
    write_key_file(path, key);
    return key;
}

struct RconServer::Impl {
    RconConfig config;
    std::shared_ptr<AdminCommandQueue> queue;
    httplib::Server http;
    std::thread listenThread;
    std::atomic<bool> running{false};
    std::string key;  // never printed
};

RconServer::RconServer(RconConfig config, std::shared_ptr<AdminCommandQueue> queue) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->queue = std::move(queue);
}

RconServer::~RconServer() { stop(); }

bool RconServer::running() const { return impl_->running.load(); }

// Returns true when disabled, because that is a valid configuration; false means the key could not
// be obtained or the port could not be bound.
bool RconServer::start() {
    Impl& s = *impl_;
    if (!s.config.enabled) {
        std::printf("[rcon] disabled\n");
        return true;
    }
    try {
        s.key = load_or_create_rcon_key(s.config.keyFile);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[rcon] key error: %s\n", error.what());
        return false;
    }
    s.http.set_payload_max_length(kMaxBodyBytes);
    s.http.Get("/health", [](const httplib::Request&, httplib::Response& response) { write_health(response); });
    // The signed command route ("/v1/command") is installed here by the remote console's own
    // change; until then the console answers health checks only.
    if (!s.http.bind_to_port(s.config.bind.c_str(), s.config.port)) {
        std::fprintf(stderr, "[rcon] bind failed address=%s port=%u\n", s.config.bind.c_str(),
                     static_cast<unsigned>(s.config.port));
        return false;
    }
    // Set before the thread starts, since the wait below ends when the flag is false. If the
    // listener returns at once, it clears the flag and the wait ends instead of spinning forever.
    s.running.store(true);
    s.listenThread = std::thread([&s] {
        s.http.listen_after_bind();
        s.running.store(false);
    });
    // A stop before the accept loop has begun would be lost, so wait until it runs.
    while (s.running.load() && !s.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("[rcon] listening address=%s port=%u key=%s\n", s.config.bind.c_str(),
                static_cast<unsigned>(s.config.port), s.config.keyFile.c_str());
    if (s.config.allowRemote) {
        std::printf("[rcon] WARNING remote access enabled; place RCON behind TLS or an SSH tunnel\n");
    }
    std::fflush(stdout);
    return true;
}

// The server must be stopped before the join, which would otherwise wait on an accept loop that
// keeps running. A repeated call finds no joinable thread and does nothing more.
void RconServer::stop() {
    Impl& s = *impl_;
    if (s.http.is_running() || s.listenThread.joinable()) s.http.stop();
    if (s.listenThread.joinable()) s.listenThread.join();
    s.running.store(false);
}

void delete_rcon_server(std::unique_ptr<RconServer>& server) {
    if (server) server->stop();
    server.reset();
}

}  // namespace QELMP::Server
