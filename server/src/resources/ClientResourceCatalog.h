#pragma once
// The client resource catalog: what game clients may fetch of the running resources (client and
// shared scripts, further files) with sizes, digests and URL paths, and its revision.
#include <cstdint>
#include <string>
#include <vector>

#include "scripting/runtime/ResourceManifest.h"

namespace QELMP::Server {

// Which file on disk was measured and hashed: whoever sends it later compares the file it opens
// with this, so that changed bytes never go out under the recorded digest.
struct CatalogFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;  // last modification, ns since the epoch
};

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
    CatalogFileIdentity identity;
};

struct ResourceCatalogSnapshot {
    std::string revision;                    // SHA-256 hex of the compact catalog body
    std::string document;                    // pretty-printed, ending with one line feed
    std::vector<ResourceCatalogFile> files;  // sorted by resource, then path
};

// Builds the catalog of the running resources' manifests (any order; the list is not changed).
// Throws std::runtime_error (or std::filesystem::filesystem_error) with the first fault met and
// returns nothing partial; logs nothing.
ResourceCatalogSnapshot build_client_resource_catalog(const std::vector<ResourceManifest>& manifests,
                                                      const std::string& ttsPublicKeyHex);

// Copies ASCII letters, digits and "-./_~"; every other byte becomes "%" and two upper-case
// hexadecimal digits.
std::string percent_encode_path(const std::string& text);

}  // namespace QELMP::Server
