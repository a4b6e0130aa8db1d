// Entries of the reference that once said what the server does not do, held to what it does:
// each case names a page, the entry (or configuration row) and a phrase it must carry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path kDocs = std::filesystem::path(QELMP_TEST_SOURCE_DIR) / ".." / ".." / "docs";

std::string page_text(const std::filesystem::path& page) {
    std::ifstream in(page);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The entry from its heading to the next heading, or the table row from its first cell.
std::string entry_of(const std::string& text, const std::string& start) {
    const std::size_t at = text.find(start);
    if (at == std::string::npos) return {};
    const std::size_t end = text.find(start[0] == '#' ? "\n#" : "\n", at + start.size());
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct Correction {
    const char* page;
    const char* start;
    const char* phrase;
};

TEST(ReferenceCorrections, EntriesSayWhatTheServerDoes) {
    const std::vector<Correction> cases = {
        {"scripting/players.md", "### `onPlayerDamage`", "an NPC's id (2147483648 or more)"},
        {"scripting/players.md", "### `onPlayerDeath`", "an NPC's id (2147483648 or more)"},
        {"scripting/world.md", "### `setWorldObjectState`", "Raises no event"},
        {"scripting/world.md", "### `onWorldObjectStateChange`", "`setWorldObjectState` raises none"},
        {"operators.md", "| `server.tickrate` |", "it paces nothing"},
        {"scripting/guide.md", "## Timers", "`server.tickrate` paces nothing"},
        {"scripting/presentation.md", "### `hideAreaNotification`", "shows the player no area notification"},
        {"scripting/monsters.md", "### `setMonsterTarget`", "leash distance of the monster's home"},
        {"scripting/monsters.md", "### `walkMonsterTo`", "\"distance-limit\""},
        {"scripting/services.md", "### `dbExec`", "loses none of the statements it queued"},
        {"scripting/services.md", "### `dbPoll`", "give them their\nown names with `AS`"},
    };
    for (const Correction& c : cases) {
        const std::string entry = entry_of(page_text(kDocs / c.page), c.start);
        ASSERT_FALSE(entry.empty()) << c.page << ": " << c.start;
        EXPECT_NE(entry.find(c.phrase), std::string::npos) << c.page << ": " << c.start << "\n" << entry;
    }
}

}  // namespace
