#pragma once
// The HTTP(S) client side of the official server list: endpoint parsing and one POST.
#include <cstdint>
#include <string>

namespace QELMP::Server {

struct MasterListEndpoint {
    bool tls = false;
    std::string host;  // without brackets for an IPv6 address
    std::uint16_t port = 0;
    std::string path;  // from the first "/" after the authority, query included
};

// Throws std::runtime_error for a URL that names no usable endpoint.
MasterListEndpoint parse_master_list_endpoint(const std::string& url);

// The request target: path plus "?action=..." (or "&action=..." when it holds a query).
std::string append_action_query(const std::string& path, const std::string& action);

// Plain HTTP is only ever spoken to loopback: "localhost" or a loopback address literal.
bool is_loopback_host(const std::string& host);

// Posts `document` with the action; on a 2xx reply of at most 2 MiB returns true with the body.
bool post_to_master_list(const MasterListEndpoint& endpoint, const std::string& action, const std::string& document,
                         std::string& response, std::string& error);

}  // namespace QELMP::Server
