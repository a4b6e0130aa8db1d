/*
 * Runs a small line-based script against a group of bots. A line is split into words, the first
 * word picks the command, and the command is applied to the bots in turn. Commands that need an
 * outcome then keep servicing the whole group until a condition holds or a time limit passes,
 * because the bots make progress only while they are serviced. An empty optional means success;
 * otherwise it holds the message for the user. Events used up by one wait are marked in taken_, so
 * later waits look past them.
 */
#include "BotScript.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace QELMP::Bot {
namespace {

using Server::ScriptValue;

// The whole word must be a number: "12x" leaves end at the "x" and fails. Infinity and NaN, which
// strtod accepts, are refused, and so is a quoted word because of its leading mark.
bool parse_number(const std::string& word, double& out) {
    if (word.empty()) return false;
    char* end = nullptr;
    out = std::strtod(word.c_str(), &end);
    return end != nullptr && *end == '\0' && std::isfinite(out);
}

// A missing word counts as success and leaves the caller's default in place. Values run from 0 to
// 3600000 ms, one hour, which also keeps the cast to int in range; a fraction is cut off.
bool parse_timeout(const std::vector<std::string>& words, std::size_t at, int& out) {
    if (words.size() <= at) return true;
    double value = 0;
    if (!parse_number(words[at], value) || value < 0 || value > 3600000) return false;
    out = static_cast<int>(value);
    return true;
}

// X and Y are required, while a missing Z stays 0. Words after the third are not looked at.
bool parse_point(const std::vector<std::string>& words, std::size_t from, std::array<double, 3>& point) {
    if (words.size() < from + 2) return false;
    point = {0, 0, 0};
    for (std::size_t i = 0; i < 3 && from + i < words.size(); ++i) {
        if (!parse_number(words[from + i], point[i])) return false;
    }
    return true;
}

// Words are joined with single spaces, so runs of blanks between them shrink to one; blanks inside
// a quoted word survive.
std::string rest_of(const std::vector<std::string>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
    return out;
}

}  // namespace

// Splits at spaces and tabs, with double quotes keeping blanks inside a word. The line say "a b" c
// gives three words: say, then a b with a leading quote mark, then c. No returned word is empty,
// since even "" yields its mark.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string word;
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                // A backslash is dropped and the next character is taken as it stands, so an
                // escaped quote does not end the word.
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                word += line[i++];
            }
            // Steps over the closing quote. If the quote was left open, the word has taken the
            // rest of the line and the index just moves past the end, which stops the outer loop.
            ++i;
            words.push_back("\"" + word);  // the mark keeps a quoted word a string
            continue;
        }
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
        words.push_back(word);
    }
    return words;
}

static std::string unquoted(const std::string& word) { return !word.empty() && word[0] == '"' ? word.substr(1) : word; }

// The order of the tests decides the type. A quoted word is a string even if it reads 5 or true;
// then 5 becomes an integer, 5.0 a double, and 5x falls through to a string.
ScriptValue value_of_word(const std::string& word) {
    if (!word.empty() && word[0] == '"') return ScriptValue::from_string(word.substr(1));
    if (word == "true") return ScriptValue::from_bool(true);
    if (word == "false") return ScriptValue::from_bool(false);
    if (word == "nil") return ScriptValue::nil();
    char* end = nullptr;
    const long long integer = std::strtoll(word.c_str(), &end, 10);
    // An empty word also leaves end at the terminator, so it has to be excluded here or it would
    // become the integer 0.
    if (!word.empty() && *end == '\0') return ScriptValue::from_integer(integer);
    double number = 0;
    if (parse_number(word, number)) return ScriptValue::from_double(number);
    return ScriptValue::from_string(word);
}

// The condition is tested before the clock, so a timeout of 0 still gets one check and whatever
// the last round of servicing brought in is seen before giving up.
bool BotGroup::service_until(const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A lone bot may block for 2 ms waiting for traffic. In a group those waits would add up:
        // 100 bots at 2 ms make 200 ms a round, well over the 50 ms movement interval. Groups
        // therefore poll without waiting and pause once per round in idle.
        for (auto& bot : bots_) bot->service(bots_.size() > 1 ? 0 : 2);
        if (bots_.size() > 1) idle(0);
    }
}

