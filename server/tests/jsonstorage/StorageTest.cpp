// Resource data storage through readResourceData, writeResourceData and
// writeResourceText bound to a real folder: key and content -> result, the
// backup sequence, the folder limits and links in the way.
#include "luabinding/LuaTestState.h"
#include "scripting/coreapi/ResourceStorage.h"
#include "support/FileSizeLimit.h"
#include "support/SyncRecorder.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace QELMP::Server::Testing {
namespace {

namespace fs = std::filesystem;

class StorageTest : public LuaTest {
protected:
    void SetUp() override {
        LuaTest::SetUp();
        resource_ = scratch_.path() / "resources" / "shop";
        fs::create_directories(resource_);
        install_resource_data_functions(L, resource_);
    }

    fs::path storage() const { return resource_ / ".storage"; }
    fs::path outside(const std::string& name) const { return scratch_.path() / name; }

    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write_file(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    // A file of the size that takes no room on disk.
    static void sparse_file(const fs::path& path, std::uintmax_t size) {
        write_file(path, "");
        fs::resize_file(path, size);
    }
    // All three functions for one key: read, write data, write text.
    std::string all_three(const std::string& key) {
        return run("return readResourceData(" + key + "), writeResourceData(" + key + ", '{}'), writeResourceText(" +
                   key + ", 'x = 1')");
    }

    QELMP::Test::TempDir scratch_;
    fs::path resource_;
};

TEST_F(StorageTest, KeysAndContent) {
    const std::string json_1mib = "'\"' .. string.rep('x', 1048574) .. '\"'";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"return writeResourceData('a', '{}'), readResourceData('a')", "true|{}"},
        {"return writeResourceData('A-b_9', '[1, 2]'), readResourceData('A-b_9')", "true|[1, 2]"},
        {"return writeResourceData(string.rep('z', 64), ' \"s\" '), readResourceData(string.rep('z', 64))",
         "true| \"s\" "},
        {"return readResourceData('A-B_9')", "false"},  // keys are case-sensitive
        {"return writeResourceData(5, 7), readResourceData(5), readResourceData('5')", "true|7|7"},
        {"return writeResourceData('bad', '{bad')", "false"},
        {"return writeResourceData('bad', '')", "false"},
        {"return writeResourceData('bad')", "false"},
        {"return writeResourceData('bad', '{} // note')", "false"},
        {"return writeResourceData('bad', '{} {}')", "false"},
        {"return writeResourceData('big', " + json_1mib + "), #readResourceData('big')", "true|1048576"},
        {"return writeResourceData('big2', '\"' .. string.rep('x', 1048575) .. '\"')", "false"},
        {"return writeResourceText('script', 'not json {'), readResourceData('script')", "true|false"},
        {"return writeResourceText('script', '')", "false"},
        {"return writeResourceText('script', string.rep('-', 1048576))", "true"},
        {"return writeResourceText('script', string.rep('-', 1048577))", "false"},
        {"return readResourceData('never')", "false"},
        {"return readResourceData()", "false"},
    };
    for (const auto& [chunk, expected] : cases) EXPECT_EQ(run(chunk), expected) << chunk.substr(0, 120);

    EXPECT_EQ(read_file(storage() / "data-a.json"), "{}");
    EXPECT_EQ(read_file(storage() / "data-5.json"), "7");
    EXPECT_EQ(fs::file_size(storage() / "data-script.lua"), 1048576u);
    EXPECT_FALSE(fs::exists(storage() / "data-bad.json"));
    EXPECT_FALSE(fs::exists(storage() / "data-script.json"));
}

TEST_F(StorageTest, BadKeysFailEverywhereAndCreateNothing) {
    for (const std::string key : {"''", "string.rep('k', 65)", "'a.b'", "'a/b'", "'a b'", "'\\195\\169'", "'a\\0b'",
                                  "'..'", "'../x'", "nil", "{}"}) {
        EXPECT_EQ(all_three(key), "false|false|false") << key;
    }
    EXPECT_FALSE(fs::exists(storage()));
    // Any call with a valid key creates the folder, even a read of nothing.
    EXPECT_EQ(run("return readResourceData('fresh')"), "false");
    EXPECT_TRUE(fs::is_directory(storage()));
}

