#pragma once
// Temporary folders and configuration files for the loader's tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/config/ServerConfigLoader.h"

namespace QELMP::Server::Testing {

// A fresh folder under the system's temporary directory, removed with the object.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelmp-config-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& relative, const std::string& bytes) const {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out << bytes;
        return file;
    }

private:
    std::filesystem::path path_;
};

// The outcome of loading one file text: the record, or the failure's message.
struct LoadResult {
    std::optional<ServerConfig> config;
    std::string error;
};

inline LoadResult load_text(const std::string& text, const TempFolder& folder) {
    const std::filesystem::path file = folder.write("serverconf.cfg", text);
    try {
        return {load_server_config(file), {}};
    } catch (const std::runtime_error& e) {
        return {std::nullopt, e.what()};
    }
}

inline LoadResult load_text(const std::string& text) {
    const TempFolder folder;
    return load_text(text, folder);
}

}  // namespace QELMP::Server::Testing
