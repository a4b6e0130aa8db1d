#pragma once
// The panel's own audit lines, beside those of the commands its pages run: a sign-in, its
// refusal and a sign-out, in the same file and the same shape ("2026-01-02T03:04:05Z
// principal=web:alice address=127.0.0.1 event=sign-in outcome=ok").
#include <string>
#include <string_view>

namespace QELMP::Server {

// `account` is what the sign-in named: a text that is no account name shows as "web:?".
std::string web_admin_audit_line(std::string_view account, std::string_view address, std::string_view event,
                                 std::string_view outcome, long long unixSeconds);

}  // namespace QELMP::Server
