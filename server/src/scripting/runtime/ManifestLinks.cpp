/*
 * Checks one manifest entry at a time and appends its name to a list the caller owns, so the names
 * keep the order in which the entries were read. An absent attribute is refused just like an empty
 * one. Each refusal is a std::runtime_error thrown before the list is touched, so a rejected entry
 * leaves it as it was. Exports must pass is_export_name, while a dependency name may hold other
 * characters but must differ from the resource's own.
 */
#include "scripting/runtime/ManifestLinks.h"

#include <algorithm>
#include <stdexcept>

namespace QELMP::Server {

namespace {

// The same bound as a resource name given to start or stop.
constexpr std::size_t kMaxDependencyNameBytes = 128;

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool is_export_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxExportNameBytes) return false;
    if (name.front() >= '0' && name.front() <= '9') return false;
    // The ranges are spelled out because std::isalnum depends on the locale and is undefined for
    // negative char values.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

void read_export_entry(const char* function, std::vector<std::string>& exports) {
    const std::string name = function != nullptr ? function : "";
    if (name.empty()) throw std::runtime_error("export is missing function");
    if (!is_export_name(name)) throw std::runtime_error("Invalid export function name: " + name);
    if (!contains(exports, name)) exports.push_back(name);
}

void read_depends_entry(const char* resource, const std::string& own_name, std::vector<std::string>& depends) {
    const std::string name = resource != nullptr ? resource : "";
    if (name.empty()) throw std::runtime_error("depends is missing resource");
    if (name.size() > kMaxDependencyNameBytes) throw std::runtime_error("Invalid dependency name: " + name);
    if (name == own_name) throw std::runtime_error("Resource cannot depend on itself");
    if (!contains(depends, name)) depends.push_back(name);
}

}  // namespace QELMP::Server
