#pragma once
// The client resource catalog: what game clients may fetch of the running resources (client and
// shared scripts, further files) with sizes, digests and URL paths, and its revision.
#include <cstdint>
#include <string>
#include <vector>

#include "resources/ResourceManifest.h"

namespace QELMP::Server {

struct ResourceCatalogFile {
    std::string resource;
    std::string path;       // as written in the manifest
    std::string disk_path;  // weakly canonical; the file that was measured and hashed
    std::string kind;       // "client-script", "shared-script" or "file"
    std::string download;   // "join" or "ondemand"
    std::string sha256;
    std::string url;
    std::uint64_t size = 0;
    std::uint32_t order = 0;
    bool cache = true;
};

struct ResourceCatalogSnapshot {
    std::string revision;  // SHA-256 hex of the compact catalog body
    std::string document;  // pretty-printed, ending with one line feed
    std::vector<ResourceCatalogFile> files;  // sorted by resource, then path
};

// Builds the catalog of the running resources' manifests; throws std::runtime_error (or a
// file-system error) and returns nothing partial.
ResourceCatalogSnapshot build_client_resource_catalog(const std::vector<ResourceManifest>& manifests,
                                                      const std::string& ttsPublicKeyHex);

std::string percent_encode_path(const std::string& text);

}  // namespace QELMP::Server
