/*
 * Finds options given as a name followed by a value and turns them into overrides of the server's
 * settings. An option that is not given leaves its override as it was constructed.
 */
#include "core/CommandLine.h"

#include <cerrno>
#include <cstdlib>

namespace QELMP::Server {

// The first occurrence wins. The loop stops one short of the end, so a name with no value after it
// counts as absent.
std::optional<std::string> find_option(int argc, const char* const* argv, const std::string& name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] != nullptr && name == argv[i]) {
            return std::string(argv[i + 1] != nullptr ? argv[i + 1] : "");
        }
    }
    return std::nullopt;
}

// Text after the digits is ignored and text without digits gives 0: "12ab" reads as 12, "ab" as 0.
long long read_decimal(const std::string& text) {
    // strtoll saturates out-of-range values, which strtol on this platform (64-bit long) does too.
    errno = 0;
    return std::strtoll(text.c_str(), nullptr, 10);
}

namespace {

// Keeps the low half without a range check, so 4294967297 becomes 1.
std::int32_t low_32_bits(long long value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(value)));
}

}  // namespace

CommandLineOverrides read_command_line_overrides(int argc, const char* const* argv) {
    CommandLineOverrides overrides;
    if (auto value = find_option(argc, argv, "--config")) overrides.explicitConfigPath = *value;
    if (auto value = find_option(argc, argv, "--port")) overrides.gamePort = read_decimal(*value);
    if (auto value = find_option(argc, argv, "--http-port")) overrides.httpPort = low_32_bits(read_decimal(*value));
    if (auto value = find_option(argc, argv, "--max-players")) overrides.maxPlayers = low_32_bits(read_decimal(*value));
    if (auto value = find_option(argc, argv, "--sync-distance")) overrides.syncDistance = read_decimal(*value);
    if (auto value = find_option(argc, argv, "--run-ms")) overrides.runMs = low_32_bits(read_decimal(*value));
    return overrides;
}

// Holds the distance within 500 to 200000, both included.
double clamp_sync_distance(std::int64_t value) {
    if (value < 500) return 500.0;
    if (value > 200000) return 200000.0;
    return static_cast<double>(value);
}

}  // namespace QELMP::Server
