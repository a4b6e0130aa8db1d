#pragma once
// The script log: one console line for every message that scripts log or that the server
// addresses to them, and the file "logs/lua-errors.log" beside the configuration file for the
// error class ("critical", "error", "fatal" in any letter case), with one older generation.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace QELMP::Server {

inline constexpr std::size_t kScriptLogResourceBytes = 128;
inline constexpr std::size_t kScriptLogLevelBytes = 32;
inline constexpr std::size_t kScriptLogMessageBytes = 8192;
// The file moves to its ".1" generation once it has reached this size.
inline constexpr std::uintmax_t kScriptLogRotateBytes = 2097152;

// At most `maxBytes` of `text` (cut by bytes), every byte below 0x21 and 0x7f turned into a space.
std::string printable_script_log_text(std::string_view text, std::size_t maxBytes);
bool is_error_class_level(std::string_view level);
// "logs/lua-errors.log" in the folder of the loaded configuration file, or under the current
// directory when no file was loaded (`configPath` empty).
std::filesystem::path script_error_log_path(const std::string& configPath);

// Prints "[lua][resource][level] message" (standard error for the error class, else standard
// output) and appends error-class messages to the file. A failed write prints one warning per
// process and is otherwise silent. Serialised process-wide; never throws for a failed write.
void write_script_log(const std::string& configPath, std::string_view resource, std::string_view level,
                      std::string_view message);

// The error-class lines a resource logged last ("2026-01-02T03:04:05Z [error] message"),
// oldest first, at most kScriptRecentErrors; kept for up to kScriptRecentErrorResources
// resources (a resource beyond that keeps none).
inline constexpr std::size_t kScriptRecentErrors = 5;
inline constexpr std::size_t kScriptRecentErrorResources = 1024;
std::vector<std::string> recent_script_errors(std::string_view resource);

}  // namespace QELMP::Server
