#pragma once
// The server's own SHA-256 and HMAC-SHA-256, with lowercase-hex output and a
// constant-time comparison. Stateless: any thread may call any of them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace QELMP::Server {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(const void* data, std::size_t size);
Sha256Digest sha256_text(std::string_view text);
std::string sha256_hex(std::string_view text);
std::string sha256_hex_of_bytes(const void* data, std::size_t size);
// Throws std::runtime_error when the file cannot be opened or read to its end.
std::string sha256_file_hex(const std::string& path);

Sha256Digest hmac_sha256(const void* key, std::size_t key_size, const void* message, std::size_t message_size);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

std::string to_lower_hex(const std::uint8_t* data, std::size_t size);
// True when the text is exactly `length` characters of "0123456789abcdef".
bool is_lower_hex(std::string_view text, std::size_t length);

bool constant_time_equals(const void* a, std::size_t a_size, const void* b, std::size_t b_size);
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace QELMP::Server
