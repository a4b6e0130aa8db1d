// The write-once speech store in real temporary directories, with real links.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/config/ServerConfig.h"
#include "core/foundation/Sha256.h"
#include "services/tts/TtsDiskStore.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using QELMP::Server::sha256_hex;
using QELMP::Server::TtsAudio;
using QELMP::Server::TtsDiskStore;
using QELMP::Server::TtsServiceConfig;

// Audio the store accepts: it starts with the "OggS" tag that find insists on, and the digest is
// taken over tag and payload together. The tag counts towards the size, so ogg("1234") is 8 bytes.
TtsAudio ogg(const std::string& payload, double duration = 2.5) {
    TtsAudio audio;
    audio.bytes = "OggS" + payload;
    audio.sha256 = sha256_hex(audio.bytes);
    audio.duration = duration;
    return audio;
}

std::string key_of(const std::string& seed) { return sha256_hex("key:" + seed); }

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent directories and replaces a file that is already there, so a test can lay
// down an entry before a store has made its directories, or change one under a live store.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// truncate stretches the empty file to the wanted length without writing data, so even a file of
// 16 MiB costs next to nothing while its reported size is what a capacity check sees.
void make_sized(const fs::path& path, std::uint64_t size) {
    write(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// A file that is written anew and moved into place gets another inode number, so equal numbers
// before and after a call show that the file was left alone.
ino_t inode(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// The code of the exception the call raises, or "none".
std::string code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        // The whole text of the exception is the code, which is why the tests compare it for
        // equality and not for a part.
        return e.what();
    }
    return "none";
}

// Every test gets a temporary directory of its own. The store's root is "data" below it, which the
// fixture does not create, so a test can arrange links, damaged files or fillers there before it
// constructs a store.
class TtsDiskStoreTest : public ::testing::Test {
protected:
    // The argument limits the store as a whole: 8 MiB gives a capacity of 8388608 bytes. The share
    // per resource keeps its default unless a test sets it.
    TtsServiceConfig config(std::uint32_t mib = 8) const {
        TtsServiceConfig c;
        c.enabled = true;
        c.dataDirectory = root().string();
        c.diskCacheMiB = mib;
        return c;
    }
    fs::path root() const { return temp.path() / "data"; }
    // Index entries are filed by key, audio files by the digest of their bytes. Two keys can
    // therefore lead to one audio file.
    fs::path index_file(const std::string& key) const { return root() / "index" / (key + ".json"); }
    fs::path audio_file(const TtsAudio& audio) const { return root() / "audio" / (audio.sha256 + ".ogg"); }

    QELMP::Test::TempDir temp;
};

TEST_F(TtsDiskStoreTest, AudioStoredUnderAKeyAndANameIsFoundByANewStoreOnTheSameRoot) {
    const TtsAudio audio = ogg("greeting");
    const std::string key = key_of("a");
    {
        // The first store is destroyed at the end of this scope, so the second has nothing but the
        // files to answer from.
        TtsDiskStore store(config());
        store.store(key, audio);
        store.save_name("demo", "greeting", key);
    }
    TtsDiskStore again(config());
    for (const auto& found : {again.find(key), again.load_name("demo", "greeting")}) {
        ASSERT_TRUE(found);
        EXPECT_EQ(found->bytes, audio.bytes);
        EXPECT_EQ(found->sha256, audio.sha256);
        EXPECT_EQ(found->duration, 2.5);
    }
    // The layout other runs rely on: compact sorted entries, the resource name only as a digest.
    EXPECT_EQ(read(index_file(key)), R"({"duration":2.5,"schema":1,"sha256":")" + audio.sha256 + "\"}");
    // The 103 bytes are 37 up to the opening quote of the digest, 64 for the digest and 2 for the
    // closing quote and brace. Any added space or longer number changes the count.
    EXPECT_EQ(read(index_file(key)).size(), 103u);
    EXPECT_EQ(read(audio_file(audio)), audio.bytes);
    EXPECT_EQ(read(root() / ("names-" + sha256_hex("demo")) / "greeting.json"),
              R"({"key":")" + key + R"(","schema":1})");
    // Names with ".partial-" belong to temporaries; after complete writes none may remain in any
    // directory of the store.
    for (const auto& entry : fs::recursive_directory_iterator(root()))
        EXPECT_EQ(entry.path().string().find(".partial-"), std::string::npos) << entry.path();
}

