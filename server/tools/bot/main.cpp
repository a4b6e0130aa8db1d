// qelmp-bot: headless players for trying and testing game modes. See docs/scripting/guide.md,
// "Playing your game mode".
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "BotClient.h"
#include "BotScript.h"

namespace {

using namespace QELMP::Bot;

// Runs one or more headless bots against a server from the command line. Options are checked
// first, then the bots are built and joined, and no script line runs unless all of them got in.
// Flags such as --say and --walk are turned into script lines, so they take the same path through
// BotGroup::run as lines from a file or from standard input. Flag lines come first, then the file,
// then standard input, and the first line that fails ends the process with its own exit code.
constexpr int kExitOk = 0;
constexpr int kExitCommandFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotJoined = 3;

const char* kUsage =
    "usage: qelmp-bot --port PORT [options] [--script FILE | -]\n"
    "  --host HOST          server address (127.0.0.1)\n"
    "  --port PORT          the server's game port (server.port)\n"
    "  --name NAME          player name (Bot); with --count the bots are NAME1, NAME2, ...\n"
    "  --key FILE           device key file, made when missing: the same file joins as the same player\n"
    "  --key-dir DIR        one key file per bot name in DIR (NAME.key)\n"
    "  --password TEXT      the join password (server.password)\n"
    "  --count N            N bots in this process, each running the script (1)\n"
    "  --feature-level N    the client feature level the hello declares (12: custom keys)\n"
    "  --join-timeout MS    how long to wait for admission (10000)\n"
    "  --say TEXT           say a chat line (or a /command) after joining\n"
    "  --walk X,Y,Z         walk to the point (script units) after joining\n"
    "  --stay MS            stay connected MS milliseconds before the script ends\n"
    "  --script FILE        run the line script in FILE; \"-\" (or no script and no --say, --walk,\n"
    "                       --stay) reads it from standard input\n"
    "Script commands, one a line (# starts a comment):\n"
    "  say TEXT | event CHANNEL NAME [VALUES...] | walk X Y [Z] | path X Y Z, X Y Z, ...\n"
    "  wait event NAME [MS] | wait chat TEXT | wait spawn [MS] | attack ID | where | sleep MS | leave\n"
    "Exit codes: 0 done, 1 a command could not be carried out, 2 bad usage, 3 a bot did not join.\n";

// True when the whole text is one number within the range. An empty text leaves `end` at `text`,
// and "80x" leaves it at the x, so both are refused. A number too big for strtoll comes back as
// the largest long long, which lies above the limits used here and is refused as well. `out` is
// written even when the result is false.
bool number_arg(const char* text, long long low, long long high, long long& out) {
    char* end = nullptr;
    out = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && out >= low && out <= high;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", name = "Bot", key_file, key_dir, password, script;
    long long port = 0, count = 1, feature_level = kBotFeatureLevel, join_timeout = 10000;
    std::vector<std::string> preset;  // lines the flags stand for
    bool read_stdin = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the current option's value. It moves the loop's own `i`, so
        // the value is not read again as an option, and it must be called once per option.
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qelmp-bot: %s needs a value\n%s", arg.c_str(), kUsage);
                std::exit(kExitUsage);
            }
            return argv[++i];
        };
        const auto number = [&](long long low, long long high, long long& out) {
            const char* text = value();
            if (!number_arg(text, low, high, out)) {
                std::fprintf(stderr, "qelmp-bot: %s must be a whole number from %lld to %lld, not \"%s\"\n",
                             arg.c_str(), low, high, text);
                std::exit(kExitUsage);
            }
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--host") {
            host = value();
        } else if (arg == "--port") {
            number(1, 65535, port);
        } else if (arg == "--name") {
            name = value();
        } else if (arg == "--key") {
            key_file = value();
        } else if (arg == "--key-dir") {
            key_dir = value();
        } else if (arg == "--password") {
            password = value();
        } else if (arg == "--count") {
            number(1, 1000, count);
        } else if (arg == "--feature-level") {
            // The upper limit is the largest 32-bit unsigned value, so the cast to uint32_t
            // further down loses nothing.
            number(0, 4294967295LL, feature_level);
        } else if (arg == "--join-timeout") {
            number(1, 600000, join_timeout);
        } else if (arg == "--say") {
            preset.push_back(std::string("say ") + value());
        } else if (arg == "--walk") {
            std::string point = value();
            // The walk command takes its numbers as separate words, so "10,20,5" becomes the line
            // "walk 10 20 5".
            for (char& c : point) c = c == ',' ? ' ' : c;
            preset.push_back("walk " + point);
        } else if (arg == "--stay") {
            long long ms = 0;
            number(0, 86400000, ms);
            preset.push_back("sleep " + std::to_string(ms));
        } else if (arg == "--script") {
            script = value();
            // "-" is kept out of the file branch below by this flag. A later --script replaces an
            // earlier one, including this choice.
            read_stdin = script == "-";
        } else if (arg == "-") {
            read_stdin = true;
        } else {
            std::fprintf(stderr, "qelmp-bot: unknown option %s\n%s", arg.c_str(), kUsage);
            return kExitUsage;
        }
    }
    // 0 can't come from the option, whose range starts at 1, so it still means that no port was
    // given.
    if (port == 0) {
        std::fprintf(stderr, "qelmp-bot: --port is required\n%s", kUsage);
        return kExitUsage;
    }
    if (!key_file.empty() && count > 1) {
        std::fprintf(stderr, "qelmp-bot: one --key file is one player: use --key-dir with --count\n");
        return kExitUsage;
    }
    // With nothing to run from the flags or a file, commands are expected on standard input.
    if (script.empty() && preset.empty()) read_stdin = true;

    std::vector<std::string> lines = preset;
    if (!script.empty() && !read_stdin) {
        std::ifstream in(script);
        if (!in) {
            std::fprintf(stderr, "qelmp-bot: cannot read the script %s\n", script.c_str());
            return kExitUsage;
        }
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }

    std::vector<std::unique_ptr<BotClient>> bots;
    try {
        if (!key_dir.empty()) std::filesystem::create_directories(key_dir);
        for (long long n = 1; n <= count; ++n) {
            BotClient::Options options;
            options.host = host;
            options.port = static_cast<std::uint16_t>(port);
            // A lone bot keeps the plain name; with --count 3 and the name Bot they are Bot1, Bot2
            // and Bot3.
            options.name = count > 1 ? name + std::to_string(n) : name;
            options.password = password;
            options.feature_level = static_cast<std::uint32_t>(feature_level);
            // --key wins over --key-dir. With --key-dir keys, Bot2 gets keys/Bot2.key; with
            // neither option the path stays empty.
            options.key_file = !key_file.empty()  ? key_file
                               : !key_dir.empty() ? (std::filesystem::path(key_dir) / (options.name + ".key")).string()
                                                  : "";
            const std::string label = options.name;
            // The label is captured by value because the callback outlives this pass of the loop,
            // and `options` is moved into the bot. Flushing after each line lets a program reading
            // through a pipe see it at once.
            options.report = [label](const std::string& line) {
                std::printf("%s: %s\n", label.c_str(), line.c_str());
                std::fflush(stdout);
            };
            bots.push_back(std::make_unique<BotClient>(std::move(options)));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelmp-bot: %s\n", e.what());
        return kExitUsage;
    }

    int status = kExitOk;
    // The loop goes on after a failure so that each bot that did not join is reported before the
    // process exits.
    for (auto& bot : bots) {
        if (!bot->join(static_cast<int>(join_timeout))) {
            std::fprintf(stderr, "qelmp-bot: %s did not join: %s\n", bot->name().c_str(), bot->failure().c_str());
            status = kExitNotJoined;
        }
    }
    if (status != kExitOk) return status;

    // The group owns the bots from here on and `bots` is left empty, so later code must go through
    // group.bots().
    BotGroup group(std::move(bots));
    group.print = [&group](std::size_t b, const std::string& line) {
        std::printf("%s: %s\n", group.bots()[b]->name().c_str(), line.c_str());
        std::fflush(stdout);
    };
    bool all_left = false;
    const auto run_line = [&](const std::string& line, std::size_t number) {
        if (const auto error = group.run(line)) {
            std::fprintf(stderr, "qelmp-bot: line %zu (%s): %s\n", number, line.c_str(), error->c_str());
            return false;
        }
        all_left = split_words(line) == std::vector<std::string>{"leave"};
        return true;
    };
    std::size_t number = 0;
    for (const std::string& line : lines) {
        if (!run_line(line, ++number)) return kExitCommandFailed;
        if (all_left) return kExitOk;
    }
    if (read_stdin) {
        // Lines are read as they come while the bots keep being serviced (a bot that stops
        // sending movement is relayed as standing and, after 10 s, streamed out).
        std::string pending;
        bool open = true;
        while (open) {
            pollfd input{0, POLLIN, 0};
            // The zero time-out makes this a mere check for input. The waiting is done in idle(),
            // which services the bots meanwhile; a blocking read here would stop them.
            if (poll(&input, 1, 0) > 0) {
                char buffer[4096];
                const ssize_t n = read(0, buffer, sizeof buffer);
                // poll also reports a closed input as ready, and read then gives 0. That or an
                // error ends the loop once the lines already received have been run.
                if (n <= 0) {
                    open = false;
                } else {
                    pending.append(buffer, static_cast<std::size_t>(n));
                }
            } else {
                group.idle(10);
            }
            // One read may bring several lines or part of one. After "say a\nsay" the first
            // command runs and "say" stays in `pending` until the rest arrives.
            for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!run_line(line, ++number)) return kExitCommandFailed;
                if (all_left) return kExitOk;
            }
        }
        // A last line that has no newline is still run.
        if (!pending.empty() && !run_line(pending, ++number)) return kExitCommandFailed;
    }
    // Reached when no `leave` line ended the script, so the bots are taken off the server here.
    for (auto& bot : group.bots()) bot->leave(3000);
    return kExitOk;
}
