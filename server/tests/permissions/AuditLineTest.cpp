/*
 * Feeds hand-built commands and results through audit_line and checks the text that comes back.
 * Each case pairs a principal, detail and line with one of three results (ok, denied with a
 * missing right, plain failure) and names the part of the audit line it must produce; the checks
 * after that hold for each case alike.
 */
#include "admission/commands/AdminCommandAudit.h"

#include <gtest/gtest.h>

#include <string>

using namespace QELMP::Server;

namespace {

// The audit shows who ran what and how it ended; a key-like word and the control bytes of a
// hostile line never reach the file as they are.
TEST(AuditLine, NamesThePrincipalMasksSecretsAndEscapesTheLine) {
    // A run of 64 hex digits is masked as <secret>, while the 32 digits of the "serial kept" case
    // stay readable.
    const std::string key(64, 'a');
    struct Case {
        const char* name;
        std::string principal;
        std::string detail;
        std::string line;
        AdminCommandResult result;
        std::string expected;
    };
    // A result that is not ok reads as denied once it names a missing right; the default-built one
    // in the "secret" case reads as failed.
    AdminCommandResult denied;
    denied.missingRight = "command.shutdown";
    AdminCommandResult ok;
    ok.ok = true;
    const Case cases[] = {
        {"console", "", "", "status", ok, "principal=console command=\"status\" outcome=ok"},
        {"key", "rcon:bot", "address=127.0.0.1", "shutdown", denied,
         "principal=rcon:bot address=127.0.0.1 command=\"shutdown\" outcome=denied right=command.shutdown"},
        {"secret", "rcon:default", "", "import " + key + " now", AdminCommandResult{},
         "principal=rcon:default command=\"import <secret> now\" outcome=failed"},
        {"serial kept", "", "", "ban 0123456789abcdef0123456789abcdef", ok,
         "command=\"ban 0123456789abcdef0123456789abcdef\" outcome=ok"},
        {"hostile", "player:0123456789abcdef0123456789abcdef", "name=Bob\nx", "say \"hi\"\n\x1b[2J", ok,
         "name=Bob\\x0ax command=\"say \\\"hi\\\"\\x0a\\x1b[2J\" outcome=ok"},
    };
    for (const Case& c : cases) {
        AdminCommand command;
        command.principal = c.principal;
        command.detail = c.detail;
        command.line = c.line;
        const std::string line = audit_line(command, c.result, 1766167200);
        EXPECT_EQ(line.rfind("2025-12-19T18:00:00Z ", 0), 0u) << c.name << ": " << line;
        // Only a part is compared, so the "serial kept" and "hostile" cases can leave out the
        // principal.
        EXPECT_NE(line.find(c.expected), std::string::npos) << c.name << ": " << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
        EXPECT_EQ(line.find(key), std::string::npos) << c.name;
    }
}

}  // namespace
