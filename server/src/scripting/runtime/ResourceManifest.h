#pragma once
// One resource as read from its "scripts.xml", and the path and payload checks that
// the manifest loader and the client resource catalog share.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QELMP::Server {

// Where a script runs.
enum class ScriptKind : std::uint32_t {
    server = 0,  // run by the server only
    client = 1,  // offered to clients only
    shared = 2,  // both
};

struct ResourceScript {
    std::string src;  // relative to the resource folder, as written in the manifest
    ScriptKind kind = ScriptKind::server;
    bool cache = true;
};

struct ResourceFile {
    std::string src;
    std::string download = "join";  // "join" or "ondemand", lower case
};

struct ResourceManifest {
    std::string name;
    std::string folder;  // absolute and lexically normal
    std::vector<ResourceScript> scripts;
    std::vector<ResourceFile> files;
    std::vector<std::string> exports;  // function names other resources may call, in document order
    std::vector<std::string> depends;  // resources that must run before this one, in document order
};

// Reads and checks folder/scripts.xml. Throws std::runtime_error with the refusal's
// message (std::filesystem::filesystem_error for file-system failures); never returns
// a partial record.
ResourceManifest load_resource_manifest(const std::string& name, const std::filesystem::path& folder);

// Checks one "src" attribute (std::nullopt when absent) of an entry in folder and
// returns the relative path to store. kind_word ("script" or "file") begins the
// messages that name the entry.
std::string validate_resource_file(std::optional<std::string_view> src, const std::filesystem::path& folder,
                                   std::string_view kind_word);

// Whether a resource-relative path is acceptable: portable components, no device
// names, no "." or ".." and one of the known content extensions.
bool validate_catalog_path(std::string_view path);

// The length and component steps of validate_catalog_path without its extension step: the rule
// that resource names listed for clients must pass.
bool validate_path_components(std::string_view path);

// Whether an existing file must be refused as a native program (PE, ELF or Mach-O
// magic), or cannot be read to tell.
bool is_native_executable_payload(const std::filesystem::path& path);

}  // namespace QELMP::Server
