// Fuzzes the statement formatter and the connection option parser. Traps when a statement
// without parameters does not copy through unchanged, or when a formatted statement, scanned
// again, finds a placeholder or a quote or comment the values opened: the literals and
// identifiers written into the text must leave the scanner where it was.
//
// Input: parts split at byte 0xFE. Byte 0 of the first part picks what runs; the first part's
// rest is the statement (or the connection text), the other parts the parameters (or the
// option text, the user and the password).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "services/database/DatabaseConnectionOptions.h"
#include "services/database/SqlStatementFormat.h"

namespace {

using namespace QELMP::Server;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sql format invariant broken: %s\n", what);
    std::abort();
}

std::vector<std::string> split_parts(std::string_view input) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 8) {
        const std::size_t end = input.find('\xFE', start);
        parts.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

void fuzz_statement(const std::string& sql, const std::vector<std::string>& values, bool inline_literals) {
    std::vector<DatabaseValue> params(values.begin(), values.end());
    std::string out;
    std::vector<DatabaseValue> bound;
    std::string error;
    if (!format_sql_statement(sql, params, inline_literals, out, bound, error)) {
        if (error.empty()) fail("a refusal without a message");
        return;
    }
    if (params.empty() && out != sql) fail("a statement without parameters changed");
    if (!inline_literals) return;
    std::string again;
    if (!format_sql_statement(out, {}, false, again, bound, error)) fail("a written value holds a placeholder");
    if (again != out) fail("the second scan changed the text");
    // The written text must also end in the state the original ended in: append a probe.
    std::string probe_sql = sql + "\n?";
    std::string probe_out = out + "\n?";
    params.push_back(std::string("x"));
    std::vector<DatabaseValue> bound_a, bound_b;
    const bool a = format_sql_statement(probe_sql, params, false, again, bound_a, error);
    const bool b = format_sql_statement(probe_out, {std::string("x")}, false, again, bound_b, error);
    if (a != b) fail("a written value changed the state the statement ends in");
}

void fuzz_options(const std::vector<std::string>& parts) {
    const auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    DatabaseServiceConfig config;
    DatabaseConnectionOptions options;
    std::string error;
    if (!parse_database_connection_options(part(0), part(2), part(3), part(1), config, options, error)) {
        if (error.empty()) fail("an option refusal without a message");
        return;
    }
    if (options.host.empty() || options.database.empty() || options.user.empty()) fail("an incomplete record");
    if (options.connect_timeout_ms < 100 || options.connect_timeout_ms > config.connectTimeoutMs) {
        fail("a time-out above the configuration");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::vector<std::string> parts = split_parts(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (mode & 0x80) {
        fuzz_options(parts);
        return 0;
    }
    const std::string sql = parts.front();
    parts.erase(parts.begin());
    fuzz_statement(sql, parts, (mode & 1) != 0);
    return 0;
}
