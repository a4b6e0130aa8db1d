#pragma once
// Who ran which operator command and how it ended: one line per command in the audit file, from
// every source (the console, a remote-console key, a player, a resource), and the metrics'
// count by source and outcome. The command text is written with secrets masked and the
// output never, so the file holds no key.
#include <array>
#include <string>
#include <string_view>

#include "admission/commands/AdminCommandQueue.h"

namespace QELMP::Server {

class Permissions;

// The audit file, beside the ban list.
inline constexpr std::string_view kAdminAuditFileName = "admin-audit.log";

class AdminAuditLog {
public:
    explicit AdminAuditLog(std::string path);
    ~AdminAuditLog();
    AdminAuditLog(const AdminAuditLog&) = delete;
    AdminAuditLog& operator=(const AdminAuditLog&) = delete;

    const std::string& path() const { return path_; }
    // Appends one line; a file that cannot be opened or written costs one line on standard
    // error per failure and nothing else.
    void append(std::string_view line);

private:
    std::string path_;
    int fd_ = -1;
};

// The command line as the audit shows it: quoted, control bytes and quotes escaped, and every
// word that looks like a key (64 hexadecimal digits) replaced by "<secret>".
std::string masked_command_text(std::string_view line);
// "2026-01-02T03:04:05Z principal=rcon:bot address=127.0.0.1 command="say hi" outcome=ok"; the
// missing right follows a refusal ("outcome=denied right=command.kick").
std::string audit_line(const AdminCommand& command, const AdminCommandResult& result, long long unixSeconds);
// Counts the command in the metrics and, with a log, appends its line.
void record_admin_command(AdminAuditLog* log, const AdminCommand& command, const AdminCommandResult& result);

// "command.<name>" without allocating for names of up to 120 bytes.
class CommandRight {
public:
    explicit CommandRight(std::string_view name);
    std::string_view text() const { return long_.empty() ? std::string_view(buffer_.data(), size_) : long_; }

private:
    std::array<char, 128> buffer_{};
    std::size_t size_ = 0;
    std::string long_;
};

// Whether the principal text (empty: the console) holds the right.
bool holds_command_right(const Permissions& permissions, std::string_view principal, std::string_view right);

}  // namespace QELMP::Server