TEST_F(TtsDiskStoreTest, LinksOnTheWayToAFileAreRejected) {
    const std::string key = key_of("a");
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The arrange functions run later, inside the loop, after the previous case has been wiped. In
    // the first case the link lies above the data directory, in the other two below it.
    const struct {
        const char* what;
        std::function<void()> arrange;
        fs::path dataDirectory;
    } cases[] = {
        {"link in a parent", [&] { fs::create_directory_symlink(elsewhere, temp.path() / "link"); },
         temp.path() / "link" / "data"},
        {"link as the subdirectory",
         [&] {
             fs::create_directories(root());
             fs::create_directory_symlink(elsewhere, root() / "index");
         },
         root()},
        {"link as the target file",
         [&] {
             // The target x.json does not exist, so the link dangles. It must still be refused as
             // a link and not pass for an absent entry.
             fs::create_directories(root() / "index");
             fs::create_symlink(elsewhere / "x.json", index_file(key));
         },
         root()},
    };
    for (const auto& c : cases) {
        fs::remove_all(root());
        // remove_all deletes the link itself and does not follow it, so "elsewhere" survives for
        // the next case.
        fs::remove_all(temp.path() / "link");
        c.arrange();
        TtsServiceConfig cfg = config();
        cfg.dataDirectory = c.dataDirectory.string();
        // The constructor stands outside code_of: it has to succeed even with a link in the way,
        // and the refusal comes from find.
        TtsDiskStore store(cfg);
        EXPECT_EQ(code_of([&] { store.find(key); }), "tts-storage-link-rejected") << c.what;
    }
    // A link among the entries measured for capacity stops every write.
    fs::remove_all(root());
    fs::create_directories(root() / "audio");
    fs::create_symlink(elsewhere, root() / "audio" / "stray");
    TtsDiskStore store(config());
    EXPECT_EQ(code_of([&] { store.store(key, ogg("x")); }), "tts-storage-link-rejected");
    // Holds for all the cases above as well: no directory or file was created through a link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(TtsDiskStoreTest, KeysAreLowercaseDigestsAndAnUnknownOneIsAbsent) {
    TtsDiskStore store(config());
    std::string upper = key_of("a");
    // The key keeps its 64 characters and 'A' is a valid hex digit, so the letter's case is the
    // only thing wrong with it.
    upper[0] = 'A';
    EXPECT_EQ(code_of([&] { store.find(upper); }), "invalid-cache-key");
    EXPECT_EQ(code_of([&] { store.find("../index"); }), "invalid-cache-key");
    // A well-formed key without an entry gives an empty result, not an exception; the index
    // directory exists by then although nothing was stored.
    EXPECT_FALSE(store.find(key_of("never")));
    EXPECT_TRUE(fs::is_directory(root() / "index"));

    TtsAudio wrongDigest = ogg("x");
    // The bytes change after the digest was taken, so the two no longer agree and store must
    // refuse them.
    wrongDigest.bytes += "!";
    TtsAudio upperDigest = ogg("y");
    // toupper leaves digits as they are, so this case needs a seed whose digest begins with a
    // letter.
    upperDigest.sha256[0] = static_cast<char>(std::toupper(upperDigest.sha256[0]));
    for (const TtsAudio& audio : {wrongDigest, upperDigest})
        EXPECT_EQ(code_of([&] { store.store(key_of("b"), audio); }), "invalid-cache-key");
}

