#pragma once
// The layering of server/src as a table (layers.txt beside this file) and the check of one file's
// #include lines against it. A file belongs to the layer that names it, else to the layer of the
// longest folder the table names for it; it may include its own layer and the layers listed before it. An `allow` row
// lets the files of one folder include one header against that order, with the reason written beside it: a row names a
// header, never a folder, so every other header of the higher layer stays out of reach.
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace QELMP::Server::Testing {

struct Layer {
    std::string name;
    std::vector<std::string> folders;
};

struct AllowedInclude {
    std::string from;  // folder of the including file (prefix)
    std::string to;    // the one header included
    std::string reason;
    std::size_t uses = 0;
};

struct LayerTable {
    std::vector<Layer> layers;  // lowest first
    std::vector<AllowedInclude> allowed;
};

struct IncludeBreak {
    std::string where;  // file:line
    std::string from_layer;
    std::string to_layer;
    std::string included;

    std::string text() const {
        return where + ": " + from_layer + " -> " + to_layer + " (includes \"" + included + "\")";
    }
};

inline bool under(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
           (folder.back() == '/' || path[folder.size()] == '/' || path[folder.size()] == '.');
}

inline bool names_header(std::string_view path) {
    return path.size() > 2 && path.substr(path.size() - 2) == ".h" && path.find('/') != std::string_view::npos;
}

// Rows: "layer NAME FOLDER..." and "allow FROM HEADER REASON..."; '#' starts a comment. A row that
// is neither, or an allow row that names a folder where its header belongs, goes to `errors`.
inline LayerTable parse_layer_table(std::string_view text, std::vector<std::string>& errors) {
    LayerTable table;
    std::istringstream lines{std::string(text)};
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string kind;
        if (!(words >> kind)) continue;
        if (kind == "layer") {
            Layer layer;
            std::string folder;
            words >> layer.name;
            while (words >> folder) layer.folders.push_back(folder);
            if (layer.folders.empty()) errors.push_back("line " + std::to_string(number) + ": a layer without folders");
            else table.layers.push_back(std::move(layer));
        } else if (kind == "allow") {
            AllowedInclude allowed;
            words >> allowed.from >> allowed.to;
            std::getline(words >> std::ws, allowed.reason);
            if (allowed.reason.empty())
                errors.push_back("line " + std::to_string(number) + ": an allow row without its reason");
            else if (!names_header(allowed.to))
                errors.push_back("line " + std::to_string(number) + ": an allow row names no header: " + allowed.to);
            else table.allowed.push_back(std::move(allowed));
        } else {
            errors.push_back("line " + std::to_string(number) + ": neither a layer nor an allow row");
        }
    }
    return table;
}

// The index of the layer of the longest folder that holds `path`; a layer may also name a header
// of its own, which then belongs to it rather than to its folder's layer.
inline std::optional<std::size_t> layer_of(const LayerTable& table, std::string_view path) {
    std::optional<std::size_t> best;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < table.layers.size(); ++i) {
        for (const std::string& folder : table.layers[i].folders) {
            if ((path == folder || under(path, folder)) && folder.size() > best_length) {
                best = i;
                best_length = folder.size();
            }
        }
    }
    return best;
}

// The #include "..." lines of `text` (the file at `path` under server/src) that break the table.
// Every include names its file from server/src, so a path outside every layer is a break too.
inline std::vector<IncludeBreak> check_includes(LayerTable& table, const std::string& path, std::string_view text) {
    std::vector<IncludeBreak> breaks;
    const std::optional<std::size_t> from = layer_of(table, path);
    std::istringstream lines{std::string(text)};
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] != '#') continue;
        start = line.find_first_not_of(" \t", start + 1);
        if (start == std::string::npos || line.compare(start, 7, "include") != 0) continue;
        const std::size_t open = line.find('"', start);
        const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close == std::string::npos) continue;  // <...>: not ours
        const std::string included = line.substr(open + 1, close - open - 1);
        const std::optional<std::size_t> to = layer_of(table, included);
        const std::string where = path + ":" + std::to_string(number);
        if (!from || !to) {
            breaks.push_back({where, from ? table.layers[*from].name : "(no layer)",
                              to ? table.layers[*to].name : "(no layer)", included});
            continue;
        }
        if (*to <= *from) continue;
        bool allowed = false;
        for (AllowedInclude& row : table.allowed) {
            if (under(path, row.from) && included == row.to) {
                ++row.uses;
                allowed = true;
                break;
            }
        }
        if (!allowed) breaks.push_back({where, table.layers[*from].name, table.layers[*to].name, included});
    }
    return breaks;
}

}  // namespace QELMP::Server::Testing
