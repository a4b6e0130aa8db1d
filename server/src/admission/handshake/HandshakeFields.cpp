/*
 * Turns the fixed-size text fields of a client hello into strings and passes a client serial on to
 * normalize_client_serial.
 */
#include "admission/handshake/HandshakeFields.h"

#include "admission/bans/BanList.h"

namespace QELMP::Server {
namespace {

template <std::size_t N>
std::string read_fixed_text(const std::array<std::uint8_t, N>& field) {
    // The bound is tested before the byte is read, so a field without a zero byte stops at N.
    std::size_t length = 0;
    while (length < N && field[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(field.data()), length);
}

}  // namespace

std::string read_fixed_text33(const std::array<std::uint8_t, 33>& field) { return read_fixed_text(field); }

std::string read_fixed_text17(const std::array<std::uint8_t, 17>& field) { return read_fixed_text(field); }

std::optional<std::string> parse_client_serial(std::string_view text) { return normalize_client_serial(text); }

}  // namespace QELMP::Server
