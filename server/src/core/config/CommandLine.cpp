#include "core/config/CommandLine.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/ServerVersion.h"
#include "core/config/ServerConfig.h"
#include "protocol/packets/Packets.h"

namespace QELMP::Server {

std::optional<std::string> find_option(int argc, const char* const* argv, const std::string& name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] != nullptr && name == argv[i]) {
            return std::string(argv[i + 1] != nullptr ? argv[i + 1] : "");
        }
    }
    return std::nullopt;
}

long long read_decimal(const std::string& text) {
    // strtoll saturates out-of-range values, which strtol on this platform (64-bit long) does too.
    errno = 0;
    return std::strtoll(text.c_str(), nullptr, 10);
}

namespace {

std::int32_t low_32_bits(long long value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(value)));
}

}  // namespace

CommandLineOverrides read_command_line_overrides(int argc, const char* const* argv) {
    CommandLineOverrides overrides;
    if (auto value = find_option(argc, argv, "--port")) overrides.gamePort = read_decimal(*value);
    if (auto value = find_option(argc, argv, "--http-port")) overrides.httpPort = low_32_bits(read_decimal(*value));
    if (auto value = find_option(argc, argv, "--max-players")) overrides.maxPlayers = low_32_bits(read_decimal(*value));
    if (auto value = find_option(argc, argv, "--sync-distance")) overrides.syncDistance = read_decimal(*value);
    if (auto value = find_option(argc, argv, "--run-ms")) overrides.runMs = low_32_bits(read_decimal(*value));
    return overrides;
}

namespace {

// The options that take a value; the argument after one is never read as "--help".
constexpr std::array<std::string_view, 6> kValueOptions = {"--config",      "--port",          "--http-port",
                                                           "--max-players", "--sync-distance", "--run-ms"};

static_assert(kMaxServerPlayers == 1024, "the help text names the player limit");

constexpr const char* kHelpText =
    "Usage: qelmp-server [--config FILE] [--port N] [--http-port N] [--max-players N]\n"
    "                    [--sync-distance N] [--run-ms MS]\n"
    "A Velmar Remake multiplayer server: game clients over ENet (UDP), Lua resources, the\n"
    "administration console on standard input and a signed HTTP remote console.\n"
    "\n"
    "  --config FILE      configuration file; without it serverconf.cfg is taken from the\n"
    "                     program's folder, else the working folder, else server/ below it\n"
    "  --port N           game port (UDP), 1 to 65535, in place of server.port\n"
    "  --http-port N      resource HTTP port, 1 to 65535, in place of http.port\n"
    "  --max-players N    player limit, 1 to 1024, in place of server.maxPlayers\n"
    "  --sync-distance N  synchronisation distance in engine units (500 to 200000), in place\n"
    "                     of server.syncDistance\n"
    "  --run-ms MS        stop after MS milliseconds and read no console (headless checks)\n"
    "  --help             print this help and exit\n"
    "  --version          print the server and protocol versions and exit\n"
    "\n"
    "Each option and its value are two arguments. \"quit\" on the console or the remote console,\n"
    "SIGTERM, SIGINT or SIGHUP shut the server down in order; a second signal ends it at once.\n"
    "Exit codes: 0 orderly shutdown; 1 configuration, navigation or command line; 3 bind\n"
    "address; 4 game port; 5 resources; 6 server identity, resource catalog or HTTP server;\n"
    "7 ban list, voice relay or official listing; 8 remote console or resource start events.\n";

}  // namespace

InformationRequest find_information_request(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string_view argument = argv[i];
        if (argument == "--help") return InformationRequest::Help;
        if (argument == "--version") return InformationRequest::Version;
        for (const std::string_view option : kValueOptions) {
            if (argument == option) {
                ++i;  // its value
                break;
            }
        }
    }
    return InformationRequest::None;
}

std::string information_text(InformationRequest request) {
    switch (request) {
        case InformationRequest::Help: return kHelpText;
        case InformationRequest::Version:
            return std::string("qelmp-server ") + kServerVersion + " (game protocol " +
                   std::to_string(Net::kProtocolVersion) + ")\n";
        case InformationRequest::None: break;
    }
    return {};
}

double clamp_sync_distance(std::int64_t value) {
    if (value < 500) return 500.0;
    if (value > 200000) return 200000.0;
    return static_cast<double>(value);
}

}  // namespace QELMP::Server