TEST_F(StorageTest, WritesKeepTheReplacedContentAsBackup) {
    EXPECT_EQ(run("return writeResourceData('save', '{\"v\":1}')"), "true");
    EXPECT_FALSE(fs::exists(storage() / "data-save.json.bak"));
    EXPECT_EQ(run("return writeResourceData('save', '{\"v\":2}')"), "true");
    EXPECT_EQ(read_file(storage() / "data-save.json.bak"), "{\"v\":1}");
    EXPECT_EQ(run("return writeResourceData('save', '{\"v\":3}')"), "true");
    EXPECT_EQ(read_file(storage() / "data-save.json"), "{\"v\":3}");
    EXPECT_EQ(read_file(storage() / "data-save.json.bak"), "{\"v\":2}");
    EXPECT_FALSE(fs::exists(storage() / "data-save.json.tmp"));
    // A refused write changes nothing.
    EXPECT_EQ(run("return writeResourceData('save', '{')"), "false");
    EXPECT_EQ(run("return readResourceData('save')"), "{\"v\":3}");
    // The text file of the same key is separate, with its own backup.
    EXPECT_EQ(run("return writeResourceText('save', 'a'), writeResourceText('save', 'b')"), "true|true");
    EXPECT_EQ(read_file(storage() / "data-save.lua"), "b");
    EXPECT_EQ(read_file(storage() / "data-save.lua.bak"), "a");
    EXPECT_EQ(read_file(storage() / "data-save.json"), "{\"v\":3}");
    // A temporary file left behind is overwritten by the next write.
    write_file(storage() / "data-save.json.tmp", std::string(100, '#'));
    EXPECT_EQ(run("return writeResourceData('save', '4')"), "true");
    EXPECT_EQ(read_file(storage() / "data-save.json"), "4");
    EXPECT_FALSE(fs::exists(storage() / "data-save.json.tmp"));
}

TEST_F(StorageTest, HandEditedFilesAreReadOnlyWhenValid) {
    fs::create_directories(storage());
    write_file(storage() / "data-edited.json", "{\"ok\": true}\n");
    write_file(storage() / "data-broken.json", "{\"ok\": tru");
    write_file(storage() / "data-comment.json", "/* c */ {}");
    write_file(storage() / "data-big.json", "\"" + std::string(1048575, 'x') + "\"");
    write_file(storage() / "data-fits.json", "\"" + std::string(1048574, 'x') + "\"");
    write_file(storage() / "data-empty.json", "");
    write_file(storage() / "data-only.json.bak", "{}");
    EXPECT_EQ(run("return readResourceData('edited')"), "{\"ok\": true}\n");
    EXPECT_EQ(run("return readResourceData('broken'), readResourceData('comment'), readResourceData('big'), "
                  "#readResourceData('fits'), readResourceData('empty'), readResourceData('only')"),
              "false|false|false|1048576|false|false");
}

TEST_F(StorageTest, FolderLimitsApplyBeforeEachWrite) {
    fs::create_directories(storage() / "sub");
    for (int i = 0; i < 600; ++i) write_file(storage() / "sub" / ("f" + std::to_string(i)), "x");
    for (int i = 0; i < 511; ++i) write_file(storage() / ("f" + std::to_string(i)), "x");
    // 511 files, then the first write brings the folder to 512 and the next
    // write (at exactly 512) still succeeds, bringing it to 513.
    EXPECT_EQ(run("return writeResourceData('one', '1')"), "true");
    EXPECT_EQ(run("return writeResourceText('two', '2')"), "true");
    EXPECT_EQ(run("return writeResourceData('three', '3'), writeResourceText('two', '2'), readResourceData('one')"),
              "false|false|1");
    fs::remove(storage() / "f0");
    EXPECT_EQ(run("return writeResourceData('three', '3')"), "true");
    fs::remove(storage() / "data-three.json");

    for (int i = 1; i < 511; ++i) fs::remove(storage() / ("f" + std::to_string(i)));
    // Sizes: data-one.json, data-two.lua and the big file add up to the limit exactly.
    sparse_file(storage() / "big", kMaxResourceStorageBytes - 2);
    EXPECT_EQ(run("return writeResourceData('one', '5')"), "true");  // "1" becomes the backup
    EXPECT_EQ(run("return writeResourceData('one', '6')"), "false");
    fs::resize_file(storage() / "big", kMaxResourceStorageBytes - 3);
    EXPECT_EQ(run("return writeResourceData('one', '6')"), "true");
    // A link in the folder counts with the size of what it points to.
    sparse_file(outside("huge"), kMaxResourceStorageBytes);
    fs::create_symlink(outside("huge"), storage() / "link");
    EXPECT_EQ(run("return writeResourceText('two', '7')"), "false");
}

