#pragma once
// Expands the scripts' statements: "?" is a value, "??" an identifier (a table or column
// name), both recognised only outside quoted texts and comments. Values never enter the text
// as SQL: either they are bound ("?" markers plus the bound list) or they are written as
// literals that cannot end early (strings travel as hexadecimal). Identifiers are checked
// per "." component and back-quoted (SQLite reads back quotes as identifiers too).
//
// The dialects differ in what ends a quoted text and what starts a comment: MySQL reads a
// backslash escape in quoted texts and "#" comments; SQLite reads neither but has "[...]"
// identifiers. Each writes its own string literals.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/database/DatabaseValue.h"

namespace QELMP::Server {

enum class SqlDialect : std::uint8_t { mysql, sqlite };

// Clears out and bound first. With inline_literals every value is written as a literal;
// otherwise each value becomes "?" and joins bound, in order. False with one message in error.
bool format_sql_statement(std::string_view sql, const std::vector<DatabaseValue>& params, bool inline_literals,
                          std::string& out, std::vector<DatabaseValue>& bound, std::string& error,
                          SqlDialect dialect = SqlDialect::mysql);

// Appends the SQL literal of one value; NaN and infinities are refused.
bool append_sql_literal(const DatabaseValue& value, std::string& out, std::string& error,
                        SqlDialect dialect = SqlDialect::mysql);

}  // namespace QELMP::Server
