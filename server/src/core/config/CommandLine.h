#pragma once
// The server's command line: option name and value as two arguments, no short forms; "--help"
// and "--version" answer without starting anything, "--check-config" checks the configuration
// without starting it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QELMP::Server {

// The value after the first argument (1 .. argc-2) equal to `name`; the last argument is never an
// option name, since no value could follow it.
std::optional<std::string> find_option(int argc, const char* const* argv, const std::string& name);

// A decimal integer exactly as written: an optional sign, then digits and nothing else, within
// 64 bits. Anything else (no digits, trailing characters, white space, too many digits) is none,
// so a typo is refused instead of read as a number nobody wrote.
std::optional<std::int64_t> parse_command_line_integer(const std::string& text);

// One numeric option as given: its text, and its value when the text is a number.
struct NumericOption {
    std::string text;
    std::optional<std::int64_t> value;
};

// The overrides gathered from the command line, before the game host is created. Nothing is
// narrowed here: the start-up checks each value against its range as written.
struct CommandLineOverrides {
    std::optional<NumericOption> gamePort;      // "--port"
    std::optional<NumericOption> httpPort;      // "--http-port"
    std::optional<NumericOption> maxPlayers;    // "--max-players"
    std::optional<NumericOption> syncDistance;  // "--sync-distance"
    std::optional<NumericOption> runMs;         // "--run-ms"; 0 or less means unbounded
};

// Every option but "--config", which the configuration step reads by itself.
CommandLineOverrides read_command_line_overrides(int argc, const char* const* argv);

// "--help" or "--version" (the first of them) anywhere but in an option's value; other unknown
// arguments are ignored.
enum class InformationRequest { None, Help, Version };
InformationRequest find_information_request(int argc, const char* const* argv);
// What the request prints on standard output before the process exits with 0; "--version" names
// the game protocol the server speaks, which the entry point hands in from the wire protocol.
std::string information_text(InformationRequest request, std::uint16_t protocol_version);

// Whether "--check-config" stands anywhere but in an option's value.
bool wants_config_check(int argc, const char* const* argv);

// The arguments the server does not take, each as one line naming it, with the option meant
// where one is near ("--port=7000": "did you mean --port 7000?"); an option given as the last
// argument, which has no value, is named too.
std::vector<std::string> unknown_command_line_arguments(int argc, const char* const* argv);

// The synchronisation distance in effect, clamped to 500 .. 200000 with a signed comparison.
double clamp_sync_distance(std::int64_t value);

}  // namespace QELMP::Server
