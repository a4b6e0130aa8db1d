/*
 * Turns one finished operator command into one line of the audit file and one count in the
 * metrics, and answers whether a sender holds the right a command needs. record_admin_command is
 * the entry after a command has run: it picks the metrics cell from the principal and the result,
 * then formats the line and hands it to the log, if there is one. The log keeps a single
 * descriptor open between lines. CommandRight and holds_command_right serve the check made before
 * a command runs.
 */
#include "admission/commands/AdminCommandAudit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "admission/console/RconKeys.h"
#include "admission/permissions/Permissions.h"
#include "core/foundation/Metrics.h"

namespace QELMP::Server {

namespace {

constexpr std::string_view kCommandPrefix = "command.";

// The first index of the metrics table, taken from the principal's prefix: "rcon:bot" gives 1.
// Slot 3 takes whatever matches no prefix, so a new kind of sender is counted there until it gets
// a test of its own.
std::size_t source_slot(std::string_view principal) {
    if (principal.empty() || principal == "console") return 0;
    if (principal.starts_with("rcon:")) return 1;
    if (principal.starts_with("player:")) return 2;
    if (principal.starts_with("web:")) return 4;
    return 3;
}

std::size_t outcome_slot(const AdminCommandResult& result) {
    // Tested before ok because a refusal is a failed result too and would otherwise count as 1.
    // The numbers also index kOutcomes in audit_line, so both must keep the same order.
    if (!result.missingRight.empty()) return 2;
    return result.ok ? 0 : 1;
}

void append_escaped(std::string& out, std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control bytes;
        // UTF-8 text goes through unchanged. A newline becomes \x0a, which keeps the record on one
        // line.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace

AdminAuditLog::AdminAuditLog(std::string path) : path_(std::move(path)) {}

AdminAuditLog::~AdminAuditLog() {
    if (fd_ >= 0) ::close(fd_);
}

void AdminAuditLog::append(std::string_view line) {
    // Opened at the first line and then kept. After a failed open fd_ stays negative, so the next
    // line tries again.
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::string text(line);
    text.push_back('\n');
    // One write per line with O_APPEND: a line is never interleaved or split by a crash midway.
    if (fd_ < 0 || ::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::fprintf(stderr, "[audit] cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
        std::fflush(stderr);
    }
}

std::string masked_command_text(std::string_view line) {
    std::string out = "\"";
    // "webadmin add|reset <name> <password>": the password is never written.
    const bool passwordLine = line.starts_with("webadmin add ") || line.starts_with("webadmin reset ");
    std::size_t at = 0;
    std::size_t index = 0;
    while (at < line.size()) {
        // Without a further space find gives npos, which min cuts to the line's length; at then
        // moves past the end and the loop stops.
        const std::size_t end = std::min(line.find(' ', at), line.size());
        const std::string_view word = line.substr(at, end - at);
        // Empty words between repeated spaces are not counted, so the name stays word 3. In
        // "webadmin add bob pw" the count reaches 4 at "pw", which is masked.
        if (!word.empty()) ++index;
        if (is_rcon_key_text(word) || (passwordLine && index > 3)) out += "<secret>";
        else append_escaped(out, word);
        if (end < line.size()) out.push_back(' ');
        at = end + 1;
    }
    out.push_back('"');
    return out;
}

std::string audit_line(const AdminCommand& command, const AdminCommandResult& result, long long unixSeconds) {
    char stamp[32] = "";
    const std::time_t seconds = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    if (::gmtime_r(&seconds, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(stamp) + " principal=";
    line += command.principal.empty() ? std::string("console") : command.principal;
    if (!command.detail.empty()) {
        line.push_back(' ');
        append_escaped(line, command.detail);
    }
    line += " command=" + masked_command_text(command.line);
    static constexpr const char* kOutcomes[] = {"ok", "failed", "denied"};
    line += " outcome=";
    line += kOutcomes[outcome_slot(result)];
    if (!result.missingRight.empty()) line += " right=" + result.missingRight;
    return line;
}

void record_admin_command(AdminAuditLog* log, const AdminCommand& command, const AdminCommandResult& result) {
    Metrics::bump(Metrics::figures().admin.commands[source_slot(command.principal)][outcome_slot(result)]);
    if (log != nullptr) log->append(audit_line(command, result, static_cast<long long>(std::time(nullptr))));
}

CommandRight::CommandRight(std::string_view name) {
    // The prefix takes 8 of the 128 bytes, so a name of 121 bytes is the first to go to long_;
    // text() chooses by whether long_ is empty.
    if (kCommandPrefix.size() + name.size() > buffer_.size()) {
        long_ = std::string(kCommandPrefix) + std::string(name);
        return;
    }
    std::memcpy(buffer_.data(), kCommandPrefix.data(), kCommandPrefix.size());
    std::memcpy(buffer_.data() + kCommandPrefix.size(), name.data(), name.size());
    size_ = kCommandPrefix.size() + name.size();
}

bool holds_command_right(const Permissions& permissions, std::string_view principal, std::string_view right) {
    // The console passes before the permissions are asked, so no permission setting can lock it
    // out.
    if (principal.empty()) return true;
    return permissions.holds(principal, right);
}

}  // namespace QELMP::Server
