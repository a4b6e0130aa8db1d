#pragma once
// The server's command line: option name and value as two arguments, no short forms; "--help"
// and "--version" answer without starting anything.
#include <cstdint>
#include <optional>
#include <string>

namespace QELMP::Server {

// The value after the first argument (1 .. argc-2) equal to `name`; the last argument is never an
// option name, since no value could follow it.
std::optional<std::string> find_option(int argc, const char* const* argv, const std::string& name);

// Reads a decimal integer the way strtol does with base 10: leading white space and a sign are
// accepted, reading stops at the first non-digit, and text without digits reads as 0.
long long read_decimal(const std::string& text);

// The overrides gathered from the command line, before the game host is created.
struct CommandLineOverrides {
    std::optional<std::int64_t> gamePort;     // "--port", the value itself (its low 16 bits bind)
    std::optional<std::int32_t> httpPort;     // "--http-port", low 32 bits
    std::optional<std::int32_t> maxPlayers;   // "--max-players", low 32 bits
    std::optional<std::int64_t> syncDistance; // "--sync-distance"
    std::int32_t runMs = 0;                   // "--run-ms"; 0 or less means unbounded
};

// Every option but "--config", which the configuration step reads by itself.
CommandLineOverrides read_command_line_overrides(int argc, const char* const* argv);

// "--help" or "--version" (the first of them) anywhere but in an option's value; other unknown
// arguments are ignored.
enum class InformationRequest { None, Help, Version };
InformationRequest find_information_request(int argc, const char* const* argv);
// What the request prints on standard output before the process exits with 0.
std::string information_text(InformationRequest request);

// The synchronisation distance in effect, clamped to 500 .. 200000 with a signed comparison.
double clamp_sync_distance(std::int64_t value);

}  // namespace QELMP::Server
