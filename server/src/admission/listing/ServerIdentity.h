#pragma once
// The server's listing key (a per-server secret) and the public server id derived from it.
#include <string>

namespace QELMP::Server {

struct ServerIdentity {
    std::string key;       // 64 lowercase hex characters; secret, never logged
    std::string serverId;  // first 24 characters of sha256_hex(key); public
};

// Reads the key file at `path`, or creates it with a fresh random key (mode 0600).
// Throws std::runtime_error on any failure.
ServerIdentity load_or_create_listing_key(const std::string& path);

// The public server id for a listing key text.
std::string server_id_for_key(const std::string& key);

// True for exactly 64 characters of 0-9 and a-f.
bool is_lower_hex_64(const std::string& text);

}  // namespace QELMP::Server
