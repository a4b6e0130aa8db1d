/*
 * Builds one audit line as text, without a line end and without writing it; account and address
 * are filtered here, while event and outcome go in as given, so callers pass plain words without
 * spaces or line breaks.
 */
#include "admission/webadmin/WebAdminAudit.h"

#include <ctime>

#include "admission/permissions/Permissions.h"

namespace QELMP::Server {

namespace {

// An address as the socket gave it: digits, dots, colons and hex letters; anything else is cut.
std::string web_audit_address(std::string_view address) {
    std::string out;
    for (const char c : address) {
        // Spaces, line breaks and "=" drop out, so an address cannot add a field or a second line:
        // "[::1]" becomes "::1".
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
                           c == ':';
        if (plain) out.push_back(c);
    }
    return out;
}

}  // namespace

std::string web_admin_audit_line(std::string_view account, std::string_view address, std::string_view event,
                                 std::string_view outcome, long long unixSeconds) {
    char stamp[32] = "";
    const std::time_t seconds = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    // A time that gmtime_r cannot convert leaves the stamp empty; the line is still built.
    if (::gmtime_r(&seconds, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(stamp) + " principal=web:";
    line += is_web_account_name(account) ? std::string(account) : std::string("?");
    line += " address=" + web_audit_address(address);
    line += " event=" + std::string(event) + " outcome=" + std::string(outcome);
    return line;
}

}  // namespace QELMP::Server
