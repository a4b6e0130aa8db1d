// Every #include of the server's sources against the table of layers in layers.txt: a file includes
// its own layer and those below it, never one above, unless an `allow` row says why.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layering/LayerRules.h"

namespace QELMP::Server::Testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceRoot = fs::path(QELMP_TEST_SOURCE_DIR) / ".." / "src";
const fs::path kTableFile = fs::path(QELMP_TEST_SOURCE_DIR) / "layering" / "layers.txt";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

LayerTable read_table() {
    std::vector<std::string> errors;
    LayerTable table = parse_layer_table(read_file(kTableFile), errors);
    for (const std::string& error : errors) ADD_FAILURE() << kTableFile.string() << ": " << error;
    return table;
}

TEST(Layering, EveryIncludeOfTheServerKeepsToTheLayers) {
    LayerTable table = read_table();
    ASSERT_FALSE(table.layers.empty());
    std::vector<std::string> breaks;
    std::size_t files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kSourceRoot)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
        ++files;
        const std::string path = entry.path().lexically_relative(kSourceRoot).generic_string();
        for (const IncludeBreak& found : check_includes(table, path, read_file(entry.path()))) {
            breaks.push_back(found.text());
        }
    }
    EXPECT_GT(files, 100u) << "no sources under " << kSourceRoot;
    std::string listing;
    for (const std::string& text : breaks) listing += "  " + text + "\n";
    EXPECT_TRUE(breaks.empty()) << breaks.size() << " includes against " << kTableFile.filename().string()
                                << " (layer of the file -> layer it includes):\n"
                                << listing;
    for (const AllowedInclude& row : table.allowed) {
        EXPECT_GT(row.uses, 0u) << "allow " << row.from << " " << row.to << ": no include needs it any more";
    }
}

// Every folder directly under server/src has a layer: a new folder is placed in the table
// before its includes can be judged.
TEST(Layering, EveryTopFolderHasALayer) {
    const LayerTable table = read_table();
    for (const fs::directory_entry& entry : fs::directory_iterator(kSourceRoot)) {
        if (!entry.is_directory()) continue;
        const std::string probe = entry.path().filename().string() + "/probe.h";
        EXPECT_TRUE(layer_of(table, probe).has_value()) << entry.path().filename().string() << "/ has no layer";
    }
}

// The checker itself, on a small table: the order, the longest folder, the exceptions and what
// lies outside every layer.
TEST(Layering, TheCheckerNamesEachBreakWithItsLineAndLayers) {
    std::vector<std::string> errors;
    LayerTable table = parse_layer_table("# lowest first\n"
                                         "layer base core/base\n"
                                         "layer rules rules\n"
                                         "layer app core\n"
                                         "allow rules/npcs core/Shared.h  a shared record\n",
                                         errors);
    ASSERT_TRUE(errors.empty());
    ASSERT_EQ(table.layers.size(), 3u);

    struct Case {
        const char* name;
        const char* file;
        const char* include_line;
        const char* expected;  // empty: no break
    };
    const Case cases[] = {
        {"down", "core/App.cpp", "#include \"rules/Rule.h\"", ""},
        {"same layer", "rules/a/A.cpp", "#include \"rules/b/B.h\"", ""},
        {"up", "rules/Rule.cpp", "#include \"core/App.h\"", "rules/Rule.cpp:2: rules -> app (includes \"core/App.h\")"},
        {"longest folder wins", "core/base/Hash.cpp", "#include \"core/Main.h\"",
         "core/base/Hash.cpp:2: base -> app (includes \"core/Main.h\")"},
        {"spaces after the hash", "core/base/Hash.cpp", "#  include \"rules/Rule.h\"",
         "core/base/Hash.cpp:2: base -> rules (includes \"rules/Rule.h\")"},
        {"allowed by its row", "rules/npcs/Npc.cpp", "#include \"core/Shared.h\"", ""},
        {"the row names one folder only", "rules/items/Item.cpp", "#include \"core/Shared.h\"",
         "rules/items/Item.cpp:2: rules -> app (includes \"core/Shared.h\")"},
        {"outside every layer", "rules/Rule.cpp", "#include \"vendor/Lib.h\"",
         "rules/Rule.cpp:2: rules -> (no layer) (includes \"vendor/Lib.h\")"},
        {"angle brackets are not ours", "core/base/Hash.cpp", "#include <core/App.h>", ""},
        {"a name that only starts like a folder", "core/base/Hash.cpp", "#include \"rulesets/R.h\"",
         "core/base/Hash.cpp:2: base -> (no layer) (includes \"rulesets/R.h\")"},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("// first line\n") + c.include_line + "\n";
        const std::vector<IncludeBreak> breaks = check_includes(table, c.file, text);
        if (*c.expected == '\0') {
            EXPECT_TRUE(breaks.empty()) << c.name << ": " << (breaks.empty() ? "" : breaks[0].text());
        } else {
            ASSERT_EQ(breaks.size(), 1u) << c.name;
            EXPECT_EQ(breaks[0].text(), c.expected) << c.name;
        }
    }
    // The whole-tree test reports a row that no include needed.
    EXPECT_EQ(table.allowed[0].uses, 1u);
}

