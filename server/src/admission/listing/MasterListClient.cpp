/*
 * Splits a master-list URL into an endpoint and posts one JSON document to it per call. Bad URLs
 * throw, while a failed POST returns false with a short error text. The POST first rejects hosts
 * it must not contact, then reads the reply through callbacks that watch status and size, and
 * hands the body over once all checks have passed. A new client is built for each POST, so no
 * connection state carries over.
 */
#include "admission/listing/MasterListClient.h"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace QELMP::Server {
namespace {

constexpr std::size_t kMaxResponseBytes = 2097152;
constexpr time_t kConnectTimeoutSeconds = 3;
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 5;

std::uint16_t parse_port(const std::string& text) {
    // The length limit also keeps std::stoul from overflowing, as five digits reach 99999 at most.
    // "00443" yields 443, while "0" and "65536" are refused by the range check below.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        throw std::runtime_error("Invalid master-list URL port");
    const unsigned long value = std::stoul(text);
    if (value < 1 || value > 65535) throw std::runtime_error("Invalid master-list URL port");
    return static_cast<std::uint16_t>(value);
}

// Splits the authority into host and optional port text.
void split_authority(const std::string& authority, std::string& host, std::string& port) {
    // The authority must not be empty, which the caller checks first. Brackets separate an IPv6
    // address from the port: "[::1]:8080" gives host "::1" and port "8080".
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) throw std::runtime_error("Invalid IPv6 master-list URL");
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (rest.empty()) return;
        if (rest.front() != ':') throw std::runtime_error("Invalid master-list URL port");
        port = rest.substr(1);
        if (port.empty()) throw std::runtime_error("Invalid master-list URL port");
        return;
    }
    // Exactly one colon marks a port. With two or more, the text is taken as an IPv6 address
    // without brackets, so "::1" becomes the host and the port stays empty.
    const auto colons = std::count(authority.begin(), authority.end(), ':');
    if (colons == 1) {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty()) throw std::runtime_error("Invalid master-list URL port");
    } else {
        host = authority;
    }
}

std::string lower_ascii(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A reserved top-level name (RFC 6761): such a host is never resolved.
bool is_invalid_tld(std::string host) {
    host = lower_ascii(std::move(host));
    // A trailing dot marks a fully qualified name, so "list.invalid." is treated like
    // "list.invalid". The suffix includes its dot, so "notinvalid" does not match.
    if (!host.empty() && host.back() == '.') host.pop_back();
    const std::string suffix = ".invalid";
    return host == "invalid" ||
           (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::unique_ptr<httplib::ClientImpl> make_client(const MasterListEndpoint& endpoint) {
    // Both client kinds are returned through the common base type, so the caller sets timeouts and
    // sends the same way for either.
    if (endpoint.tls) {
        auto client = std::make_unique<httplib::SSLClient>(endpoint.host, endpoint.port);
        // System trust store, peer certificate and host name are all checked.
        client->enable_server_certificate_verification(true);
        return client;
    }
    auto client = std::make_unique<httplib::ClientImpl>(endpoint.host, endpoint.port);
    // "localhost" is pinned to the loopback address instead of being looked up.
    if (lower_ascii(endpoint.host) == "localhost") client->set_hostname_addr_map({{endpoint.host, "127.0.0.1"}});
    return client;
}

}  // namespace

MasterListEndpoint parse_master_list_endpoint(const std::string& url) {
    MasterListEndpoint endpoint;
    std::size_t schemeEnd = 0;
    // rfind with position 0 tests just the start of the string. The match is case-sensitive, so an
    // upper-case scheme ends in the throw below.
    if (url.rfind("https://", 0) == 0) {
        endpoint.tls = true;
        endpoint.port = 443;
        schemeEnd = 8;
    } else if (url.rfind("http://", 0) == 0) {
        endpoint.port = 80;
        schemeEnd = 7;
    } else {
        throw std::runtime_error("Unsupported master-list URL scheme");
    }
    // The search starts behind the scheme so that its own slashes are not found. An authority
    // "host:8443" followed by "/api?x=1" gives port 8443 and path "/api?x=1".
    const auto slash = url.find('/', schemeEnd);
    const std::string authority =
        url.substr(schemeEnd, slash == std::string::npos ? std::string::npos : slash - schemeEnd);
    endpoint.path = slash == std::string::npos ? "/" : url.substr(slash);
    // User information in front of the host is not supported, so an "@" is refused instead of
    // becoming part of the host name.
    if (authority.empty() || authority.find('@') != std::string::npos)
        throw std::runtime_error("Invalid master-list URL authority");
    std::string port;
    split_authority(authority, endpoint.host, port);
    // Without an explicit port, the default set with the scheme stays.
    if (!port.empty()) endpoint.port = parse_port(port);
    if (endpoint.host.empty()) throw std::runtime_error("Master-list URL has no host");
    return endpoint;
}

std::string append_action_query(const std::string& path, const std::string& action) {
    // Path "/api" with action "heartbeat" becomes "/api?action=heartbeat". Nothing is escaped, so
    // the action must already be valid query text.
    return path + (path.find('?') == std::string::npos ? "?" : "&") + "action=" + action;
}

bool is_loopback_host(const std::string& host) {
    if (lower_ascii(host) == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool post_to_master_list(const MasterListEndpoint& endpoint, const std::string& action, const std::string& document,
                         std::string& response, std::string& error) {
    // Cleared up front, so the caller finds no body from an earlier call after a failure.
    response.clear();
    if (is_invalid_tld(endpoint.host)) {
        error = "Master-list HTTP request failed";
        return false;
    }
    if (!endpoint.tls && !is_loopback_host(endpoint.host)) {
        // The heartbeat carries the listing key: never in the clear over a real network.
        error = "Master-list HTTP request failed";
        return false;
    }
    auto client = make_client(endpoint);
    client->set_connection_timeout(kConnectTimeoutSeconds, 0);
    client->set_read_timeout(kReadTimeoutSeconds, 0);
    client->set_write_timeout(kWriteTimeoutSeconds, 0);
    // A redirect would resend the document to a host that did not pass the checks above; a 3xx
    // reply therefore ends as an HTTP error.
    client->set_follow_location(false);
    client->set_keep_alive(false);

    // Stays -1 until response headers arrive, which tells a refused status from a request that got
    // no answer.
    int status = -1;
    bool tooLarge = false;
    std::string body;
    httplib::Request request;
    request.method = "POST";
    request.path = append_action_query(endpoint.path, action);
    request.body = document;
    request.set_header("Content-Type", "application/json");
    // Stop reading as soon as the reply is known to be unusable, so its size stays bounded.
    request.response_handler = [&](const httplib::Response& r) {
        status = r.status;
        return status >= 200 && status <= 299;
    };
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
        // Tested before appending, so the body cannot grow past the limit; a reply of exactly the
        // limit is accepted.
        if (body.size() + size > kMaxResponseBytes) {
            tooLarge = true;
            return false;
        }
        body.append(data, size);
        return true;
    };
    httplib::Response reply;
    httplib::Error failure = httplib::Error::Success;
    const bool sent = client->send(request, reply, failure);
    // A callback that returns false also makes send fail. Status and size are therefore tested
    // before the result of send, or both cases would be reported as a plain request failure.
    if (status >= 0 && (status < 200 || status > 299)) {
        error = "Master list returned HTTP " + std::to_string(status);
        return false;
    }
    if (tooLarge) {
        error = "Master-list response is too large";
        return false;
    }
    if (!sent) {
        error = "Master-list HTTP request failed";
        return false;
    }
    response = std::move(body);
    return true;
}

}  // namespace QELMP::Server
