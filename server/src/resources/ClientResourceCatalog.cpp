#include "resources/ClientResourceCatalog.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/Sha256.h"

namespace QELMP::Server {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::uint64_t kMaxCatalogFiles = 262144;
constexpr std::uint64_t kMaxFileBytes = 268435456;
constexpr std::uint64_t kMaxTotalBytes = 34359738368ull;
constexpr std::size_t kMaxDocumentBytes = 134217728;

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool component_allowed(const std::string& component) {
    if (component.empty() || component.size() > 128) return false;
    for (const char ch : component) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    if (component.back() == ' ' || component.back() == '.') return false;
    std::string stem = ascii_lower(component.substr(0, component.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    if (stem.empty() || stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return false;
    if (stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) && stem[3] >= '0' && stem[3] <= '9') {
        return false;
    }
    return true;
}

// The first two steps of the path rule (length and components), without the extension step.
bool resource_name_allowed(const std::string& name) {
    if (name.empty() || name.size() > 512 || name.back() == '/') return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        if (!component_allowed(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start))) {
            return false;
        }
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

struct Candidate {
    std::string path;
    std::string kind;
    std::string download;
    bool cache = true;
    std::uint32_t order = 0;
};

void add_catalog_file(ResourceCatalogSnapshot& out, const ResourceManifest& manifest, const Candidate& candidate,
                      std::uint64_t& total, std::set<std::string>& seen) {
    const std::string key = manifest.name + "/" + candidate.path;
    if (!resource_name_allowed(manifest.name) || ascii_lower(manifest.name).rfind("__qelmp_internal", 0) == 0 ||
        !validate_catalog_path(candidate.path)) {
        throw std::runtime_error("Disallowed catalog file: " + key);
    }
    if (!seen.insert(ascii_lower(key)).second) throw std::runtime_error("Duplicate catalog path: " + key);
    const fs::path diskPath = fs::weakly_canonical(fs::path(manifest.folder) / candidate.path);
    const std::uint64_t size = fs::file_size(diskPath);
    if (is_native_executable_payload(diskPath)) {
        throw std::runtime_error("Native executable resource payload is forbidden: " + key);
    }
    if (size > kMaxFileBytes) throw std::runtime_error("Resource file exceeds 256 MiB: " + key);
    if (total + size > kMaxTotalBytes) throw std::runtime_error("Client resource catalog exceeds 32 GiB");
    total += size;

    ResourceCatalogFile file;
    file.resource = manifest.name;
    file.path = candidate.path;
    file.disk_path = diskPath.string();
    file.kind = candidate.kind;
    file.download = candidate.download;
    file.sha256 = sha256_file_hex(file.disk_path);
    file.url = "/v1/resources/" + percent_encode_path(manifest.name) + "/" + percent_encode_path(candidate.path);
    file.size = size;
    file.order = candidate.order;
    file.cache = candidate.cache;
    out.files.push_back(std::move(file));
}

std::vector<Candidate> catalog_candidates(const ResourceManifest& manifest) {
    std::vector<Candidate> candidates;
    std::uint32_t order = 0;
    for (const ResourceScript& script : manifest.scripts) {
        if (script.kind == ScriptKind::server) continue;
        const char* kind = script.kind == ScriptKind::client ? "client-script" : "shared-script";
        candidates.push_back(Candidate{script.src, kind, "join", script.cache, order++});
    }
    for (const ResourceFile& file : manifest.files) candidates.push_back(Candidate{file.src, "file", file.download, true, order++});
    return candidates;
}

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

}  // namespace

std::string percent_encode_path(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '/' || c == '_' || c == '~';
        if (keep) {
            encoded.push_back(ch);
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 0x0F]);
        }
    }
    return encoded;
}

ResourceCatalogSnapshot build_client_resource_catalog(const std::vector<ResourceManifest>& manifests,
                                                      const std::string& ttsPublicKeyHex) {
    std::vector<ResourceManifest> sorted = manifests;
    std::sort(sorted.begin(), sorted.end(), [](const ResourceManifest& a, const ResourceManifest& b) { return a.name < b.name; });

    std::uint64_t candidateCount = 0;
    for (const ResourceManifest& manifest : sorted) {
        for (const ResourceScript& script : manifest.scripts) {
            if (script.kind != ScriptKind::server && ++candidateCount > kMaxCatalogFiles) {
                throw std::runtime_error("Client resource catalog exceeds 262144 files");
            }
        }
        for (std::size_t i = 0; i < manifest.files.size(); ++i) {
            if (++candidateCount > kMaxCatalogFiles) throw std::runtime_error("Client resource catalog exceeds 262144 files");
        }
    }

    ResourceCatalogSnapshot snapshot;
    std::uint64_t total = 0;
    std::set<std::string> seen;
    for (const ResourceManifest& manifest : sorted) {
        for (const Candidate& candidate : catalog_candidates(manifest)) add_catalog_file(snapshot, manifest, candidate, total, seen);
    }
    std::sort(snapshot.files.begin(), snapshot.files.end(), [](const ResourceCatalogFile& a, const ResourceCatalogFile& b) {
        return a.resource != b.resource ? a.resource < b.resource : a.path < b.path;
    });

    Json resources = Json::array();
    for (const ResourceManifest& manifest : sorted) {
        Json files = Json::array();
        for (const ResourceCatalogFile& file : snapshot.files) {
            if (file.resource == manifest.name) files.push_back(file_object(file));
        }
        if (files.empty()) continue;
        Json resource = Json::object();
        resource["name"] = manifest.name;
        resource["files"] = std::move(files);
        resources.push_back(std::move(resource));
    }

    Json body = Json::object();
    body["schema"] = "qelmp-resource-catalog";
    body["version"] = 1;
    body["totalBytes"] = total;
    body["resources"] = resources;
    if (!ttsPublicKeyHex.empty()) body["ttsPublicKey"] = ttsPublicKeyHex;
    snapshot.revision = sha256_hex(body.dump());

    Json document = Json::object();
    document["schema"] = "qelmp-resource-catalog";
    document["version"] = 1;
    document["revision"] = snapshot.revision;
    document["totalBytes"] = total;
    document["resources"] = std::move(resources);
    if (!ttsPublicKeyHex.empty()) document["ttsPublicKey"] = ttsPublicKeyHex;
    snapshot.document = document.dump(2) + "\n";
    if (snapshot.document.size() > kMaxDocumentBytes) throw std::runtime_error("Client resource catalog document exceeds 128 MiB");
    return snapshot;
}

}  // namespace QELMP::Server