// Includes planted in real files, judged by the real table: the rows let one folder use the headers
// they name and nothing else of the layer above, and the packet records lie below the world.
TEST(Layering, PlantedIncludesMeetTheRealTable) {
    const LayerTable table = read_table();
    struct Case {
        const char* file;
        const char* include;
        bool breaks;
    };
    const Case cases[] = {
        {"world/npcs/NpcSystem.cpp", "protocol/packets/PacketSend.h", true},
        {"world/npcs/NpcSystem.cpp", "protocol/players/LifeState.h", true},
        {"world/npcs/NpcSystem.cpp", "protocol/packets/PacketTypes.h", true},
        {"world/npcs/NpcSystem.cpp", "protocol/packets/Packets.h", true},
        {"world/npcs/NpcSystem.cpp", "protocol/sessions/PlayerSession.h", true},
        {"world/npcs/NpcSystem.cpp", "protocol/players/ActionState.h", false},
        {"world/monsters/MonsterSystem.cpp", "protocol/players/ActionState.h", true},
        {"world/npcs/NpcSystem.cpp", "protocol/packets/records/PlayerRecords.h", false},
        {"world/monsters/MonsterSystem.cpp", "protocol/packets/records/MonsterRecords.h", false},
        {"protocol/packets/records/PlayerRecords.h", "protocol/packets/PacketSend.h", true},
        {"protocol/packets/records/PlayerRecords.h", "world/npcs/NpcRecord.h", true},
        {"protocol/npcs/NpcBroadcast.cpp", "world/npcs/NpcRecord.h", false},
        {"world/magic/SpellCatalogue.cpp", "protocol/data/ItemTables.h", false},
        {"world/magic/SpellCatalogue.cpp", "protocol/data/ItemLookups.h", true},
        {"protocol/data/ItemTables.h", "protocol/sessions/PlayerSession.h", true},
        {"protocol/data/ItemTables.h", "protocol/packets/records/ItemRecords.h", false},
    };
    for (const Case& c : cases) {
        LayerTable copy = table;  // the planted include counts no row's uses
        const std::string text = std::string("#include \"") + c.include + "\"\n";
        const std::vector<IncludeBreak> breaks = check_includes(copy, c.file, text);
        EXPECT_EQ(!breaks.empty(), c.breaks) << c.file << " including " << c.include;
    }
}

// An allow row names the one header it lets through: a folder, or a path that is no header, is
// refused, so no row opens a whole folder of a higher layer.
TEST(Layering, AllowRowsNameHeadersNotFolders) {
    std::vector<std::string> errors;
    const LayerTable table = parse_layer_table("layer low a\nlayer high b\n"
                                               "allow a b/records  a whole folder\n"
                                               "allow a b/Impl.cpp  a source file\n"
                                               "allow a b/One.h  the one header\n",
                                               errors);
    EXPECT_EQ(errors, (std::vector<std::string>{"line 3: an allow row names no header: b/records",
                                                "line 4: an allow row names no header: b/Impl.cpp"}));
    ASSERT_EQ(table.allowed.size(), 1u);
    EXPECT_EQ(table.allowed[0].to, "b/One.h");
}

TEST(Layering, RowsWithoutTheirPartsAreRefused) {
    std::vector<std::string> errors;
    parse_layer_table("layer lonely\nallow a b\nlayers x y\n", errors);
    EXPECT_EQ(errors,
              (std::vector<std::string>{"line 1: a layer without folders", "line 2: an allow row without its reason",
                                        "line 3: neither a layer nor an allow row"}));
}

}  // namespace
}  // namespace QELMP::Server::Testing
