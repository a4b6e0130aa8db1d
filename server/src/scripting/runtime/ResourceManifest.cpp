/*
 * Reads the scripts.xml of one resource folder into a ResourceManifest and throws at the first
 * thing it cannot accept. load_resource_manifest checks the name, parses the XML and walks the
 * root's children in document order. File and script entries go to a ManifestReader, which passes
 * each src through validate_resource_file: first the path as text, then the file on disk, then its
 * leading bytes. The reader remembers the paths it took, so files and scripts share one set of
 * names. finish moves the record out and therefore comes last, after which the exports and
 * dependencies are added.
 */
#include "scripting/runtime/ResourceManifest.h"

#include <tinyxml2.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <unordered_set>

#include "scripting/runtime/ManifestLinks.h"

namespace QELMP::Server {

namespace fs = std::filesystem;

namespace {

// The server sends its own client events under these names, so no resource may take them.
constexpr std::string_view kReservedTtsName = "__qelmp_tts";
constexpr std::string_view kReservedDiscordName = "qel_discord";

constexpr std::uintmax_t kMaxScriptBytes = 134217728;  // 128 MiB
constexpr std::size_t kMaxPathBytes = 512;
// Limits one part between slashes, while kMaxPathBytes limits the whole path; both count bytes.
constexpr std::size_t kMaxComponentBytes = 128;

// Entries are lower case with their dot, because has_allowed_extension lowers the path's ending
// before comparing. The size is spelled out, so a new entry needs a larger number to compile.
constexpr std::array<std::string_view, 24> kAllowedExtensions = {
    ".rml", ".html", ".rcss",  ".css",  ".png",  ".webp", ".tga", ".jpg", ".jpeg", ".bmp", ".svg", ".ttf",
    ".otf", ".woff", ".woff2", ".flac", ".json", ".lua",  ".ogg", ".wav", ".mp3",  ".xml", ".txt", ".csv",
};

// Being noreturn, it ends the caller's path, which is why an optional can be dereferenced right
// after a check that calls it.
[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// Changes only A to Z, whatever the locale, and leaves other bytes alone.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Leaves out the backslash, the colon and every non-ASCII byte, so a component cannot hold a
// Windows separator or drive mark.
bool is_component_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
}

// Windows device names stay refused so that resources unpack on every client.
bool is_reserved_device_stem(const std::string& stem) {
    // Expects the stem already in lower case, as is_acceptable_component passes it.
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    if (stem.size() != 4) return false;
    const std::string_view head = std::string_view(stem).substr(0, 3);
    return (head == "com" || head == "lpt") && stem[3] >= '0' && stem[3] <= '9';
}

bool is_acceptable_component(std::string_view component) {
    if (component.empty() || component.size() > kMaxComponentBytes) return false;
    for (char c : component) {
        if (!is_component_byte(c)) return false;
    }
    // This also turns away "." and "..", so an accepted path has no step to a parent folder.
    if (component.back() == ' ' || component.back() == '.') return false;
    // The stem ends at the first dot, not the last: "con.old.lua" and "CON .lua" both come down to
    // "con" and are refused. A name such as ".lua" has an empty stem and is refused too.
    std::string stem = ascii_lower(component.substr(0, component.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    return !stem.empty() && !is_reserved_device_stem(stem);
}

bool has_allowed_extension(std::string_view path) {
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return false;
    // Taken from the last dot of the whole path. For "a.b/c" that gives ".b/c", which matches no
    // entry, so a dot in a folder name does not count as an extension.
    const std::string extension = ascii_lower(path.substr(dot));
    for (std::string_view allowed : kAllowedExtensions) {
        if (extension == allowed) return true;
    }
    return false;
}

// The folder as the record keeps it: absolute, without "." / ".." or a trailing separator.
fs::path normal_folder(const fs::path& folder) {
    fs::path normal = fs::absolute(folder).lexically_normal();
    // A trailing separator leaves an empty file name: "/srv/res/" becomes "/srv/res". The root "/"
    // has no relative part and stays as it is.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Compares whole parts, so a file named "..a" does not count as a step up.
bool has_dotdot(const fs::path& relative) {
    for (const fs::path& part : relative) {
        if (part == "..") return true;
    }
    return false;
}

// Keeps the case as written. "main.LUA" therefore passes the catalog's extension check but fails
// the exact ".lua" test for scripts.
std::string last_component_extension(std::string_view src) {
    const auto slash = src.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? src : src.substr(slash + 1);
    const auto dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

// The view points into the parsed document and is valid only while that document lives. A missing
// attribute gives nullopt, an empty one an empty view.
std::optional<std::string_view> attribute(const tinyxml2::XMLElement& element, const char* name) {
    const char* value = element.Attribute(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

std::optional<bool> parse_boolean_text(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower == "1" || lower == "yes" || lower == "true") return true;
    if (lower == "0" || lower == "no" || lower == "false") return false;
    return std::nullopt;
}

std::optional<ScriptKind> parse_script_kind(const std::string& lower) {
    if (lower == "server") return ScriptKind::server;
    if (lower == "client") return ScriptKind::client;
    if (lower == "shared") return ScriptKind::shared;
    return std::nullopt;
}

// Collects the entries of one manifest in document order. An entry is added only after all its
// checks, and a throw abandons the whole manifest.
class ManifestReader {
public:
    ManifestReader(const std::string& name, const fs::path& folder) : folder_(folder) {
        manifest_.name = name;
        manifest_.folder = folder.string();
    }

    void read_file_entry(const tinyxml2::XMLElement& element) {
        ResourceFile file;
        file.src = validate_resource_file(attribute(element, "src"), folder_, "file");
        // Without the attribute, the field keeps the default that ResourceFile gives it.
        if (const auto download = attribute(element, "download")) {
            file.download = ascii_lower(*download);
            if (file.download != "join" && file.download != "ondemand") {
                refuse("file download must be join or ondemand");
            }
        }
        remember_path(file.src);
        manifest_.files.push_back(std::move(file));
    }

    void read_script_entry(const tinyxml2::XMLElement& element) {
        ResourceScript script;
        script.src = validate_resource_file(attribute(element, "src"), folder_, "script");
        if (last_component_extension(script.src) != ".lua") {
            refuse("script src must use the .lua extension: " + script.src);
        }
        // Only a larger file is refused; one of exactly 134217728 bytes passes. The path was
        // validated above, so the file was found there before its size is asked.
        if (fs::file_size(folder_.string() + "/" + script.src) > kMaxScriptBytes) {
            refuse("Lua script exceeds the 128 MiB limit: " + script.src);
        }
        // A script without a type runs as a server script.
        const std::string type = ascii_lower(attribute(element, "type").value_or("server"));
        const auto kind = parse_script_kind(type);
        if (!kind) refuse("Unknown script type: " + type);
        script.kind = *kind;
        if (const auto cache_text = attribute(element, "cache")) {
            const auto cache = parse_boolean_text(*cache_text);
            if (!cache) refuse("Invalid boolean attribute cache");
            script.cache = *cache;
        }
        remember_path(script.src);
        manifest_.scripts.push_back(std::move(script));
    }

    ResourceManifest finish() {
        // A manifest with only file entries is refused as well.
        if (manifest_.scripts.empty()) refuse("Resource has no scripts: " + manifest_.name);
        // Empties the reader's record, so the reader must not be used afterwards.
        return std::move(manifest_);
    }

private:
    // Clients may unpack onto case-insensitive file systems, so paths collide ignoring case.
    void remember_path(const std::string& src) {
        // insert reports false for a path already present: "UI/Main.lua" collides with
        // "ui/main.lua", also when one is a file and the other a script.
        if (!seen_.insert(ascii_lower(src)).second) refuse("Duplicate resource path: " + src);
    }

    fs::path folder_;
    ResourceManifest manifest_;
    std::unordered_set<std::string> seen_;
};

}  // namespace

ResourceManifest load_resource_manifest(const std::string& name, const fs::path& folder) {
    // Names are compared exactly and before anything is read from disk.
    if (name == kReservedTtsName) refuse("Reserved internal TTS resource name");
    if (name == kReservedDiscordName) refuse("Reserved internal Discord presence resource name");

    const fs::path root_folder = normal_folder(folder);
    const std::string manifest_path = (root_folder / "scripts.xml").string();

    // Must outlive the loop below, since element names and attributes are views into it.
    tinyxml2::XMLDocument document;
    if (document.LoadFile(manifest_path.c_str()) != tinyxml2::XML_SUCCESS) {
        refuse("Cannot parse " + manifest_path + ": " + document.ErrorStr());
    }
    // Skips comments and the XML declaration; a document without any element gives null.
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    if (root == nullptr ||
        (std::string_view(root->Name()) != "scripts" && std::string_view(root->Name()) != "resource")) {
        refuse("scripts.xml root must be <scripts> or <resource>");
    }

    ManifestReader reader(name, root_folder);
    std::vector<std::string> exported;
    std::vector<std::string> needed;
    for (const tinyxml2::XMLElement* child = root->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        const std::string_view element_name = child->Name();
        if (element_name == "file") {
            reader.read_file_entry(*child);
        } else if (element_name == "script") {
            reader.read_script_entry(*child);
        } else if (element_name == "export") {
            read_export_entry(child->Attribute("function"), exported);
        } else if (element_name == "depends") {
            read_depends_entry(child->Attribute("resource"), name, needed);
        } else {
            refuse("Unknown element in scripts.xml: " + std::string(element_name));
        }
    }
    ResourceManifest manifest = reader.finish();
    manifest.exports = std::move(exported);
    manifest.depends = std::move(needed);
    return manifest;
}

// Returns src as it was written, not the resolved path, so the manifest keeps paths relative to
// the folder. The text is checked before the disk is touched.
std::string validate_resource_file(std::optional<std::string_view> src, const fs::path& folder,
                                   std::string_view kind_word) {
    const std::string word(kind_word);
    if (!src || src->empty()) refuse(word + " is missing src");
    const std::string relative(*src);
    if (!validate_catalog_path(relative)) refuse("Disallowed resource file path or format: " + relative);

    const fs::path full_path = fs::path(folder.string() + "/" + relative).lexically_normal();
    // Follows links; a missing target is "not found", other failures throw their own error.
    if (!fs::is_regular_file(fs::status(full_path))) refuse(word + " file does not exist: " + full_path.string());

    // Links inside the folder may lead out of it: compare where both really are.
    const fs::path resolved_folder = fs::weakly_canonical(folder);
    // Both sides are resolved, because the folder itself may be reached through a link and would
    // then not match the file's real path.
    const fs::path resolved_file = fs::weakly_canonical(full_path);
    // For a folder /srv/a and a link in it to /srv/b/x.lua this gives "../b/x.lua", which the next
    // line refuses.
    const fs::path inside = resolved_file.lexically_relative(resolved_folder);
    if (inside.empty() || inside == "." || has_dotdot(inside)) refuse(word + " src escapes resource root");

    // Looks at the resolved file, so a link is judged by what it points to.
    if (is_native_executable_payload(resolved_file)) refuse("Native executable resource payload is forbidden");
    return relative;
}

bool validate_path_components(std::string_view path) {
    // A leading or doubled slash needs no test here: it yields an empty component, which is
    // refused in the loop.
    if (path.empty() || path.size() > kMaxPathBytes || path.back() == '/') return false;
    std::size_t start = 0;
    while (true) {
        // For "a/b.lua" the first round checks "a" and moves start to 2; the second finds no
        // slash, checks "b.lua" and ends.
        const auto slash = path.find('/', start);
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!is_acceptable_component(component)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool validate_catalog_path(std::string_view path) {
    return validate_path_components(path) && has_allowed_extension(path);
}

bool is_native_executable_payload(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened or read counts as executable, so the caller refuses it.
    if (fd < 0) return true;
    unsigned char head[4] = {};
    std::size_t count = 0;
    // read may return fewer bytes than asked, so it repeats until four are in or the file ends; an
    // interrupted read is tried again.
    while (count < sizeof head) {
        const ssize_t got = ::read(fd, head + count, sizeof head - count);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return true;
        }
        if (got == 0) break;
        count += static_cast<std::size_t>(got);
    }
    ::close(fd);

    if (count < 2) return false;
    // Tested before the four-byte minimum, so a file of two or three bytes that starts this way is
    // still caught.
    if (head[0] == 0x4D && head[1] == 0x5A) return true;  // "MZ": PE / DOS
    if (count < 4) return false;
    static constexpr unsigned char kMagics[][4] = {
        {0x7F, 0x45, 0x4C, 0x46},                            // ELF
        {0xCA, 0xFE, 0xBA, 0xBE},                            // Mach-O universal
        {0xBE, 0xBA, 0xFE, 0xCA}, {0xFE, 0xED, 0xFA, 0xCE},  // Mach-O 32/64, both byte orders
        {0xFE, 0xED, 0xFA, 0xCF}, {0xCE, 0xFA, 0xED, 0xFE}, {0xCF, 0xFA, 0xED, 0xFE},
    };
    for (const auto& magic : kMagics) {
        if (head[0] == magic[0] && head[1] == magic[1] && head[2] == magic[2] && head[3] == magic[3]) return true;
    }
    return false;
}

}  // namespace QELMP::Server
