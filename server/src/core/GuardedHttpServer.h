#pragma once
// The HTTP library's server with every connection read by our own guard first. The library reads
// a request with a time-out per read but none for the whole request, enforces its body limit only
// on a Content-Length, and lets one client hold every worker. The guard reads each request whole
// within one deadline, checks the body's size while reading it (Content-Length or chunked), caps
// the header block, and limits the connections one address may hold at once; only then does the
// library parse the request, from memory, and run the handlers.
//
// Include only from the .cpp files that set up a server (httplib.h is heavy).
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include <httplib.h>

namespace QELMP::Server {

// What the guard takes from the library's own settings:
// - set_read_timeout: the deadline for reading one whole request (head and body);
// - set_payload_max_length: the most body bytes a request may carry, chunked or not (413 beyond);
// - set_keep_alive_timeout / set_keep_alive_max_count: the wait for, and number of, follow-ups;
// - set_write_timeout: the wait for the client to take each part of an answer.
class GuardedHttpServer : public httplib::Server {
public:
    // Most connections one client address may have served at once (at least 1); a further one
    // gets 503 with "Retry-After" and is closed, so its worker is free again at once.
    GuardedHttpServer& set_connections_per_address(std::size_t count);

    // Most connections one address may hold out of `workers`: a quarter, at least two (one with
    // a single worker).
    static std::size_t share_of(std::size_t workers);

    // The library's binds, then a listen backlog that holds a burst of connections: the library's
    // own five would drop new connections (a client from anywhere) while a flood is accepted.
    bool bind_to_port(const std::string& host, int port, int socket_flags = 0);
    int bind_to_any_port(const std::string& host, int socket_flags = 0);

private:
    bool process_and_close_socket(socket_t sock) override;
    bool serve_connection(int fd);
    bool take_address(const std::string& address);
    void release_address(const std::string& address);

    std::mutex addressMutex_;
    std::unordered_map<std::string, std::size_t> activeByAddress_;
    std::size_t perAddress_ = static_cast<std::size_t>(-1);
};

}  // namespace QELMP::Server
