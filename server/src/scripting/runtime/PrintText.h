#pragma once
// How `print` writes a Lua value, shared with the operator's console so both read alike. Runs no
// Lua code: no `__tostring`, no `__index`.
#include <string>

struct lua_State;

namespace QELMP::Server {

// Whole numbers up to 2^53 in size in all their digits; any other number with at most six
// significant digits, fixed or exponent form as "%g" chooses.
void append_print_number(std::string& text, double value);
// A text as it is, a number as above, booleans and nil by name, anything else as "<type>".
void append_print_value(std::string& text, lua_State* L, int index);
// As append_print_value, but a table shows its entries one level deep: the array part in order,
// then the other keys sorted by their text, at most `kPrintTableEntries`; nested tables as
// "<table>".
void append_print_value_expanded(std::string& text, lua_State* L, int index);

inline constexpr int kPrintTableEntries = 64;

}  // namespace QELMP::Server