TEST_F(TtsDiskStoreTest, DamagedEntriesAndAudioReadAsCorrupt) {
    const TtsAudio audio = ogg("payload");
    const std::string key = key_of("a");
    // Builds an index entry in the store's own layout. An empty sha stands for the digest of the
    // test's audio, and the duration goes in as raw text, which allows values such as 1e999 that a
    // double could not carry.
    const auto entry = [&](const std::string& duration, const std::string& sha = "", int schema = 1) {
        return R"({"duration":)" + duration + R"(,"schema":)" + std::to_string(schema) + R"(,"sha256":")" +
               (sha.empty() ? audio.sha256 : sha) + "\"}";
    };
    const auto put_audio = [&](const std::string& bytes) { write(audio_file(audio), bytes); };
    // The pairs mark the limits: a duration must be above 0 and may reach 180, and an index file
    // may have 2048 bytes but not 2049. The padding is spaces after the closing brace, which JSON
    // allows, so only the length differs. An entry whose audio is missing is corrupt, unlike a key
    // without an entry, which is merely absent.
    const struct {
        const char* what;
        std::string index;
        std::function<void()> arrange;
        std::string code;
    } cases[] = {
        {"duration 0", entry("0"), [&] { put_audio(audio.bytes); }, "tts-cache-corrupt"},
        {"negative duration", entry("-1.0"), [&] { put_audio(audio.bytes); }, "tts-cache-corrupt"},
        {"duration 180.5", entry("180.5"), [&] { put_audio(audio.bytes); }, "tts-cache-corrupt"},
        {"duration 180", entry("180"), [&] { put_audio(audio.bytes); }, "none"},
        {"schema 2", entry("1.0", "", 2), [&] { put_audio(audio.bytes); }, "tts-cache-corrupt"},
        {"upper-case sha256", entry("1.0", std::string(64, 'A')), [] {}, "tts-cache-corrupt"},
        {"missing audio", entry("1.0"), [] {}, "tts-cache-corrupt"},
        {"altered audio", entry("1.0"), [&] { put_audio("OggS-changed"); }, "tts-cache-corrupt"},
        {"2049-byte index", entry("1.0") + std::string(2049 - entry("1.0").size(), ' '),
         [&] { put_audio(audio.bytes); }, "tts-cache-corrupt"},
        {"2048-byte index", entry("1.0") + std::string(2048 - entry("1.0").size(), ' '),
         [&] { put_audio(audio.bytes); }, "none"},
        {"a FIFO for audio", entry("1.0"),
         [&] {
             fs::create_directories(root() / "audio");
             // Opening a FIFO for reading normally blocks until a writer appears, so a store that
             // opened it like a plain file would hang here instead of reporting an error.
             ASSERT_EQ(::mkfifo(audio_file(audio).c_str(), 0600), 0);
         },
         "tts-cache-corrupt"},
    };
    for (const auto& c : cases) {
        fs::remove_all(root());
        // The index goes in before arrange adds the audio, and both are in place before the store
        // is constructed.
        write(index_file(key), c.index);
        c.arrange();
        TtsDiskStore store(config());
        EXPECT_EQ(code_of([&] { store.find(key); }), c.code) << c.what;
    }

    // Audio whose digest matches but that is no Ogg file.
    fs::remove_all(root());
    // File name, index entry and digest all agree here, which leaves the missing "OggS" tag as the
    // only reason to refuse.
    const std::string plain = "RIFF....";
    write(index_file(key), entry("1.0", sha256_hex(plain)));
    write(root() / "audio" / (sha256_hex(plain) + ".ogg"), plain);
    TtsDiskStore store(config());
    EXPECT_EQ(code_of([&] { store.find(key); }), "tts-cache-corrupt");
    // Documents that are not JSON or lack a key fail with the reader's own errors.
    write(index_file(key), "{duration:1}");
    // The same store object sees each rewritten entry, so find has to read the index file on every
    // call. The unquoted key makes this one invalid JSON.
    EXPECT_THROW(store.find(key), nlohmann::json::parse_error);
    write(index_file(key), entry("1e999"));  // the reader refuses a duration that is not finite
    EXPECT_THROW(store.find(key), nlohmann::json::out_of_range);
    // This entry is valid JSON but has no duration; looking up the missing key raises
    // out_of_range.
    write(index_file(key), R"({"schema":1,"sha256":")" + audio.sha256 + "\"}");
    EXPECT_THROW(store.find(key), nlohmann::json::out_of_range);
}

