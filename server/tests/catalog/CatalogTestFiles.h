#pragma once
// Resource folders for the catalog tests: the checked-in fixtures, and scratch resources that a
// test writes and changes.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "resources/ClientResourceCatalog.h"
#include "scripting/runtime/ResourceManifest.h"
#include "support/TempDir.h"

namespace QELMP::Test {

inline std::filesystem::path catalog_fixture(const std::string& name) {
    return std::filesystem::path(QELMP_TEST_SOURCE_DIR) / "catalog/fixtures" / name;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The message of the error that a build raises; empty when the build succeeds.
inline std::string build_error(const std::vector<Server::ResourceManifest>& manifests, const std::string& key = "") {
    try {
        Server::build_client_resource_catalog(manifests, key);
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// A manifest over a scratch folder: each listed file is written with its own path as content.
struct ScratchResource {
    Server::ResourceManifest manifest;

    ScratchResource(const TempDir& dir, const std::string& name, std::vector<Server::ResourceScript> scripts,
                    std::vector<Server::ResourceFile> files) {
        manifest.name = name;
        manifest.folder = (dir.path() / ("folder-" + std::to_string(std::hash<std::string>{}(name)))).string();
        manifest.scripts = std::move(scripts);
        manifest.files = std::move(files);
        for (const auto& script : manifest.scripts) write_text(file(script.src), script.src);
        for (const auto& listed : manifest.files) write_text(file(listed.src), listed.src);
    }
    std::filesystem::path file(const std::string& src) const { return std::filesystem::path(manifest.folder) / src; }
};

}  // namespace QELMP::Test