TEST_F(StorageTest, StorageFolderThatIsALinkRefusesEverything) {
    fs::create_directories(outside("elsewhere"));
    fs::create_directory_symlink(outside("elsewhere"), storage());
    for (const std::string key : {"'a'", "'save'", "'A-b_9'"}) EXPECT_EQ(all_three(key), "false|false|false") << key;
    EXPECT_TRUE(fs::is_empty(outside("elsewhere")));

    fs::remove(storage());
    fs::create_directory_symlink(outside("missing"), storage());
    EXPECT_EQ(all_three("'a'"), "false|false|false");
    EXPECT_FALSE(fs::exists(outside("missing")));

    fs::remove(storage());
    write_file(storage(), "not a folder");
    EXPECT_EQ(all_three("'a'"), "false|false|false");
}

TEST_F(StorageTest, LinkedDocumentOrCompanionRefusesThatKeyForData) {
    fs::create_directories(storage());
    write_file(outside("target.json"), "{\"secret\":1}");
    for (const std::string name : {"data-k.json", "data-k.json.tmp", "data-k.json.bak"}) {
        fs::create_symlink(outside("target.json"), storage() / name);
        EXPECT_EQ(run("return readResourceData('k'), writeResourceData('k', '{}'), writeResourceText('k', 't')"),
                  "false|false|true")
            << name;
        EXPECT_EQ(read_file(outside("target.json")), "{\"secret\":1}");
        // Other keys are not affected.
        EXPECT_EQ(run("return writeResourceData('other', '[]'), readResourceData('other')"), "true|[]");
        fs::remove(storage() / name);
    }
    // A dangling link is refused too, and nothing is created behind it.
    fs::create_symlink(outside("nowhere.json"), storage() / "data-k.json.tmp");
    EXPECT_EQ(run("return writeResourceData('k', '{}')"), "false");
    EXPECT_FALSE(fs::exists(outside("nowhere.json")));
    fs::remove(storage() / "data-k.json.tmp");
    // So is anything there that is not a regular file.
    fs::create_directory(storage() / "data-k.json");
    EXPECT_EQ(run("return readResourceData('k'), writeResourceData('k', '{}')"), "false|false");
    fs::remove(storage() / "data-k.json");
    EXPECT_EQ(run("return writeResourceData('k', '{}'), readResourceData('k')"), "true|{}");
}

TEST_F(StorageTest, ResourceFolderIsResolvedAtEveryCall) {
    // A resource folder reached through a link stores in the real folder.
    const fs::path linked = outside("linked-shop");
    fs::create_directory_symlink(resource_, linked);
    install_resource_data_functions(L, linked.string() + "/./");
    EXPECT_EQ(run("return writeResourceData('via', '1'), readResourceData('via')"), "true|1");
    EXPECT_EQ(read_file(storage() / "data-via.json"), "1");

    // A folder that is gone gives false, and is not made.
    install_resource_data_functions(L, outside("gone"));
    EXPECT_EQ(all_three("'a'"), "false|false|false");
    EXPECT_FALSE(fs::exists(outside("gone")));
}

TEST_F(StorageTest, WritesAreDurableBeforeTheyCountAsDone) {
    QELMP::Test::SyncRecorder recorder;
    EXPECT_EQ(run("return writeResourceData('save', '{\"v\":1}')"), "true");
    // The first call made the storage folder: the resource folder is synced for its entry.
    auto synced = QELMP::Test::SyncRecorder::taken();
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.front().path, fs::canonical(resource_));
    QELMP::Test::SyncRecorder::clear();

    EXPECT_EQ(run("return writeResourceData('save', '{\"v\":2}')"), "true");
    synced = QELMP::Test::SyncRecorder::taken();
    const fs::path folder = fs::canonical(storage());
    ASSERT_EQ(synced.size(), 3u);
    EXPECT_EQ(synced[0].path, folder / "data-save.json.tmp");
    EXPECT_EQ(synced[1].path, folder / "data-save.json.bak");
    EXPECT_EQ(synced[2].path, folder);
    EXPECT_EQ(synced[2].names, (std::vector<std::string>{"data-save.json", "data-save.json.bak"}));
}

TEST_F(StorageTest, AFailedWriteLeavesNoTemporaryFileBehind) {
    EXPECT_EQ(run("return writeResourceData('save', '{\"v\":1}')"), "true");
    {
        // The new document is written only in part: the write fails and its ".tmp" goes away,
        // so failed writes never eat into the folder's file cap.
        QELMP::Test::ScopedFileSizeLimit limit(1024);
        EXPECT_EQ(run("return writeResourceData('save', '\"' .. string.rep('x', 4096) .. '\"')"), "false");
        EXPECT_EQ(run("return writeResourceText('notes', string.rep('y', 4096))"), "false");
    }
    EXPECT_EQ(run("return readResourceData('save')"), "{\"v\":1}");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(storage())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"data-save.json"});
}

}  // namespace
}  // namespace QELMP::Server::Testing
