/*
 * Runs the operator commands that show or change the world's time, its rate and its weather.
 * Without arguments each command only reports the current state from the clock. With arguments it
 * parses the text, lets the clock accept or refuse the values, broadcasts, calls the matching
 * change hook and answers. Every refusal returns before the broadcast, so neither clients nor
 * hooks hear of a change that did not happen.
 */
#include "admission/commands/WorldEnvironmentCommands.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

#include "core/foundation/Weather.h"
#include "world/environment/WorldEnvironmentClock.h"

namespace QELMP::Server {

namespace {

AdminCommandResult answer(std::string output) {
    return AdminCommandResult{.ok = true, .output = std::move(output), .missingRight = {}};
}
AdminCommandResult fail(std::string output) {
    return AdminCommandResult{.ok = false, .output = std::move(output), .missingRight = {}};
}

// An unsigned decimal number that fills the whole text: no sign, no blank, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t maximum) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The stop position catches trailing text: "12x" parses as 12 but stops before the x, so it is
    // refused.
    if (text.empty() || error != std::errc{} || stop != end || value > maximum) return std::nullopt;
    return value;
}

// Pads to at least two digits, so 5 becomes "05" and 23 stays "23".
std::string two_digits(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", value);
    return text;
}

void broadcast(const WorldEnvironmentCommandContext& context) {
    // Calling an empty std::function throws std::bad_function_call, hence the test here and before
    // each change hook.
    if (context.hooks.broadcast) context.hooks.broadcast();
}

}  // namespace

AdminCommandResult run_time_command(WorldEnvironmentCommandContext& context, const CommandArguments& arguments,
                                    std::uint64_t now_ms) {
    // Read before the arguments are looked at, because setting a time without a day needs the
    // current day as well.
    const WorldEnvironmentSnapshot now = read_world_environment(context.clock.build_packet(now_ms));
    if (arguments.empty()) {
        return answer("Time day=" + std::to_string(now.day) + " " + two_digits(now.hour()) + ":" +
                      two_digits(now.minute()));
    }
    if (arguments.size() > 2) return fail("Usage: time HH:MM [day]");

    const std::string_view clock_text = arguments[0];
    // Splits at the first colon: "7:5" gives 7 and 5 and is accepted as 07:05, while "1:2:3"
    // leaves "2:3" as the minute, which does not parse.
    const std::size_t colon = clock_text.find(':');
    if (colon == std::string_view::npos) return fail("Time must use HH:MM.");
    // Read wide so that an hour like 65544 is refused instead of wrapping into range.
    const auto hour = parse_unsigned(clock_text.substr(0, colon), std::numeric_limits<std::uint64_t>::max());
    const auto minute = parse_unsigned(clock_text.substr(colon + 1), std::numeric_limits<std::uint64_t>::max());

    // Kept at 64 bits until the range test below, so a huge day is refused rather than cut down to
    // a valid one.
    std::uint64_t day = now.day;
    if (arguments.size() == 2) {
        const auto given = parse_unsigned(arguments[1], std::numeric_limits<std::uint64_t>::max());
        if (!given) return fail("Invalid day.");
        day = *given;
    }
    // The empty tests must stand before the dereferences. The narrowing casts that follow rely on
    // these limits.
    if (!hour || !minute || *hour > 23 || *minute > 59 || day > kMaxWorldDay) return fail("Invalid time or day.");
    const auto h = static_cast<std::uint16_t>(*hour);
    const auto m = static_cast<std::uint16_t>(*minute);
    const auto d = static_cast<std::uint32_t>(day);
    if (!context.clock.set_time(d, h, m, now_ms)) return fail("Invalid time or day.");

    broadcast(context);
    // The hook takes hour, minute, day, whereas the clock's setter takes the day first.
    if (context.hooks.time_changed) context.hooks.time_changed(h, m, d);
    return answer("World time updated.");
}

AdminCommandResult run_timescale_command(WorldEnvironmentCommandContext& context, const CommandArguments& arguments,
                                         std::uint64_t now_ms) {
    if (arguments.empty()) {
        const WorldEnvironmentSnapshot now = read_world_environment(context.clock.build_packet(now_ms));
        return answer("Milliseconds per game minute: " + std::to_string(now.ms_per_minute));
    }
    if (arguments.size() > 1) return fail("Usage: timescale <msPerGameMinute; 0 pauses>");

    // The 32-bit maximum makes both casts below lossless. Zero passes the parser, being the value
    // the usage text gives for a pause.
    const auto value = parse_unsigned(arguments[0], std::numeric_limits<std::uint32_t>::max());
    if (!value || !context.clock.set_minute_duration(static_cast<std::uint32_t>(*value), now_ms)) {
        return fail("Invalid minute duration.");
    }
    broadcast(context);
    if (context.hooks.minute_duration_changed) {
        context.hooks.minute_duration_changed(static_cast<std::uint32_t>(*value));
    }
    return answer("World time rate updated.");
}

AdminCommandResult run_weather_command(WorldEnvironmentCommandContext& context, const CommandArguments& arguments) {
    // "list" is special only as the sole argument; in "list 500" it is handed to the clock as a
    // weather name.
    if (arguments.size() == 1 && arguments[0] == "list") {
        std::string output = "Weather types:";
        for (std::string_view name : WeatherTable) {
            output += ' ';
            output += name;
        }
        return answer(output);
    }
    if (arguments.empty()) return answer("Weather: " + context.clock.current_weather_name());
    if (arguments.size() > 2) return fail("Usage: weather <type> [transitionMs]");

    // Stays in force unless a second argument replaces it; an explicit 0 is passed on as 0 and
    // does not mean the default.
    std::uint32_t transition = context.default_transition_ms;
    if (arguments.size() == 2) {
        const auto given = parse_unsigned(arguments[1], std::numeric_limits<std::uint32_t>::max());
        if (!given) return fail("Invalid transition time.");
        transition = static_cast<std::uint32_t>(*given);
    }

    // Must be read before the change, or the hook would get the new name twice.
    const std::string previous = context.clock.current_weather_name();
    if (!context.clock.set_weather(arguments[0], transition)) return fail("Unknown weather or invalid transition.");
    // Read back from the clock, so the hook and the answer carry the clock's name for the weather
    // rather than the operator's text.
    const std::string current = context.clock.current_weather_name();

    broadcast(context);
    if (context.hooks.weather_changed) context.hooks.weather_changed(previous, current, transition);
    return answer("Weather changed to " + current + ".");
}

}  // namespace QELMP::Server
