// "run <resource> <lua>": a line of Lua evaluated in a running resource, for a script author
// asking the resource a question. It runs code as the resource, so it exists only while
// scripting.allowRun is true (the executor dispatches it then), needs command.run like any
// command, and its audit line holds the code as sent.
#include <string>

#include "admission/commands/AdminCommandParts.h"
#include "admission/commands/CommandTokenizer.h"
#include "core/config/ServerConfig.h"
#include "resources/ResourceManager.h"

namespace QELMP::Server::AdminCommands {

AdminCommandResult run(AdminCommandContext& context, const AdminCommand& command) {
    const std::string resource = raw_line_word(command.line, 1);
    std::string code = raw_line_word(command.line, 2, true);
    while (!code.empty() && (code.back() == ' ' || code.back() == '\t')) code.pop_back();
    if (resource.empty() || code.empty()) return fail("Usage: run <resource> <lua>");
    std::string output;
    if (!context.resources.run_console_line(resource, code, output)) return fail("Error: " + output);
    return answer(output);
}

}  // namespace QELMP::Server::AdminCommands
