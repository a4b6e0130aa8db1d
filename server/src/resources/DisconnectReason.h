#pragma once
// The rule of the reason a script gives for a kick or a ban, and the longest ban, checked by the
// resource manager and by the Lua functions before either reaches the host.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace QELMP::Server {

inline constexpr std::size_t kMaxDisconnectReasonBytes = 160;
inline constexpr std::uint64_t kMaxBanMinutes = 5256000;  // ten years of 365 days

// 1 to 160 bytes; no control character (below 0x20) and no DEL; bytes from 0x80 pass.
inline bool is_valid_disconnect_reason(std::string_view reason) {
    if (reason.empty() || reason.size() > kMaxDisconnectReasonBytes) return false;
    for (unsigned char byte : reason) {
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

}  // namespace QELMP::Server