TEST_F(TtsDiskStoreTest, WritesAreOnceAndForAll) {
    TtsDiskStore store(config());
    const TtsAudio audio = ogg("once");
    const std::string key = key_of("a");
    store.store(key, audio);
    // The inode numbers are taken after the first store call and serve as the reference for the
    // calls that follow.
    const ino_t audioInode = inode(audio_file(audio));
    const ino_t indexInode = inode(index_file(key));
    store.store(key, audio);  // the same again: nothing is rewritten
    EXPECT_EQ(inode(audio_file(audio)), audioInode);
    EXPECT_EQ(inode(index_file(key)), indexInode);

    store.store(key_of("b"), audio);  // the same audio under a second key: only an index entry
    EXPECT_EQ(inode(audio_file(audio)), audioInode);
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "audio"), {}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "index"), {}), 2);

    // A key is bound to its digest and its duration: other audio is a conflict, and so are the
    // same bytes with 3.0 instead of 2.5 seconds.
    EXPECT_EQ(code_of([&] { store.store(key, ogg("other")); }), "tts-storage-name-conflict");
    EXPECT_EQ(code_of([&] { store.store(key, ogg("once", 3.0)); }), "tts-storage-name-conflict");
    // Offset 12 is the place right after {"duration": so the entry still begins with the first
    // duration.
    EXPECT_EQ(read(index_file(key)).find("2.5"), 12u);  // the first entry stays
}

TEST_F(TtsDiskStoreTest, TheCapacityIsExactAndCountsOnlyFilesOneLevelDown) {
    const std::uint64_t capacity = 8388608;
    // Leaves exactly 8 bytes free. "filler" is no directory of the store's own, yet its file
    // counts, because it lies one level below the root.
    make_sized(root() / "filler" / "blob", capacity - 8);
    TtsDiskStore store(config(8));
    ASSERT_EQ(store.capacity(), capacity);

    // 9 bytes do not fit: nothing is written.
    const TtsAudio nine = ogg("12345");
    EXPECT_EQ(code_of([&] { store.store(key_of("nine"), nine); }), "tts-disk-cache-full");
    EXPECT_FALSE(fs::exists(audio_file(nine)));
    // 8 bytes fill the store exactly; its index entry then no longer fits, the audio file stays.
    const TtsAudio eight = ogg("1234");
    // The audio is written before its index entry: 8 bytes of audio use up the last room, and the
    // entry of about 100 bytes is then refused.
    EXPECT_EQ(code_of([&] { store.store(key_of("eight"), eight); }), "tts-disk-cache-full");
    EXPECT_EQ(read(audio_file(eight)), eight.bytes);

    // Files directly in the root or two levels down are not counted; a leftover temporary is.
    fs::remove_all(root());
    make_sized(root() / "loose.bin", 2 * capacity);
    make_sized(root() / "deep" / "er" / "blob", 2 * capacity);
    // Succeeds although the two files outside the counted level hold four times the capacity. The
    // store was constructed before the root was wiped, so it also has to make its directories
    // again.
    store.store(key_of("small"), ogg("small"));
    make_sized(root() / "audio" / "x.ogg.partial-99", capacity);
    EXPECT_EQ(code_of([&] { store.store(key_of("more"), ogg("more")); }), "tts-disk-cache-full");
}

TEST_F(TtsDiskStoreTest, NamesAreBoundOncePerResource) {
    TtsDiskStore store(config());
    const std::string k = key_of("k");
    const std::string l = key_of("l");
    store.store(k, ogg("k"));
    store.store(l, ogg("l"));
    store.save_name("A", "intro", k);
    store.save_name("A", "intro", k);  // the same binding again is fine
    EXPECT_EQ(code_of([&] { store.save_name("A", "intro", l); }), "tts-storage-name-conflict");
    store.save_name("B", "intro", l);
    // The refused rebinding left A's name on k, and B's name of the same spelling leads to l.
    EXPECT_EQ(store.load_name("A", "intro")->bytes, "OggSk");
    EXPECT_EQ(store.load_name("B", "intro")->bytes, "OggSl");

    EXPECT_EQ(code_of([&] { store.load_name("A", "never"); }), "tts-audio-not-found");
    // save_name does not ask whether the key has audio. Loading such a name fails with the same
    // code as a name never saved.
    store.save_name("A", "dangling", key_of("unstored"));
    EXPECT_EQ(code_of([&] { store.load_name("A", "dangling"); }), "tts-audio-not-found");
    const struct {
        const char* what;
        std::function<void()> call;
    } refused[] = {
        {"name with a dot", [&] { store.save_name("A", "a.b", k); }},
        {"name that climbs", [&] { store.load_name("A", "../index"); }},
        {"empty name", [&] { store.load_name("A", ""); }},
        {"malformed key", [&] { store.save_name("A", "ok", "abc"); }},
    };
    // A malformed key passed to save_name is also reported as invalid-audio-name, not as the
    // invalid-cache-key that find and store raise.
    for (const auto& c : refused) EXPECT_EQ(code_of(c.call), "invalid-audio-name") << c.what;
}

