/*
 * Turns the manifests of the running resources into a sorted file list, a JSON document and a
 * revision. The manifests are copied and sorted, counted against the file limit, and then each
 * listed file is checked, measured and hashed in turn. A running total and a set of seen paths are
 * carried through all resources, so the size limit and the duplicate check span the whole catalog.
 * Sorting makes the result independent of the order in which the manifests arrive. Any refused
 * file throws and ends the build.
 */
#include "resources/ClientResourceCatalog.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/foundation/Sha256.h"

namespace QELMP::Server {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::uint64_t kMaxCatalogFiles = 262144;
constexpr std::uint64_t kMaxFileBytes = 268435456;
constexpr std::uint64_t kMaxTotalBytes = 34359738368ull;
constexpr std::size_t kMaxDocumentBytes = 134217728;
constexpr const char* kSchema = "qelmp-resource-catalog";
constexpr int kVersion = 1;
// Internal resources may run, but list nothing for clients.
constexpr const char* kInternalPrefix = "__qelmp_internal";

// Changes only A to Z and does not depend on the locale; bytes of multi-byte characters stay as
// they are.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Compares paths by their text alone, so both must already have their links resolved. For the
// folder /srv/a, the file /srv/a/x gives "x" and passes, while /srv/ab/x gives "../ab/x" and
// fails, although a plain string prefix would match. The folder itself does not count as inside.
bool is_inside(const fs::path& file, const fs::path& folder) {
    const fs::path inside = file.lexically_relative(folder);
    if (inside.empty() || inside == ".") return false;
    for (const fs::path& part : inside) {
        if (part == "..") return false;
    }
    return true;
}

// Taken before hashing without following links: a file replaced or written to afterwards no
// longer matches, so its new bytes are never sent under the digest of the old ones. A file with a
// second name is refused: a hard link made inside a resource folder can name any file of the
// server's user (its keys among them), and nothing about the name tells.
CatalogFileIdentity identity_of(const std::string& diskPath, const std::string& key) {
    struct stat info {};
    if (::lstat(diskPath.c_str(), &info) != 0) {
        throw fs::filesystem_error("cannot inspect catalog file", diskPath,
                                   std::error_code(errno, std::generic_category()));
    }
    if (!S_ISREG(info.st_mode)) {
        throw fs::filesystem_error("catalog file is not a regular file", diskPath,
                                   std::make_error_code(std::errc::invalid_argument));
    }
    if (info.st_nlink != 1) throw std::runtime_error("Catalog file has more than one name (a hard link): " + key);
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005.
    return CatalogFileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                               static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

void add_catalog_file(ResourceCatalogSnapshot& out, const ResourceManifest& manifest, const std::string& path,
                      const char* kind, const std::string& download, bool cache, std::uint32_t order,
                      std::uint64_t& total, std::unordered_set<std::string>& seen) {
    const std::string key = manifest.name + "/" + path;
    // The name is lower-cased before the prefix test, so a different spelling in capitals does not
    // get an internal resource listed.
    if (!validate_path_components(manifest.name) || ascii_lower(manifest.name).rfind(kInternalPrefix, 0) == 0 ||
        !validate_catalog_path(path)) {
        throw std::runtime_error("Disallowed catalog file: " + key);
    }
    // Paths differing only in ASCII case count as duplicates, since they would be one file on a
    // case-insensitive file system. Listing the same path as both a script and a file fails too.
    if (!seen.insert(ascii_lower(key)).second) throw std::runtime_error("Duplicate catalog path: " + key);
    // Resolves symbolic links, so the test below judges where the file really lies. The stored
    // disk path is this resolved one.
    const fs::path diskPath = fs::weakly_canonical(fs::path(manifest.folder) / path);
    // A file may have been swapped for a link leading out of its folder since the resource started.
    if (!is_inside(diskPath, fs::weakly_canonical(manifest.folder))) {
        throw std::runtime_error("Catalog file escapes resource root: " + key);
    }
    const std::uint64_t size = fs::file_size(diskPath);
    if (is_native_executable_payload(diskPath)) {
        throw std::runtime_error("Native executable resource payload is forbidden: " + key);
    }
    if (size > kMaxFileBytes) throw std::runtime_error("Resource file exceeds 256 MiB: " + key);
    // The sum cannot overflow: total never exceeds 32 GiB here and size is at most 256 MiB by the
    // test above.
    if (total + size > kMaxTotalBytes) throw std::runtime_error("Client resource catalog exceeds 32 GiB");
    total += size;

    ResourceCatalogFile file;
    file.resource = manifest.name;
    file.path = path;
    file.disk_path = diskPath.string();
    file.kind = kind;
    file.download = download;
    file.identity = identity_of(file.disk_path, key);
    file.sha256 = sha256_file_hex(file.disk_path);
    // The slash in a path survives the encoding, so "ui/a b.png" ends up as "ui/a%20b.png" behind
    // the resource name.
    file.url = "/v1/resources/" + percent_encode_path(manifest.name) + "/" + percent_encode_path(path);
    file.size = size;
    file.order = order;
    file.cache = cache;
    out.files.push_back(std::move(file));
}

// Client and shared scripts first, then the files, each group in manifest order.
void add_resource_files(ResourceCatalogSnapshot& out, const ResourceManifest& manifest, std::uint64_t& total,
                        std::unordered_set<std::string>& seen) {
    // Starts at 0 for each resource and runs on from scripts to files. Server scripts take no
    // number: a client script, a server script, a shared script and one file yield 0, 1 and 2.
    std::uint32_t order = 0;
    for (const ResourceScript& script : manifest.scripts) {
        if (script.kind == ScriptKind::server) continue;
        const char* kind = script.kind == ScriptKind::client ? "client-script" : "shared-script";
        add_catalog_file(out, manifest, script.src, kind, "join", script.cache, order++, total, seen);
    }
    for (const ResourceFile& file : manifest.files) {
        // Files carry the download mode from the manifest and are always marked for caching,
        // whereas scripts are always "join" and bring their own cache setting.
        add_catalog_file(out, manifest, file.src, "file", file.download, true, order++, total, seen);
    }
}

// Counted from the manifests alone, so an oversized catalog fails before any file is opened.
void check_candidate_count(const std::vector<ResourceManifest>& sorted) {
    std::uint64_t count = 0;
    for (const ResourceManifest& manifest : sorted) {
        for (const ResourceScript& script : manifest.scripts) {
            if (script.kind != ScriptKind::server) ++count;
        }
        count += manifest.files.size();
        if (count > kMaxCatalogFiles) throw std::runtime_error("Client resource catalog exceeds 262144 files");
    }
}

// The JSON type keeps insertion order, so the order of these assignments is part of the hashed
// text; rearranging them changes the revision of an otherwise equal catalog.
Json file_object(const ResourceCatalogFile& file) {
    Json object = Json::object();
    object["path"] = file.path;
    object["kind"] = file.kind;
    object["download"] = file.download;
    object["cache"] = file.cache;
    object["order"] = file.order;
    object["size"] = file.size;
    object["sha256"] = file.sha256;
    object["url"] = file.url;
    return object;
}

// One object per resource that lists anything; the files of a resource are adjacent once sorted.
Json resources_array(const std::vector<ResourceManifest>& sorted, const std::vector<ResourceCatalogFile>& files) {
    Json resources = Json::array();
    // Moves forward once through all files and never back. This works only because manifests and
    // files are both sorted by resource name.
    std::size_t next = 0;
    for (const ResourceManifest& manifest : sorted) {
        Json list = Json::array();
        for (; next < files.size() && files[next].resource == manifest.name; ++next)
            list.push_back(file_object(files[next]));
        // A resource with nothing but server scripts is left out entirely.
        if (list.empty()) continue;
        Json resource = Json::object();
        resource["name"] = manifest.name;
        resource["files"] = std::move(list);
        resources.push_back(std::move(resource));
    }
    return resources;
}

}  // namespace

std::string percent_encode_path(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, so that bytes from 0x80 do not become negative indexes into the digit table.
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '/' || c == '_' || c == '~';
        if (keep) {
            encoded.push_back(ch);
        } else {
            encoded.push_back('%');
            // High half first, then the low half: a space (0x20) becomes "%20", the byte 0xC3
            // becomes "%C3".
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 0x0F]);
        }
    }
    return encoded;
}

