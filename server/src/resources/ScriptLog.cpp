/*
 * Turns script messages into console lines and, for the error class, also into a short list in
 * memory per resource and a line in a file. The writer cleans and cuts its inputs first, then
 * prints, remembers and appends under one process-wide lock, so the three keep the same order. The
 * reader takes the same lock and cleans the resource name the same way, so both arrive at the same
 * key.
 */
#include "resources/ScriptLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

namespace QELMP::Server {

namespace fs = std::filesystem;

namespace {

// Built on first use, which C++ makes thread-safe. It guards the recent lines, the warning flag
// and the rotation with its append.
std::mutex& log_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Set once the first failed write has been reported; never cleared.
bool writeWarningPrinted = false;

// The last error-class lines of each resource, under log_mutex.
std::map<std::string, std::deque<std::string>, std::less<>>& recent_errors_by_resource() {
    static std::map<std::string, std::deque<std::string>, std::less<>> recent;
    return recent;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string utc_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

// Runs before the file is opened, since an open descriptor would follow the renamed file. The size
// is tested before the append, so a file of 2097151 bytes still takes one more line and moves at
// the next. A missing file simply returns.
void rotate_if_full(const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) return;
    if (static_cast<std::uintmax_t>(status.st_size) < kScriptLogRotateBytes) return;
    fs::path older = file;
    older += ".1";
    // Either step may fail (no older generation yet, a refused rename); the append goes on.
    ::unlink(older.c_str());
    ::rename(file.c_str(), older.c_str());
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text: if 60 of 100 bytes went out, the next round
        // offers the other 40.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal interrupted the call before it wrote anything, so the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool append_error_line(const fs::path& file, const std::string& line) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return false;
    rotate_if_full(file);
    // A link planted in place of the log must not redirect the server's writes elsewhere.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    const bool written = write_all(fd, line);
    // Kept apart from the result of the write, so the descriptor is closed after a failed write
    // too.
    const bool closed = ::close(fd) == 0;
    return written && closed;
}

}  // namespace

std::string printable_script_log_text(std::string_view text, std::size_t maxBytes) {
    // Shorter text is taken whole. The cut may fall inside a multi-byte character.
    std::string copy(text.substr(0, maxBytes));
    for (char& c : copy) {
        const auto byte = static_cast<unsigned char>(c);
        // A newline becomes a space, so one message stays one line. Without the unsigned cast,
        // bytes from 0x80 up would be negative where char is signed, and would be blanked too.
        if (byte < 0x21 || byte == 0x7f) c = ' ';
    }
    return copy;
}

bool is_error_class_level(std::string_view level) {
    std::string lower(level);
    for (char& c : lower) c = ascii_lower(c);
    return lower == "critical" || lower == "error" || lower == "fatal";
}

fs::path script_error_log_path(const std::string& configPath) {
    // A bare file name has an empty parent path, which gives the relative "logs/lua-errors.log".
    const fs::path base = configPath.empty() ? fs::path(".") : fs::path(configPath).parent_path();
    return base / "logs" / "lua-errors.log";
}

void write_script_log(const std::string& configPath, std::string_view resource, std::string_view level,
                      std::string_view message) {
    const std::string printedResource = printable_script_log_text(resource, kScriptLogResourceBytes);
    const std::string printedLevel = printable_script_log_text(level, kScriptLogLevelBytes);
    const std::string printedMessage = printable_script_log_text(message, kScriptLogMessageBytes);
    const bool errorClass = is_error_class_level(printedLevel);

    std::lock_guard lock(log_mutex());
    const std::string consoleLine = "[lua][" + printedResource + "][" + printedLevel + "] " + printedMessage + "\n";
    std::FILE* console = errorClass ? stderr : stdout;
    std::fwrite(consoleLine.data(), 1, consoleLine.size(), console);
    std::fflush(console);
    if (!errorClass) return;

    const std::string stamp = utc_timestamp();
    auto& recent = recent_errors_by_resource();
    const auto kept = recent.find(printedResource);
    // Tested before the operator[] below, which would insert a new entry. A resource already
    // listed goes on collecting when the map is full; a new one is then left out.
    if (kept != recent.end() || recent.size() < kScriptRecentErrorResources) {
        std::deque<std::string>& lines = recent[printedResource];
        lines.push_back(stamp + " [" + printedLevel + "] " + printedMessage);
        // One line enters per call, so dropping one is enough: the sixth pushes out the oldest.
        if (lines.size() > kScriptRecentErrors) lines.pop_front();
    }
    const std::string fileLine =
        stamp + " [lua] [" + printedResource + "] [" + printedLevel + "] " + printedMessage + "\n";
    // The append comes first in the condition, so it is tried for each error even after the
    // warning was printed.
    if (append_error_line(script_error_log_path(configPath), fileLine) || writeWarningPrinted) return;
    writeWarningPrinted = true;
    // Written directly, because calling write_script_log here would lock the held mutex again.
    std::fputs("[lua][warning] cannot write the Lua error log\n", stderr);
    std::fflush(stderr);
}

std::vector<std::string> recent_script_errors(std::string_view resource) {
    const std::string printedResource = printable_script_log_text(resource, kScriptLogResourceBytes);
    std::lock_guard lock(log_mutex());
    const auto& recent = recent_errors_by_resource();
    const auto found = recent.find(printedResource);
    if (found == recent.end()) return {};
    // Copied while the lock is held, so later messages do not touch the caller's list.
    return {found->second.begin(), found->second.end()};
}

}  // namespace QELMP::Server
