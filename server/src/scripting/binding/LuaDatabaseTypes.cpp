/*
 * Carries database connection and query handles in and out of Lua as two separate usertypes. A
 * push function hands a handle's bytes to the usertype layer, and the matching read function
 * copies them back into a C++ handle. Registering, pushing and reading a type go through one
 * static descriptor, which also supplies the byte size, the equality test and the text for that
 * type.
 */
#include "scripting/binding/LuaDatabaseTypes.h"

#include "scripting/binding/LuaUsertype.h"

#include <cstring>
#include <string>
#include <type_traits>

namespace QELMP::Server {

namespace {

// load fills a handle with memcpy, which is defined only for trivially copyable types. Trivial
// destruction means the userdata bytes can be dropped without running a destructor.
static_assert(std::is_trivially_copyable_v<DatabaseConnectionHandle> &&
              std::is_trivially_destructible_v<DatabaseConnectionHandle>);
static_assert(std::is_trivially_copyable_v<DatabaseQueryHandle> &&
              std::is_trivially_destructible_v<DatabaseQueryHandle>);

// Userdata bytes need not be aligned for the handle: copy them out.
template <class Handle>
Handle load(const void* bytes) {
    Handle handle;
    std::memcpy(&handle, bytes, sizeof handle);
    return handle;
}

template <class Handle>
bool handles_equal(const void* left, const void* right) {
    return load<Handle>(left) == load<Handle>(right);
}

// Only the connection id is printed. The owner id also counts for ==, so two unequal handles can
// give the same text.
std::string connection_text(const void* value) {
    return "DatabaseConnection(" + std::to_string(load<DatabaseConnectionHandle>(value).connection_id) + ")";
}

std::string query_text(const void* value) {
    return "DatabaseQuery(" + std::to_string(load<DatabaseQueryHandle>(value).query_id) + ")";
}

const LuaUsertypeInfo kConnectionType{"DatabaseConnection", sizeof(DatabaseConnectionHandle),
                                      handles_equal<DatabaseConnectionHandle>, connection_text};
const LuaUsertypeInfo kQueryType{"DatabaseQuery", sizeof(DatabaseQueryHandle), handles_equal<DatabaseQueryHandle>,
                                 query_text};

}  // namespace

void register_database_usertypes(lua_State* L) {
    register_lua_usertype(L, kConnectionType);
    register_lua_usertype(L, kQueryType);
}

void push_database_connection(lua_State* L, const DatabaseConnectionHandle& handle) {
    push_lua_usertype(L, kConnectionType, &handle);
}

void push_database_query(lua_State* L, const DatabaseQueryHandle& handle) { push_lua_usertype(L, kQueryType, &handle); }

std::optional<DatabaseConnectionHandle> read_database_connection(lua_State* L, int index) {
    const void* bytes = lua_usertype_value(L, index, kConnectionType);
    // Null means the value is not of this type, for instance a query passed where a connection is
    // due. The caller gets nullopt and decides what to do; no Lua error is raised here.
    if (bytes == nullptr) return std::nullopt;
    return load<DatabaseConnectionHandle>(bytes);
}

std::optional<DatabaseQueryHandle> read_database_query(lua_State* L, int index) {
    const void* bytes = lua_usertype_value(L, index, kQueryType);
    if (bytes == nullptr) return std::nullopt;
    return load<DatabaseQueryHandle>(bytes);
}

}  // namespace QELMP::Server