ResourceCatalogSnapshot build_client_resource_catalog(const std::vector<ResourceManifest>& manifests,
                                                      const std::string& ttsPublicKeyHex) {
    std::vector<ResourceManifest> sorted = manifests;
    std::sort(sorted.begin(), sorted.end(),
              [](const ResourceManifest& a, const ResourceManifest& b) { return a.name < b.name; });
    // Must precede the loop below, which opens and hashes files.
    check_candidate_count(sorted);

    ResourceCatalogSnapshot snapshot;
    std::uint64_t total = 0;
    std::unordered_set<std::string> seen;
    for (const ResourceManifest& manifest : sorted) add_resource_files(snapshot, manifest, total, seen);
    // Sorting by path gives up the manifest order within a resource; the order field of each file
    // still records it.
    std::sort(snapshot.files.begin(), snapshot.files.end(),
              [](const ResourceCatalogFile& a, const ResourceCatalogFile& b) {
                  return a.resource != b.resource ? a.resource < b.resource : a.path < b.path;
              });
    Json resources = resources_array(sorted, snapshot.files);

    // The revision is the digest of this body, which lacks the revision field because a digest
    // cannot contain itself. A change to any file's digest, path or options, or to the key,
    // therefore gives a new revision.
    Json body = Json::object();
    body["schema"] = kSchema;
    body["version"] = kVersion;
    body["totalBytes"] = total;
    // Copied, not moved, because the document below needs the same array.
    body["resources"] = resources;
    if (!ttsPublicKeyHex.empty()) body["ttsPublicKey"] = ttsPublicKeyHex;
    snapshot.revision = sha256_hex(body.dump());

    Json document = Json::object();
    document["schema"] = kSchema;
    document["version"] = kVersion;
    document["revision"] = snapshot.revision;
    document["totalBytes"] = total;
    document["resources"] = std::move(resources);
    if (!ttsPublicKeyHex.empty()) document["ttsPublicKey"] = ttsPublicKeyHex;
    // Indented for output, unlike the compact text that was hashed, so hashing this document does
    // not reproduce the revision.
    snapshot.document = document.dump(2) + "\n";
    if (snapshot.document.size() > kMaxDocumentBytes)
        throw std::runtime_error("Client resource catalog document exceeds 128 MiB");
    return snapshot;
}

}  // namespace QELMP::Server
