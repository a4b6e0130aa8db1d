#pragma once
// The manifest entries that tie resources together: "export" (a function other resources may
// call) and "depends" (a resource that must run first). Both refuse the manifest with a
// message, as every other manifest check does.
#include <string>
#include <vector>

namespace QELMP::Server {

// Longest exported function name, in bytes.
inline constexpr std::size_t kMaxExportNameBytes = 64;

// Whether a name can be exported: a Lua identifier (letters, digits, "_", not starting with a
// digit) of 1 to kMaxExportNameBytes bytes.
bool is_export_name(const std::string& name);

// Appends the "function" attribute (null when absent) to `exports`; a repeated name is kept once.
void read_export_entry(const char* function, std::vector<std::string>& exports);
// Appends the "resource" attribute (null when absent) to `depends`; a repeated name is kept once.
void read_depends_entry(const char* resource, const std::string& own_name, std::vector<std::string>& depends);

}  // namespace QELMP::Server