// The loop tests the clock last, so idle(0) still services each bot once and, for a group, sleeps
// 1 ms.
void BotGroup::idle(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        for (auto& bot : bots_) bot->service(bots_.size() > 1 ? 0 : 2);
        if (bots_.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
}

// Waits until each bot has a matching event of its own. Events that arrived before the wait also
// count unless an earlier wait took them, so a quick answer to the previous command is not missed.
std::optional<std::string> BotGroup::wait_for(const std::vector<std::string>& words) {
    // wait event NAME [TIMEOUT] | wait chat TEXT... | wait spawn [TIMEOUT]
    if (words.size() < 2) return "wait needs what to wait for: event NAME, chat TEXT or spawn";
    const std::string& kind = words[1];
    int timeout = kDefaultWaitMs;
    std::string wanted;
    if (kind == "event") {
        if (words.size() < 3 || !parse_timeout(words, 3, timeout)) return "usage: wait event NAME [TIMEOUT_MS]";
        wanted = unquoted(words[2]);
    } else if (kind == "chat") {
        if (words.size() < 3) return "usage: wait chat TEXT";
        wanted = unquoted(rest_of(words, 2));
    } else if (kind == "spawn") {
        if (!parse_timeout(words, 2, timeout)) return "usage: wait spawn [TIMEOUT_MS]";
    } else {
        return "cannot wait for \"" + kind + "\": event NAME, chat TEXT or spawn";
    }
    // Holds positions rather than pointers, because the event lists can grow and move while the
    // bots are serviced.
    std::vector<std::optional<std::size_t>> found(bots_.size());
    // An event wait compares the name alone, on whichever channel it came. The other two kinds
    // check that the first argument exists and is a string before reading it; chat accepts the
    // wanted text anywhere within the line.
    const auto matches = [&](const ReceivedEvent& event) {
        if (kind == "event") return event.name == wanted;
        if (kind == "spawn")
            return event.name == "qel:playerControl:v1" && !event.arguments.empty() && event.arguments[0].is_string() &&
                   event.arguments[0].as_string() == "spawn";
        return event.channel == "chat" && event.name == "qel:chatOutput" && !event.arguments.empty() &&
               event.arguments[0].is_string() && event.arguments[0].as_string().find(wanted) != std::string::npos;
    };
    const bool all = service_until(
        [&] {
            bool every = true;
            for (std::size_t b = 0; b < bots_.size(); ++b) {
                const auto& events = bots_[b]->events();
                // Newly received events get an unset mark; marks from earlier waits are kept.
                taken_[b].resize(events.size());
                for (std::size_t i = 0; !found[b] && i < events.size(); ++i) {
                    if (!taken_[b][i] && matches(events[i])) found[b] = i;
                }
                every = every && found[b].has_value();
            }
            return every;
        },
        timeout);
    // Marking happens even after a timeout, so the bots that did match have used up their event.
    // Two waits for the same name in a row take the first and then the second such event.
    for (std::size_t b = 0; b < bots_.size(); ++b) {
        if (!found[b]) continue;
        taken_[b][*found[b]] = true;
        if (print) print(b, "got " + format_event(bots_[b]->events()[*found[b]]));
    }
    if (all) return std::nullopt;
    for (std::size_t b = 0; b < bots_.size(); ++b) {
        if (!found[b]) {
            const std::string what = kind == "spawn" ? "a spawn" : kind + " \"" + wanted + "\"";
            return bots_[b]->name() + " received no " + what + " within " + std::to_string(timeout) + " ms" +
                   (bots_[b]->disconnected() ? " (disconnected: " + bots_[b]->failure() + ")" : "");
        }
    }
    return std::nullopt;
}

std::optional<std::string> BotGroup::run(const std::string& line) {
    const std::vector<std::string> words = split_words(line);
    // Indexing the first character is valid because split_words returns no empty words.
    if (words.empty() || words[0][0] == '#') return std::nullopt;
    const std::string& command = words[0];
    // One bot off the server stops the command for the whole group before anything is sent. Only
    // sleep still runs.
    for (auto& bot : bots_) {
        if (!bot->joined() && command != "sleep") {
            return bot->name() + " is not connected" + (bot->failure().empty() ? "" : ": " + bot->failure());
        }
    }
    if (command == "say") {
        if (words.size() < 2) return "usage: say TEXT";
        for (auto& bot : bots_) {
            // A failure ends the loop at once, so bots earlier in the list have already sent the
            // line.
            if (!bot->say(unquoted(rest_of(words, 1)))) return "the line cannot be sent (1 to 32768 bytes)";
        }
        return std::nullopt;
    }
    if (command == "event") {
        if (words.size() < 3) return "usage: event CHANNEL NAME [VALUES...]";
        Server::ScriptValueList values;
        // Only the values are typed; the channel and name stay text even when they look like
        // numbers.
        for (std::size_t i = 3; i < words.size(); ++i) values.push_back(value_of_word(words[i]));
        for (auto& bot : bots_) {
            if (!bot->send_event(unquoted(words[1]), unquoted(words[2]), values)) {
                return "the event cannot be sent: a channel of 1 to 96 and a name of 1 to 128 bytes, at most 32 "
                       "values";
            }
        }
        return std::nullopt;
    }
    if (command == "walk" || command == "path") {
        // walk X Y [Z] [TIMEOUT_MS]; path X Y Z, X Y Z, ... (points split at commas)
        std::vector<std::array<double, 3>> points;
        int timeout = 60000;
        if (command == "walk") {
            std::array<double, 3> point{};
            if (!parse_point(words, 1, point)) return "usage: walk X Y [Z] (script units)";
            points.push_back(point);
        } else {
            std::string text = rest_of(words, 1);
            std::size_t start = 0;
            // For "1 2 0,3 4" the comma is at 5, giving the piece "1 2 0"; the next piece runs
            // from 6 to the end at 9, and start becomes 10, which ends the loop. With a trailing
            // comma start equals the size, so one more, empty piece is read and rejected.
            while (start <= text.size()) {
                const std::size_t comma = std::min(text.find(',', start), text.size());
                const std::vector<std::string> part = split_words(text.substr(start, comma - start));
                // The extra first word stands where the command word is in walk, so the point
                // begins at index 1 in both cases.
                std::vector<std::string> with_head{"path"};
                with_head.insert(with_head.end(), part.begin(), part.end());
                std::array<double, 3> point{};
                if (!parse_point(with_head, 1, point)) return "usage: path X Y Z, X Y Z, ... (script units)";
                points.push_back(point);
                start = comma + 1;
            }
        }
        for (auto& bot : bots_) bot->walk(points);
        if (!service_until(
                [&] {
                    // The first bot that is walking or off the server decides: a walking one keeps
                    // the wait going, a disconnected one ends it, since its walk cannot finish.
                    // The loop after the wait then reports the disconnection.
                    for (auto& bot : bots_)
                        if (bot->walking() || !bot->joined()) return !bot->joined();
                    return true;
                },
                timeout)) {
            return "the walk did not end within " + std::to_string(timeout) + " ms";
        }
        for (auto& bot : bots_) {
            if (!bot->joined()) return bot->name() + " was disconnected while walking: " + bot->failure();
        }
        return std::nullopt;
    }
    if (command == "wait") return wait_for(words);
    if (command == "attack") {
        double target = 0;
        // The range check keeps the later cast to 32 bits defined. A double holds each integer in
        // this range exactly.
        if (words.size() != 2 || !parse_number(words[1], target) || target < 1 || target > 4294967295.0)
            return "usage: attack ID (a player or NPC id)";
        std::vector<std::uint32_t> swings;
        // The whole group waits for its previous swings to end, so the new ones go out together.
        service_until(
            [&] {
                for (auto& bot : bots_)
                    if (!bot->ready_to_swing()) return false;
                return true;
            },
            kDefaultWaitMs);
        // The sequence numbers are stored in bot order, so swings[b] belongs to bots_[b] when the
        // answers are looked up.
        for (auto& bot : bots_) swings.push_back(bot->attack(static_cast<std::uint32_t>(target)));
        // Each swing waits for the server's answer (printed as "hit ... result=...").
        const bool answered = service_until(
            [&] {
                for (std::size_t b = 0; b < bots_.size(); ++b)
                    if (bots_[b]->hit_answer(swings[b]) == nullptr) return false;
                return true;
            },
            kDefaultWaitMs);
        if (!answered) return "the server did not answer the swing at " + words[1];
        return std::nullopt;
    }
    if (command == "sleep") {
        int ms = 0;
        // The word count is checked here because parse_timeout accepts a missing word.
        if (words.size() != 2 || !parse_timeout(words, 1, ms)) return "usage: sleep MS";
        idle(ms);
        return std::nullopt;
    }
    if (command == "where") {
        for (std::size_t b = 0; b < bots_.size(); ++b) {
            const auto at = bots_[b]->position();
            char text[128];
            std::snprintf(text, sizeof text, "at %.2f %.2f %.2f facing %.0f", at[0], at[1], at[2], at[3]);
            if (print) print(b, text);
        }
        return std::nullopt;
    }
    if (command == "leave") {
        // The bots leave one after another, each with up to 3000 ms, so ten bots can take up to
        // about 30 seconds.
        for (auto& bot : bots_) bot->leave(3000);
        return std::nullopt;
    }
    return "unknown command \"" + command + "\" (say, event, walk, path, wait, attack, sleep, where, leave)";
}

}  // namespace QELMP::Bot
