/*
 * Checks how a resource folder with its scripts.xml is loaded into a record or refused, and tests
 * the path rule and the native executable check on their own as well. Each fixture test gets a
 * fresh temporary folder with a few small files, writes a manifest into it and loads it. The
 * result, whether a record or a thrown refusal, is turned into one line of text, so tables can
 * compare both kinds in the same way. Refusal messages are compared in full or by prefix, which
 * makes their wording and the order of the checks part of what is tested.
 */
#include "scripting/runtime/ResourceManifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

using namespace QELMP::Server;
namespace fs = std::filesystem;

namespace {

// A private folder under /tmp, removed with everything in it (links are not followed).
class TempDir {
public:
    // mkdtemp overwrites the six X characters in place with a unique suffix and creates the
    // folder, so the pattern must be a writable string and is read back afterwards. If it fails,
    // the constructor throws, the destructor does not run and there is nothing to remove.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qelmp-manifest-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal instead of throwing, since an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would hold the same path, and the first of the two to be destroyed would delete the
    // folder under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Missing parent folders are created first, so "sub/util.lua" needs no setup of its own. An
// existing file is replaced, and binary mode keeps the bytes exactly as given.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // A failed open also sets the stream's fail state, so this one check covers both opening and
    // writing.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string kind_text(ScriptKind kind) {
    switch (kind) {
        case ScriptKind::server: return "server";
        case ScriptKind::client: return "client";
        case ScriptKind::shared: return "shared";
    }
    // Reached only by a value outside the three kinds; the question mark would then show up in the
    // comparison.
    return "?";
}

// One line per entry, so a table can state the whole record.
std::string describe(const ResourceManifest& manifest) {
    // Scripts are listed before files, whatever their order in the XML, for example "script
    // main.lua server cache; file icon.png join; ". The trailing "; " belongs to the text. Exports
    // and depends are left out, so a test on those has to add them.
    std::string out;
    for (const ResourceScript& s : manifest.scripts) {
        out += "script " + s.src + " " + kind_text(s.kind) + (s.cache ? " cache" : " nocache") + "; ";
    }
    for (const ResourceFile& f : manifest.files) out += "file " + f.src + " " + f.download + "; ";
    return out;
}

// Loads and answers the record's description, or "error: " + the refusal's message.
std::string outcome(const std::string& name, const fs::path& folder) {
    // Catching here lets one table hold accepted and refused manifests side by side, and an
    // unexpected refusal shows its message in the failed comparison.
    try {
        return describe(load_resource_manifest(name, folder));
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, because an empty string matches at
// every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// leaves nothing behind for the next.
class Manifest : public ::testing::Test {
protected:
    void SetUp() override {
        // The three spellings of main.lua are separate files on a case-sensitive file system. The
        // duplicate cases need them: both entries then exist, and only the comparison that ignores
        // case can refuse them.
        for (const char* name : {"main.lua", "MAIN.lua", "Main.LUA", "client.lua", "shared.lua", "sub/util.lua",
                                 "icon.png", "data.json"}) {
            write_file(folder() / name, "-- content\n");
        }
    }
    const fs::path& folder() const { return dir_.path(); }
    // Each call overwrites scripts.xml but keeps the other files, so the cases of a test share a
    // folder without seeing each other's manifest.
    std::string load_text(const std::string& xml, const std::string& name = "demo") {
        write_file(folder() / "scripts.xml", xml);
        return outcome(name, folder());
    }

    // Removed together with the fixture, after the test body has finished.
    TempDir dir_;
};

TEST_F(Manifest, TextsGiveRecordOrMessage) {
    struct Case {
        std::string xml;
        std::string expected;
    };  // a trailing "*" matches a prefix
    // This is also the record of a script with no optional attributes: type defaults to server and
    // caching to on.
    const std::string ok = "script main.lua server cache; ";
    // {manifest} and {folder} stand for paths known only at run time and are filled in by the loop
    // below. Values of type, cache and download are matched ignoring case, as "SHARED" and "No"
    // show, while element names are not. The check for having at least one script comes after the
    // elements: a lone file followed by <x/> reports the unknown element, not the missing script.
    const Case cases[] = {
        // root and children
        {R"(<scripts><script src="main.lua"/></scripts>)", ok},
        {R"(<?xml version="1.0"?><resource x="y"><script src="main.lua"/></resource>)", ok},
        {R"(<Scripts><script src="main.lua"/></Scripts>)", "error: scripts.xml root must be <scripts> or <resource>"},
        {R"(<!-- nothing but a comment -->)", "error: scripts.xml root must be <scripts> or <resource>"},
        {R"(<scripts>text<!-- c --><script src="main.lua" extra="1"><file src="nope.png"/></script>
            <!-- between --><file src="icon.png"/></scripts>)",
         ok + "file icon.png join; "},
        {R"(<scripts><Script src="main.lua"/></scripts>)", "error: Unknown element in scripts.xml: Script"},
        {R"(<scripts><file src="icon.png"/></scripts>)", "error: Resource has no scripts: demo"},
        {R"(<scripts></scripts>)", "error: Resource has no scripts: demo"},
        {R"(<scripts><script src="client.lua" type="client"/></scripts>)", "script client.lua client cache; "},
        {R"(<scripts><script src="ma&#105;n.lua"/></scripts>)", ok},
        {R"(<scripts><script src="main.lua"></scripts>)", "error: Cannot parse {manifest}: *"},
        {"", "error: Cannot parse {manifest}: *"},
        // type and cache
        {R"(<scripts><script src="client.lua" type="Client"/><script src="shared.lua" type="SHARED" cache="No"/>
            <script src="main.lua" type="server"/></scripts>)",
         "script client.lua client cache; script shared.lua shared nocache; " + ok},
        {R"(<scripts><script src="main.lua" type=""/></scripts>)", "error: Unknown script type: "},
        {R"(<scripts><script src="main.lua" type="Bogus"/></scripts>)", "error: Unknown script type: bogus"},
        {R"(<scripts><script src="main.lua" cache="YES"/><script src="client.lua" cache="1"/>
            <script src="shared.lua" cache="True"/></scripts>)",
         ok + "script client.lua server cache; script shared.lua server cache; "},
        {R"(<scripts><script src="main.lua" cache="0"/><script src="client.lua" cache="FALSE"/></scripts>)",
         "script main.lua server nocache; script client.lua server nocache; "},
        {R"(<scripts><script src="main.lua" cache=""/></scripts>)", "error: Invalid boolean attribute cache"},
        {R"(<scripts><script src="main.lua" cache=" 1"/></scripts>)", "error: Invalid boolean attribute cache"},
        {R"(<scripts><script src="main.lua" cache="on"/></scripts>)", "error: Invalid boolean attribute cache"},
        // download
        {R"(<scripts><script src="main.lua"/><file src="icon.png" download="OnDemand"/><file src="data.json"/></scripts>)",
         ok + "file icon.png ondemand; file data.json join; "},
        {R"(<scripts><script src="main.lua"/><file src="icon.png" download=""/></scripts>)",
         "error: file download must be join or ondemand"},
        // src checks
        {R"(<scripts><script/></scripts>)", "error: script is missing src"},
        {R"(<scripts><script src="main.lua"/><file src=""/></scripts>)", "error: file is missing src"},
        {R"(<scripts><script src="../x.lua"/></scripts>)", "error: Disallowed resource file path or format: ../x.lua"},
        {R"(<scripts><file src="name.exe"/></scripts>)", "error: Disallowed resource file path or format: name.exe"},
        {R"(<scripts><script src="gone.lua"/></scripts>)", "error: script file does not exist: {folder}/gone.lua"},
        {R"(<scripts><file src="sub/gone.png"/></scripts>)", "error: file file does not exist: {folder}/sub/gone.png"},
        {R"(<scripts><script src="Main.LUA"/></scripts>)", "error: script src must use the .lua extension: Main.LUA"},
        {R"(<scripts><script src="sub/util.lua"/></scripts>)", "script sub/util.lua server cache; "},
        // duplicates span scripts and files, ignoring case, and name the later entry
        {R"(<scripts><script src="main.lua"/><script src="MAIN.lua"/></scripts>)",
         "error: Duplicate resource path: MAIN.lua"},
        {R"(<scripts><script src="MAIN.lua"/><file src="main.lua"/></scripts>)",
         "error: Duplicate resource path: main.lua"},
        // the first fault met is the one reported
        {R"(<scripts><script src="main.lua" type="x" cache="x"/></scripts>)", "error: Unknown script type: x"},
        {R"(<scripts><script src="Main.LUA" type="x"/></scripts>)",
         "error: script src must use the .lua extension: Main.LUA"},
        {R"(<scripts><script src="main.lua"/><file src="main.lua" download="x"/></scripts>)",
         "error: file download must be join or ondemand"},
        {R"(<scripts><script/><other/></scripts>)", "error: script is missing src"},
        {R"(<scripts><other/><script/></scripts>)", "error: Unknown element in scripts.xml: other"},
        {R"(<scripts><file src="icon.png"/><x/></scripts>)", "error: Unknown element in scripts.xml: x"},
    };
    for (const Case& c : cases) {
        std::string expected = replace_all(c.expected, "{manifest}", (folder() / "scripts.xml").string());
        expected = replace_all(expected, "{folder}", folder().string());
        const std::string got = load_text(c.xml);
        // The star marks messages that end in the XML reader's own wording, which the test does
        // not pin down. It is removed before the comparison, so only the part in front of it has
        // to match.
        if (!expected.empty() && expected.back() == '*') {
            expected.pop_back();
            EXPECT_EQ(got.substr(0, expected.size()), expected) << c.xml << "\n  got: " << got;
            EXPECT_GT(got.size(), expected.size()) << c.xml;  // the reader's own text follows
        } else {
            EXPECT_EQ(got, expected) << c.xml;
        }
    }
}

// What a resource offers other resources and what it needs from them, in document order,
// each name once; other elements of the record are as without them.
TEST_F(Manifest, ExportAndDependsEntries) {
    struct Case {
        std::string xml;
        std::string expected;
    };
    // Unlike outcome, this also lists exports and depends, and it loads under the fixed name
    // "shop", which the self-dependency case relies on.
    const auto links = [&](const std::string& xml) -> std::string {
        write_file(folder() / "scripts.xml", xml);
        try {
            const ResourceManifest manifest = load_resource_manifest("shop", folder());
            // The labels are written even when their lists are empty, so a record with neither
            // ends in "exports; depends". Each name is preceded by a space and keeps its place in
            // the list.
            std::string out = describe(manifest) + "exports";
            for (const std::string& name : manifest.exports) out += " " + name;
            out += "; depends";
            for (const std::string& name : manifest.depends) out += " " + name;
            return out;
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    // In the first case getBalance and accounts appear twice and are kept once, at their first
    // position. A repeated name is thus no error, unlike a repeated src. The 65-character name is
    // refused although each of its letters is allowed, so length is checked too.
    const Case cases[] = {
        {R"(<resource><export function="getBalance"/><script src="main.lua"/><depends resource="accounts"/>
            <export function="_add2"/><export function="getBalance"/><depends resource="maps/forest"/>
            <depends resource="accounts"/></resource>)",
         "script main.lua server cache; exports getBalance _add2; depends accounts maps/forest"},
        {R"(<resource><script src="main.lua"/></resource>)", "script main.lua server cache; exports; depends"},
        {R"(<resource><script src="main.lua"/><export/></resource>)", "error: export is missing function"},
        {R"(<resource><script src="main.lua"/><export function=""/></resource>)", "error: export is missing function"},
        {R"(<resource><script src="main.lua"/><export function="2fast"/></resource>)",
         "error: Invalid export function name: 2fast"},
        {R"(<resource><script src="main.lua"/><export function="a.b"/></resource>)",
         "error: Invalid export function name: a.b"},
        {"<resource><script src=\"main.lua\"/><export function=\"" + std::string(65, 'f') + "\"/></resource>",
         "error: Invalid export function name: " + std::string(65, 'f')},
        {R"(<resource><script src="main.lua"/><depends/></resource>)", "error: depends is missing resource"},
        {R"(<resource><script src="main.lua"/><depends resource="shop"/></resource>)",
         "error: Resource cannot depend on itself"},
        {R"(<resource><script src="main.lua"/><Export function="f"/></resource>)",
         "error: Unknown element in scripts.xml: Export"},
    };
    for (const Case& c : cases) EXPECT_EQ(links(c.xml), c.expected) << c.xml;
}

TEST_F(Manifest, RecordKeepsNameAndNormalFolder) {
    write_file(folder() / "scripts.xml", R"(<scripts><script src="main.lua"/></scripts>)");
    // The path goes into sub, back out, and ends with a separator. The stored folder must be the
    // plain one without any of that, and the name must keep its capital letter.
    const ResourceManifest dotted = load_resource_manifest("Chat", folder() / "sub" / ".." / "." / "");
    EXPECT_EQ(dotted.name, "Chat");
    EXPECT_EQ(dotted.folder, folder().string());

    // lexically_relative works on the text of the two paths alone, giving a path that leads to the
    // same folder from the current directory.
    const fs::path relative = folder().lexically_relative(fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    // A relative folder is stored as an absolute one, so the record does not depend on the current
    // directory changing later.
    EXPECT_EQ(load_resource_manifest("chat", relative).folder, folder().string());
}

TEST_F(Manifest, ReservedNamesAreRefusedBeforeTheFolder) {
    // The folder does not exist, so getting the reserved-name message proves that the name is
    // checked before anything is read.
    const fs::path nowhere = folder() / "missing";
    EXPECT_EQ(outcome("__qelmp_tts", nowhere), "error: Reserved internal TTS resource name");
    EXPECT_EQ(outcome("qel_discord", nowhere), "error: Reserved internal Discord presence resource name");

    write_file(folder() / "scripts.xml", R"(<scripts><script src="main.lua"/></scripts>)");
    // Reserved names are compared with case: other spellings load as ordinary resources.
    EXPECT_EQ(outcome("__QELMP_TTS", folder()), "script main.lua server cache; ");
    EXPECT_EQ(outcome("Qel_Discord", folder()), "script main.lua server cache; ");
    // rfind with position 0 can match only at the start, which makes it a prefix test. The
    // reader's own text after the colon is left open.
    EXPECT_EQ(outcome("missing", nowhere).rfind("error: Cannot parse " + (nowhere / "scripts.xml").string() + ": ", 0),
              0u);
}

TEST_F(Manifest, LinksMustStayInsideTheFolder) {
    // A second temporary folder lies outside the resource, and so gives the links somewhere to
    // escape to.
    TempDir outside;
    write_file(outside.path() / "evil.lua", "-- outside\n");
    write_file(outside.path() / "evil.png", "png");
    write_file(folder() / "lib" / "real.lua", "-- inside\n");
    fs::create_symlink(outside.path() / "evil.lua", folder() / "escape.lua");
    fs::create_symlink(outside.path() / "evil.png", folder() / "escape.png");
    // Here the link is a folder in the middle of the path, so checking only whether the last
    // component is a link would miss it.
    fs::create_symlink(outside.path(), folder() / "outdir");
    // A relative link target is resolved from the folder that holds the link. This one leads to
    // lib/real.lua, and the next, placed in lib, climbs to main.lua but stays within the resource.
    fs::create_symlink("lib/real.lua", folder() / "alias.lua");
    fs::create_symlink("../main.lua", folder() / "lib" / "up.lua");

    EXPECT_EQ(load_text(R"(<scripts><script src="escape.lua"/></scripts>)"), "error: script src escapes resource root");
    EXPECT_EQ(load_text(R"(<scripts><script src="main.lua"/><file src="escape.png"/></scripts>)"),
              "error: file src escapes resource root");
    EXPECT_EQ(load_text(R"(<scripts><script src="outdir/evil.lua"/></scripts>)"),
              "error: script src escapes resource root");
    // Links that stay inside are accepted, and the record keeps the src as written instead of the
    // name of the file it leads to.
    EXPECT_EQ(load_text(R"(<scripts><script src="alias.lua"/><script src="lib/up.lua"/></scripts>)"),
              "script alias.lua server cache; script lib/up.lua server cache; ");

    // A resource folder that is itself a link is judged where it really is.
    const fs::path linked = outside.path() / "linked-resource";
    // The manifest read through this link is the one written by the last load_text call, so the
    // same two scripts are expected.
    fs::create_directory_symlink(folder(), linked);
    const ResourceManifest manifest = load_resource_manifest("demo", linked);
    // The stored folder is the path of the link, although the containment check uses the real
    // location.
    EXPECT_EQ(manifest.folder, linked.string());
    EXPECT_EQ(describe(manifest), "script alias.lua server cache; script lib/up.lua server cache; ");

    // The target is outside and also absent. The message is about the missing file, so existence
    // is decided before the escape check.
    fs::create_symlink(outside.path() / "gone.lua", folder() / "dangling.lua");
    EXPECT_EQ(load_text(R"(<scripts><script src="dangling.lua"/></scripts>)"),
              "error: script file does not exist: " + folder().string() + "/dangling.lua");
}

// Existence alone is not enough: the src must lead to a file, and a folder whose name has an
// accepted extension is reported as not existing.
TEST_F(Manifest, FolderNamedLikeAScriptIsNoFile) {
    fs::create_directories(folder() / "x.lua");
    fs::create_directories(folder() / "pics" / "y.png");
    EXPECT_EQ(load_text(R"(<scripts><script src="x.lua"/></scripts>)"),
              "error: script file does not exist: " + folder().string() + "/x.lua");
    EXPECT_EQ(load_text(R"(<scripts><script src="main.lua"/><file src="pics/y.png"/></scripts>)"),
              "error: file file does not exist: " + folder().string() + "/pics/y.png");
}

TEST_F(Manifest, NativeExecutablesAreRefused) {
    write_file(folder() / "mz.txt", "MZ");
    // One byte is too short to match the two-byte mark used in mz.txt, so this file is accepted.
    write_file(folder() / "one.txt", "M");
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7F escape. The explicit length covers the 1 + 3 + 2 = 6 bytes.
    write_file(folder() / "elf.lua", std::string("\x7F"
                                                 "ELF\x02\x01",
                                                 6));
    // A std::string built from a literal stops at the first zero byte, so three bytes are written
    // here, which is still enough to be recognised.
    write_file(folder() / "hidden" / "payload.png", "MZ\x90\x00");
    // The link has a harmless name and stays inside the folder, so only reading the content it
    // leads to can cause the refusal.
    fs::create_symlink("hidden/payload.png", folder() / "innocent.png");
    const std::string refused = "error: Native executable resource payload is forbidden";

    EXPECT_EQ(load_text(R"(<scripts><script src="main.lua"/><file src="mz.txt"/></scripts>)"), refused);
    // Scripts go through the same content check as files, even with a valid .lua name.
    EXPECT_EQ(load_text(R"(<scripts><script src="elf.lua"/></scripts>)"), refused);
    EXPECT_EQ(load_text(R"(<scripts><script src="main.lua"/><file src="innocent.png"/></scripts>)"), refused);
    EXPECT_EQ(load_text(R"(<scripts><script src="main.lua"/><file src="one.txt"/></scripts>)"),
              "script main.lua server cache; file one.txt join; ");
}

TEST_F(Manifest, UnreadableFileCountsAsNative) {
    write_file(folder() / "locked.txt", "plain");
    // Removing all permissions makes the file exist but not open. It can still be deleted at the
    // end, since that depends on the rights of the folder.
    fs::permissions(folder() / "locked.txt", fs::perms::none);
    // A privileged user such as root can open the file despite its permissions, and the refusal
    // below would then not occur, so the test is skipped.
    if (std::ifstream(folder() / "locked.txt").is_open()) GTEST_SKIP() << "running with rights that read any file";
    EXPECT_EQ(load_text(R"(<scripts><script src="main.lua"/><file src="locked.txt"/></scripts>)"),
              "error: Native executable resource payload is forbidden");
}

TEST_F(Manifest, ScriptSizeCap) {
    // 128 * 1024 * 1024 = 134217728 bytes; a script of exactly this size is still accepted, and
    // one byte more is refused.
    constexpr std::uintmax_t cap = 134217728;
    write_file(folder() / "big.lua", "");
    write_file(folder() / "huge.txt", "");
    fs::resize_file(folder() / "big.lua", cap);  // sparse: nothing is written
    // This file is over the cap and is expected to load, because the limit applies to scripts and
    // not to file entries.
    fs::resize_file(folder() / "huge.txt", cap + 1);
    fs::create_symlink("big.lua", folder() / "link.lua");
    EXPECT_EQ(load_text(R"(<scripts><script src="big.lua"/><file src="huge.txt"/></scripts>)"),
              "script big.lua server cache; file huge.txt join; ");

    // Growing the target by one byte also affects link.lua, whose size is taken from the file it
    // leads to. The message names the src as written in the manifest.
    fs::resize_file(folder() / "big.lua", cap + 1);
    EXPECT_EQ(load_text(R"(<scripts><script src="big.lua"/></scripts>)"),
              "error: Lua script exceeds the 128 MiB limit: big.lua");
    EXPECT_EQ(load_text(R"(<scripts><script src="link.lua"/></scripts>)"),
              "error: Lua script exceeds the 128 MiB limit: link.lua");
}

TEST(CatalogPath, Rule) {
    const std::string c100(100, 'c');
    const std::string base = c100 + "/" + c100 + "/" + c100 + "/" + c100 + "/";  // 404 bytes
    // Four folders of 100 letters, each with its slash, make 404 bytes. Each component stays well
    // below the limit for a single one, so only the total length can decide the last two cases.
    struct Case {
        std::string path;
        bool accepted;
    };
    // Reserved device names are refused in any folder, in any case and with any extension, but
    // only as the whole stem: com1.lua fails while com10.lua passes. A single component may have
    // 128 bytes, as 124 + 4 does, and 125 + 4 = 129 is too long. The whole path may have 512, as
    // 404 + 104 + 4 does, and 513 is refused.
    const Case cases[] = {
        {"main.lua", true},
        {"x.LUA", true},
        {"Main.LUA", true},
        {"com.lua", true},
        {"com10.lua", true},
        {"coma.lua", true},
        {"my file-1_v2.Lua.txt", true},
        {"a/b/c.woff2", true},
        {" lead.txt", true},
        {"sub.d/x.json", true},
        {"x.CSV", true},
        {"/etc/x.lua", false},
        {"../x.lua", false},
        {"./x.lua", false},
        {"a//b.lua", false},
        {"a\\b.lua", false},
        {"sub/.hidden.lua", false},
        {"x.lua/", false},
        {"x", false},
        {"con.lua", false},
        {"Con .txt", false},
        {"LPT1.txt", false},
        {"com1.lua", false},
        {"lpt9.txt", false},
        {"nul.png", false},
        {"dir/AUX.json", false},
        {"prn", false},
        {"COM0.png", false},
        {"name.exe", false},
        {"a:b.lua", false},
        {"$x.lua", false},
        {"~x.lua", false},
        {"caf\xC3\xA9.lua", false},
        {"dir./x.lua", false},
        {"dir /x.lua", false},
        {"x.lua ", false},
        {"x.lua.", false},
        {"", false},
        {"/", false},
        {"x.lua/y", false},
        {".lua", false},
        {"a..lua", true},
        {std::string(124, 'a') + ".txt", true},
        {std::string(125, 'a') + ".txt", false},
        {base + std::string(104, 'b') + ".txt", true},
        {base + std::string(105, 'b') + ".txt", false},
    };
    for (const Case& c : cases) EXPECT_EQ(validate_catalog_path(c.path), c.accepted) << '"' << c.path << '"';
}

// A mark counts only when it is complete and at the very start of the file: a cut-off one, or one
// with a byte in front, is not native.
TEST(NativePayload, Magics) {
    TempDir dir;
    struct Case {
        std::string bytes;
        bool native;
    };
    // clang-format off
    const Case cases[] = {
        {"", false}, {"M", false}, {"MZ", true}, {"MZ\x90\x00", true}, {"ZM", false}, {"\x7F" "EL", false},
        {"\x7F" "ELF", true}, {"\xCA\xFE\xBA\xBE", true}, {"\xBE\xBA\xFE\xCA", true}, {"\xFE\xED\xFA\xCE", true},
        {"\xFE\xED\xFA\xCF", true}, {"\xCE\xFA\xED\xFE", true}, {"\xCF\xFA\xED\xFE", true},
        {"\xFE\xED\xFA\xCD", false}, {"-- lua\n", false}, {"\x89PNG\r\n", false}, {"x\x7F" "ELF", false},
    };
    // clang-format on
    int index = 0;
    for (const Case& c : cases) {
        // Each case gets its own file name, so no case can read bytes left by an earlier one.
        const fs::path path = dir.path() / ("f" + std::to_string(index++));
        write_file(path, c.bytes);
        // The index was already advanced when the path was built, so subtracting one gives the
        // number of the file that failed.
        EXPECT_EQ(is_native_executable_payload(path), c.native) << index - 1;
    }
    // A payload that cannot be read is answered with true, so a caller that refuses native files
    // refuses it as well.
    EXPECT_TRUE(is_native_executable_payload(dir.path() / "missing"));
    EXPECT_TRUE(is_native_executable_payload(dir.path()));  // a folder cannot be read as a file
}

}  // namespace
