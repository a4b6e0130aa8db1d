#pragma once
// One queued script request and the transfer that carries it out on a worker thread, with the
// public-address rule it applies to every resolved destination. Internal to the remote request
// service; no libcurl type appears here.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "services/requests/RemoteRequestService.h"

struct addrinfo;
struct sockaddr;

namespace QELMP::Server {

using RemoteCancelFlag = std::shared_ptr<std::atomic<bool>>;

struct RemoteRequest {
    std::uint64_t ownerId = 0;
    std::uint64_t requestId = 0;
    std::string url;               // exactly as the caller gave it
    RemoteRequestOptions options;  // the method already normalised
    RemoteCancelFlag cancel;       // shared with the service's entry
};

// Runs every attempt, hop and redirect of the request; every failure is told in the result.
RemoteRequestResult perform(const RemoteRequestServiceConfig& config, const RemoteRequest& request);

// The public-address rule: false for private, shared, loopback, link-local, documentation,
// benchmarking, multicast and reserved ranges.
bool is_public_ipv4(const std::uint8_t (&address)[4]);
bool is_public_ipv6(const std::uint8_t (&address)[16]);
// An IPv4 or IPv6 socket address; false for every other family.
bool is_public_address(const sockaddr* address);
// Hop step 2: every IPv4 and IPv6 address of a resolved list is screened; one that fails refuses
// the destination (also when others pass). The first that passes is pinned, as text.
bool screen_addresses(const RemoteRequestServiceConfig& config, const addrinfo* addresses, std::string& pinned,
                      bool& pinned_ipv6, std::string& error);
// Same scheme, same host ignoring letter case, same port text.
bool is_same_origin(const ParsedRemoteUrl& a, const ParsedRemoteUrl& b);

// White space as isspace classifies it, removed at both ends.
std::string trim_whitespace(const std::string& text);
// ASCII letters in lower case; other bytes as they are.
std::string lower_ascii(std::string text);

}  // namespace QELMP::Server
