// "schedule": restarts and shutdowns announced ahead, and their cancel.
#include "admission/commands/AdminCommandParts.h"
#include "admission/schedule/ShutdownSchedule.h"
#include "core/foundation/SteadyClock.h"

namespace QELMP::Server::AdminCommands {

namespace {

// A day ahead at most: a longer wait is a daily restart time's job.
constexpr std::uint64_t kMaxScheduleMinutes = 1440;
constexpr const char* kScheduleUsage = "Usage: schedule [restart|shutdown <minutes> [message]] | schedule cancel";

}  // namespace

AdminCommandResult schedule(AdminCommandContext& context, const Arguments& arguments) {
    if (context.schedule == nullptr) return fail("Scheduled shutdowns are not available.");
    ShutdownSchedule& schedule = *context.schedule;
    // Read once, so that describing, cancelling and scheduling all work from the same moment.
    const std::uint64_t now = steady_now_ms();
    if (arguments.empty()) return answer(schedule.describe(now));
    // Lowercased, so "Restart" and "CANCEL" work as well.
    const std::string verb = lowercase_ascii(arguments[0]);
    if (verb == "cancel") {
        const std::optional<std::string> cancelled = schedule.cancel(now);
        // An empty optional means there was nothing to cancel, which is reported as a failure.
        return cancelled ? answer(*cancelled) : fail("Nothing is scheduled.");
    }
    if ((verb != "restart" && verb != "shutdown") || arguments.size() < 2) return fail(kScheduleUsage);
    const std::optional<std::uint64_t> minutes = parse_decimal(arguments[1]);
    // Accepts 1 to 1440. Text such as "-5" or "1.5" does not parse and gets the same reply as 0 or
    // 1441.
    if (!minutes || *minutes == 0 || *minutes > kMaxScheduleMinutes) {
        return fail("Minutes must be a whole number from 1 to " + std::to_string(kMaxScheduleMinutes) + ".");
    }
    // Everything after the minutes becomes the message: "restart 10 back soon" passes "back soon".
    // The first parameter is true for a restart and false for a shutdown.
    return answer(schedule.schedule(verb == "restart", *minutes, join_arguments(arguments, 2), now));
}

}  // namespace QELMP::Server::AdminCommands
