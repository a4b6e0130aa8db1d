#pragma once
// The bot's line script: one command a line, run by every bot of a group in step. Each command
// either completes or fails with a message that names what could not be done.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BotClient.h"

namespace QELMP::Bot {

// Waits give up after this long unless the command names its own time-out.
inline constexpr int kDefaultWaitMs = 10000;

// The words of a script line: split at spaces, "double quoted" words kept whole.
std::vector<std::string> split_words(const std::string& line);
// A word as a client event value: true/false/nil, an integer, a number, or else a string.
Server::ScriptValue value_of_word(const std::string& word);

class BotGroup {
public:
    explicit BotGroup(std::vector<std::unique_ptr<BotClient>> bots) : bots_(std::move(bots)), taken_(bots_.size()) {}

    // Runs one line; nullopt when it was carried out, else what went wrong.
    std::optional<std::string> run(const std::string& line);
    // Services every bot for `ms` milliseconds.
    void idle(int ms);
    // The event lines a wait found are printed through this.
    std::function<void(std::size_t bot, const std::string&)> print;

    std::vector<std::unique_ptr<BotClient>>& bots() { return bots_; }

private:
    std::optional<std::string> wait_for(const std::vector<std::string>& words);
    bool service_until(const std::function<bool()>& done, int timeout_ms);

    std::vector<std::unique_ptr<BotClient>> bots_;
    std::vector<std::vector<bool>> taken_;  // per bot: the events a wait has found (each is found once)
};

}  // namespace QELMP::Bot
