#pragma once
// Small named documents a resource keeps on disk in the ".storage" folder of
// its resource folder, and the scripts' readResourceData, writeResourceData
// and writeResourceText built on them. Every failure is a plain false.
#include "core/foundation/AtomicFile.h"
#include "scripting/binding/LuaFunction.h"
#include "services/ResourceStorageFolder.h"

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace QELMP::Server {

enum class ResourceStorageKind {
    Data,  // "data-" + key + ".json", checked as JSON, read back by readResourceData
    Text,  // "data-" + key + ".lua", any non-empty text, never read by the server
};

inline constexpr std::size_t kMaxResourceStorageKeyBytes = 64;
inline constexpr std::uint64_t kMaxResourceDocumentBytes = 1048576;
// What the storage folder may hold before a write.
inline constexpr std::uint64_t kMaxResourceStorageFiles = 512;
inline constexpr std::uint64_t kMaxResourceStorageBytes = 67108864;

// 1 to 64 bytes of A-Z, a-z, 0-9, "_" and "-".
bool valid_resource_storage_key(std::string_view key);

// The stored JSON text of the key, unchanged, or none (bad key, missing,
// oversize or not JSON, a link in the way, any file system error).
std::optional<std::string> read_resource_data(const std::filesystem::path& resource_folder, std::string_view key);

// Stores content as the key's file of the kind: written to a temporary file
// and flushed to disk, the previous content copied to the backup, then
// renamed into place. True when the new content is in place.
bool write_resource_storage_file(const std::filesystem::path& resource_folder, std::string_view key,
                                 std::string_view content, ResourceStorageKind kind);

// The bodies of readResourceData(key), writeResourceData(key, json) and
// writeResourceText(key, text) for one resource folder.
LuaFunctionBody read_resource_data_function(std::filesystem::path resource_folder);
LuaFunctionBody write_resource_data_function(std::filesystem::path resource_folder);
LuaFunctionBody write_resource_text_function(std::filesystem::path resource_folder);

// Binds readResourceData, writeResourceData and writeResourceText, in that
// order, as globals of a bare state L, working in resource_folder (a resource's
// state gets them as rows of its core family, ResourceDataLuaApi.cpp).
void install_resource_data_functions(lua_State* L, const std::filesystem::path& resource_folder);

}  // namespace QELMP::Server
