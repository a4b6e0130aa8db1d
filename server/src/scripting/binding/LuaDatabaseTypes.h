#pragma once
// The usertypes "DatabaseConnection" and "DatabaseQuery": each holds one
// handle; tostring gives "DatabaseConnection(<connection id>)" or
// "DatabaseQuery(<query id>)"; == is true for two values of the same type
// whose owner ids and ids are equal.
#include "services/database/DatabaseHandles.h"

#include <lua.hpp>

#include <optional>

namespace QELMP::Server {

void register_database_usertypes(lua_State* L);

void push_database_connection(lua_State* L, const DatabaseConnectionHandle& handle);
void push_database_query(lua_State* L, const DatabaseQueryHandle& handle);
// A handle pushed like any other C++ value becomes a new userdata of its type, so that
// call.results(handle) and references to pushed values work with handles too.
inline void push_lua(lua_State* L, const DatabaseConnectionHandle& handle) { push_database_connection(L, handle); }
inline void push_lua(lua_State* L, const DatabaseQueryHandle& handle) { push_database_query(L, handle); }

// The handle held by the value at index, or none when the value is anything
// else (another usertype, a table, a number, nil ...).
std::optional<DatabaseConnectionHandle> read_database_connection(lua_State* L, int index);
std::optional<DatabaseQueryHandle> read_database_query(lua_State* L, int index);

}  // namespace QELMP::Server
