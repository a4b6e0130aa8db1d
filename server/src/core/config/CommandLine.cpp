/*
 * Reads the argument vector on demand and keeps no state, so each function can be called alone and
 * in any order. Numeric options pass through find_option and parse_command_line_integer and come
 * back as text plus an optional number, with range checks left to the caller. The configuration
 * check and the list of unknown arguments share one walk that steps over option values, and
 * find_information_request repeats that walk so it can stop at the first hit. An option therefore
 * has to be in kValueOptions for its value to be skipped.
 */
#include "core/config/CommandLine.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "core/config/NearestName.h"
#include "core/config/ServerConfig.h"
#include "core/config/ServerVersion.h"

namespace QELMP::Server {

// The first match wins, so "--port 1 --port 2" gives "1". A null value entry comes back as an
// empty text, which still counts as a present option and differs from none.
std::optional<std::string> find_option(int argc, const char* const* argv, const std::string& name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] != nullptr && name == argv[i]) {
            return std::string(argv[i + 1] != nullptr ? argv[i + 1] : "");
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> parse_command_line_integer(const std::string& text) {
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) at = 1;
    // Catches an empty text as well as a sign with no digits after it, such as "-".
    if (at == text.size()) return std::nullopt;
    // Gathered as the negative value, whose range is one larger.
    std::int64_t value = 0;
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tested before the multiplication, because signed overflow is undefined. With
        // -922337203685477580 gathered, a digit 8 gives the bound -922337203685477580 and passes,
        // ending exactly at the lowest value; a digit 9 gives the bound -922337203685477579 and
        // the number is refused.
        if (value < (kLowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The lowest value has no positive counterpart in 64 bits, so 9223372036854775808 without a
    // minus is refused before the negation below could overflow.
    if (value == kLowest) return std::nullopt;
    return -value;
}

namespace {

// The outer optional says whether the option was given and the inner one whether its text is a
// number, so "--port abc" yields the text "abc" with no value and the caller can still quote it.
std::optional<NumericOption> numeric_option(int argc, const char* const* argv, const char* name) {
    std::optional<std::string> text = find_option(argc, argv, name);
    if (!text) return std::nullopt;
    NumericOption option{*text, parse_command_line_integer(*text)};
    return option;
}

}  // namespace

CommandLineOverrides read_command_line_overrides(int argc, const char* const* argv) {
    CommandLineOverrides overrides;
    overrides.gamePort = numeric_option(argc, argv, "--port");
    overrides.httpPort = numeric_option(argc, argv, "--http-port");
    overrides.maxPlayers = numeric_option(argc, argv, "--max-players");
    overrides.syncDistance = numeric_option(argc, argv, "--sync-distance");
    overrides.runMs = numeric_option(argc, argv, "--run-ms");
    return overrides;
}

namespace {

// The options that take a value; the argument after one is never read as "--help".
constexpr std::array<std::string_view, 6> kValueOptions = {"--config",      "--port",          "--http-port",
                                                           "--max-players", "--sync-distance", "--run-ms"};
// The options that stand alone.
constexpr std::array<std::string_view, 3> kFlagOptions = {"--check-config", "--help", "--version"};

// The help text spells the limit as a literal, so changing the constant stops the build here until
// the text and this check are looked at.
static_assert(kMaxServerPlayers == 1024, "the help text names the player limit");

constexpr const char* kHelpText =
    "Usage: qelmp-server [--config FILE] [--port N] [--http-port N] [--max-players N]\n"
    "                    [--sync-distance N] [--run-ms MS]\n"
    "       qelmp-server --check-config [--config FILE] [other options]\n"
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
    "  --check-config     load the configuration as start-up does, bind nothing, and list\n"
    "                     unknown sections, keys and arguments and every value that differs\n"
    "                     from its default; exit 0 clean, 1 an error, 2 only unknown names\n"
    "  --help             print this help and exit\n"
    "  --version          print the server and protocol versions and exit\n"
    "\n"
    "Each option and its value are two arguments. \"quit\" on the console or the remote console,\n"
    "SIGTERM, SIGINT or SIGHUP shut the server down in order; a second signal ends it at once.\n"
    "Exit codes: 0 orderly shutdown; 1 configuration, navigation or command line; 3 bind\n"
    "address; 4 game port; 5 resources; 6 server identity, resource catalog or HTTP server;\n"
    "7 ban list, voice relay or official listing; 8 remote console, metrics endpoint or\n"
    "resource start events; 9 a scheduled restart (start the server again).\n";

// Calls `visit` with each argument that is not the value of a value option, and its index.
template <class Visit>
void for_each_option_argument(int argc, const char* const* argv, Visit&& visit) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string_view argument = argv[i];
        visit(argument, i);
        for (const std::string_view option : kValueOptions) {
            if (argument == option) {
                // Stepping over the value keeps "--config --check-config" from counting as a
                // request for the check. When the option is the last argument, the index moves
                // past argc and the loop ends.
                ++i;  // its value
                break;
            }
        }
    }
}

bool is_known_option(std::string_view argument) {
    return std::find(kValueOptions.begin(), kValueOptions.end(), argument) != kValueOptions.end() ||
           std::find(kFlagOptions.begin(), kFlagOptions.end(), argument) != kFlagOptions.end();
}

std::vector<std::string> option_names() {
    std::vector<std::string> names(kValueOptions.begin(), kValueOptions.end());
    names.insert(names.end(), kFlagOptions.begin(), kFlagOptions.end());
    return names;
}

// What an unknown argument was probably meant as: a name=value joined in one argument, a short
// form, or a misspelt option name.
std::string meant_option(std::string_view argument) {
    // Only a value option is split at the first equals sign: "--port=7000" becomes "--port 7000".
    // With a misspelt name, such as "--prot=7000", the whole argument goes on to the nearest-name
    // search, where the joined value counts as extra edits.
    const std::size_t equals = argument.find('=');
    if (argument.rfind("--", 0) == 0 && equals != std::string_view::npos) {
        const std::string_view name = argument.substr(0, equals);
        if (std::find(kValueOptions.begin(), kValueOptions.end(), name) != kValueOptions.end()) {
            return std::string(name) + " " + std::string(argument.substr(equals + 1));
        }
    }
    // The short forms other programs take; this one takes none.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kShortForms = {
        {{"-h", "--help"}, {"-v", "--version"}, {"-c", "--config"}, {"-p", "--port"}}};
    // These need their own table because the nearest-name search allows one edit for so short a
    // name, and "-h" is four insertions away from "--help".
    for (const auto& [shortForm, option] : kShortForms) {
        if (argument == shortForm) return std::string(option);
    }
    // A word without a leading dash, such as a stray value, gets no suggestion.
    if (argument.rfind("-", 0) != 0) return {};
    return nearest_name(argument, option_names()).value_or("");
}

}  // namespace

