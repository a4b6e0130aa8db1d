/*
 * Builds the two reports of a configuration check from the loader's key table.
 * unknown_config_names walks the file's lines and looks headings and keys up in a KnownNames index
 * built for that call, while config_differences renders the effective record and a default one
 * through the same function and compares them entry by entry. Nothing is printed here; both return
 * finished lines.
 */
#include "core/config/ConfigCheck.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/config/NearestName.h"
#include "core/config/ServerConfigLoader.h"

namespace QELMP::Server {

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The known keys by their lower-cased full name, spelt as messages spell them.
struct KnownNames {
    std::map<std::string, std::string> keys;
    std::vector<std::string> keyNames;
    std::vector<std::string> sections;

    KnownNames() {
        for (const ConfigKeyInfo& key : server_config_keys()) {
            keys.emplace(lower_ascii(key.name), key.name);
            keyNames.push_back(key.name);
            // Section names are kept as the key table spells them but looked up in lower case, so
            // a section in that table has to be lower-case to be found.
            const std::string section = key.name.substr(0, key.name.find('.'));
            if (std::find(sections.begin(), sections.end(), section) == sections.end()) sections.push_back(section);
        }
    }

    // The key meant by `section`.`key`: one of the same name in another section first (a key put
    // under the wrong heading), else the nearest spelling.
    std::optional<std::string> meant_key(const std::string& section, const std::string& key) const {
        // The map is ordered by lower-cased full name, so when several sections have the key, the
        // alphabetically first is offered. "maxPlayers" under [http] leads to server.maxPlayers.
        const std::string wanted = lower_ascii(key);
        for (const auto& [lowered, name] : keys) {
            if (lowered.substr(lowered.find('.') + 1) == wanted) return name;
        }
        return nearest_name(section + "." + key, keyNames);
    }
};

std::string meant_suffix(const std::optional<std::string>& meant, const char* open = "", const char* close = "") {
    return meant ? std::string("; did you mean ") + open + *meant + close + "?" : std::string();
}

}  // namespace

std::vector<std::string> unknown_config_names(const std::filesystem::path& file) {
    const KnownNames known;
    std::vector<std::string> lines;
    // Set by each heading line and applied to the key lines after it; it starts true so that a key
    // before the first heading is still looked up.
    bool sectionKnown = true;
    for (const ConfigFileLine& line : read_config_lines(file)) {
        const std::string section = lower_ascii(line.section);
        if (line.key.empty()) {
            sectionKnown = std::find(known.sections.begin(), known.sections.end(), section) != known.sections.end();
            if (!sectionKnown) {
                lines.push_back("line " + std::to_string(line.line) + ": unknown section [" + line.section +
                                "], its keys are ignored" +
                                meant_suffix(nearest_name(section, known.sections), "[", "]"));
            }
            continue;
        }
        if (!sectionKnown || known.keys.count(lower_ascii(line.section + "." + line.key)) != 0) continue;
        lines.push_back("line " + std::to_string(line.line) + ": unknown key " + section + "." + line.key +
                        " is ignored" + meant_suffix(known.meant_key(section, line.key)));
    }
    return lines;
}

std::vector<std::string> config_differences(const ServerConfig& effective) {
    const std::vector<ConfigKeyInfo> defaults = server_config_values(default_server_config_at(effective.configPath));
    const std::vector<ConfigKeyInfo> values = server_config_values(effective);
    std::vector<std::string> lines;
    // Entries are paired by index, which relies on server_config_values listing the same keys in
    // the same order for both records. The defaultValue field carries the given record's value
    // here.
    for (std::size_t i = 0; i < values.size() && i < defaults.size(); ++i) {
        if (values[i].name == "server.password" || values[i].defaultValue == defaults[i].defaultValue) continue;
        lines.push_back(values[i].name + " = " + values[i].defaultValue + " (default " +
                        (defaults[i].defaultValue.empty() ? std::string("empty") : defaults[i].defaultValue) + ")");
    }
    return lines;
}

}  // namespace QELMP::Server