// Each resource keeps at most its share: past it, its own least recently used audio goes (never
// another resource's, never audio a name points to); past the capacity, anyone's goes.
TEST_F(TtsDiskStoreTest, EachResourceKeepsItsShareByRemovingItsLeastRecentlyUsedAudio) {
    TtsServiceConfig c = config(16);
    c.diskCachePerResourceMiB = 8;
    TtsDiskStore store(c);
    ASSERT_EQ(store.share(), 8u * 1048576);
    // Each line is 3145734 bytes: 3 MiB of filler, the two-character seed and the "OggS" tag. Two
    // lines fit a share of 8 MiB, three do not. The seed gives each line a digest and a file of
    // its own.
    const auto line = [](const std::string& seed) { return ogg(seed + std::string(3 * 1048576, 'x')); };
    const auto kept = [&](const std::string& seed) { return store.find(key_of(seed)) != nullptr; };

    store.store("A", key_of("a1"), line("a1"));
    store.save_name("A", "intro", key_of("a1"));  // named: stays whatever comes
    store.store("A", key_of("a2"), line("a2"));
    store.store("B", key_of("b1"), line("b1"));
    store.store("A", key_of("a2"), line("a2"));  // a use: a2 is now A's most recent
    // a1, a2 and a3 together exceed 9 MiB. a1 is older but named, so a2 is the only candidate and
    // goes in spite of its recent use.
    store.store("A", key_of("a3"), line("a3"));  // A past 8 MiB: its oldest unnamed audio goes
    EXPECT_TRUE(kept("a1"));
    // An empty result and not a corrupt entry: the index entry was removed along with the audio
    // file.
    EXPECT_FALSE(kept("a2"));
    EXPECT_TRUE(kept("a3"));
    EXPECT_TRUE(kept("b1")) << "another resource's audio is not A's to remove";
    EXPECT_FALSE(fs::exists(audio_file(line("a2"))));

    store.store("B", key_of("b2"), line("b2"));
    store.store("B", key_of("b3"), line("b3"));  // B past its share: b1 goes
    EXPECT_FALSE(kept("b1"));
    EXPECT_TRUE(kept("a1") && kept("a3") && kept("b2") && kept("b3"));
    // Past the capacity (16 MiB), the least recently used unnamed audio of anyone's goes: a3.
    store.store("C", key_of("c1"), line("c1"));
    // a1, a3, b2, b3 and c1 take about 15 MiB, so c2 would bring the store to 18. C itself is
    // within its share at 6 MiB, and a1 is spared by its name.
    store.store("C", key_of("c2"), line("c2"));
    EXPECT_FALSE(kept("a3"));
    EXPECT_TRUE(kept("a1") && kept("b2") && kept("b3") && kept("c1") && kept("c2"));
    EXPECT_EQ(store.load_name("A", "intro")->bytes, line("a1").bytes);

    // A share of named audio only refuses the next line.
    TtsServiceConfig small = config(64);
    // With 64 MiB for the whole store, only the share can refuse a line here. A separate root
    // keeps the files above out of the count.
    small.diskCachePerResourceMiB = 8;
    small.dataDirectory = (temp.path() / "other").string();
    TtsDiskStore named(small);
    for (const char* seed : {"n1", "n2"}) {
        named.store("A", key_of(seed), line(seed));
        named.save_name("A", seed, key_of(seed));
    }
    EXPECT_EQ(code_of([&] { named.store("A", key_of("n3"), line("n3")); }), "tts-disk-cache-full");
    // The very key and audio A was just refused, now charged to B, who has stored nothing yet.
    named.store("B", key_of("n3"), line("n3"));  // another resource's share is its own
}

}  // namespace
