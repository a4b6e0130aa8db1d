#pragma once
// The ```lua blocks of one Markdown page, in order, each with the "## " section and "### "
// entry it stands under: what the reference tests compile and run.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace QELMP::Server::Testing {

struct LuaExample {
    std::string section;  // the "## " heading's text
    std::string entry;    // the "### " heading's text, "" before the first
    std::string code;
};

inline std::vector<LuaExample> lua_examples(const std::filesystem::path& page) {
    std::vector<LuaExample> examples;
    std::ifstream in(page);
    std::string line, section, entry, code;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (inBlock) {
            if (line == "```") {
                examples.push_back({section, entry, code});
                inBlock = false;
            } else {
                code += line + "\n";
            }
            continue;
        }
        if (line.rfind("## ", 0) == 0) section = line.substr(3), entry.clear();
        if (line.rfind("### ", 0) == 0) entry = line.substr(4);
        if (line == "```lua") {
            inBlock = true;
            code.clear();
        }
    }
    return examples;
}

}  // namespace QELMP::Server::Testing