bool wants_config_check(int argc, const char* const* argv) {
    bool wanted = false;
    for_each_option_argument(argc, argv, [&](std::string_view argument, int) {
        if (argument == "--check-config") wanted = true;
    });
    return wanted;
}

std::vector<std::string> unknown_command_line_arguments(int argc, const char* const* argv) {
    std::vector<std::string> lines;
    for_each_option_argument(argc, argv, [&](std::string_view argument, int index) {
        // This test has to come before is_known_option, which would accept the option and drop the
        // message. With "--port" as the final argument, find_option has no value to return.
        const bool valueOption = std::find(kValueOptions.begin(), kValueOptions.end(), argument) != kValueOptions.end();
        if (valueOption && index == argc - 1) {
            lines.push_back("command line: " + std::string(argument) +
                            " is the last argument and has no value; it is ignored");
            return;
        }
        if (is_known_option(argument)) return;
        std::string line = "command line: unknown argument \"" + std::string(argument) + "\" is ignored";
        if (const std::string meant = meant_option(argument); !meant.empty()) {
            line += "; did you mean " + meant + "?";
        }
        lines.push_back(std::move(line));
    });
    return lines;
}

// The loop skips values as for_each_option_argument does but returns at the first hit, so
// "--version --help" gives Version and "--config --help" gives None.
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

std::string information_text(InformationRequest request, std::uint16_t protocol_version) {
    switch (request) {
        case InformationRequest::Help: return kHelpText;
        case InformationRequest::Version:
            return std::string("qelmp-server ") + kServerVersion + " (game protocol " +
                   std::to_string(protocol_version) + ")\n";
        case InformationRequest::None: break;
    }
    return {};
}

// Compares the full signed 64-bit value before converting, so -1 becomes 500 and does not wrap to
// a large distance; 200001 becomes 200000.
double clamp_sync_distance(std::int64_t value) {
    if (value < 500) return 500.0;
    if (value > 200000) return 200000.0;
    return static_cast<double>(value);
}

}  // namespace QELMP::Server
