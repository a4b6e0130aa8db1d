// The release package from scripts/package.sh, used the two ways it is meant for: unpacked and run
// as a hosting panel runs it, by the egg's start line, ready line and stop command; and installed
// for systemd by its own install.sh, with no build tree, into a throw-away root. Both servers admit
// a real client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "admission/AdmissionTestSupport.h"
#include "servercore/ServerTestFiles.h"
#include "support/ServerProcess.h"
#include "support/TestClient.h"

namespace PackageTest {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using QELMP::Test::kAdmissionListingKey;
using QELMP::Test::kTypeJoinAccepted;
using QELMP::Test::seed_current_global_bans;
using QELMP::Test::TestClient;
using QELMP::TestSupport::free_port;
using QELMP::TestSupport::run_server;
using QELMP::TestSupport::ServerRun;
using QELMP::TestSupport::ServerSession;

// Going up two folders from the test source folder gives the repository root, where
// scripts/package.sh is found. The macro must not end in a slash, since parent_path() would then
// use up one step on the empty last part.
const fs::path kRepository = fs::path(QELMP_TEST_SOURCE_DIR).parent_path().parent_path();

// A file that cannot be opened gives an empty string instead of an error, so a missing egg file
// only shows when the JSON parser throws on the empty text.
std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tries fixed system folders in order and ignores PATH, so the sbin tools are found even if the
// caller's PATH leaves them out. An empty result means no executable of that name was found.
std::string program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const fs::path candidate = fs::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

// A scratch folder with the package built from the test's server binary and unpacked.
class BuiltPackage {
public:
    // A constructor cannot use ASSERT, so the script's exit code and output are kept in `built`
    // for the test to check first.
    BuiltPackage() {
        // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a
        // writable string.
        std::string pattern = (fs::temp_directory_path() / "qelmp-package-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        // mkdtemp creates the folder for its owner alone. The installed server runs as another
        // user and must be able to pass through this folder to reach its files.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        built = run_server("/bin/bash",
                           {(kRepository / "scripts/package.sh").string(), "--binary", QELMP_SERVER_BINARY, "--output",
                            (dir_ / "dist").string()},
                           kRepository.string(), std::chrono::seconds(120));
        // The archive's full name is not known here, so it is found by its ending. The .sha256
        // file beside it does not match, and `tarball` stays empty when there is no archive.
        for (const auto& entry : fs::directory_iterator(dir_ / "dist")) {
            if (entry.path().string().ends_with(".tar.gz")) tarball = entry.path();
        }
    }
    ~BuiltPackage() {
        // With an error code, remove_all reports failure without throwing, which would end the
        // test program if it happened in a destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Unpacked as a panel's install script does: the package's folder becomes `into`.
    fs::path unpack(const std::string& into) const {
        const fs::path target = dir_ / into;
        fs::create_directories(target);
        // Stripping one path component drops the archive's top folder, so
        // <package>/bin/qelmp-server lands at <into>/bin/qelmp-server.
        run_server("/bin/tar", {"-xzf", tarball.string(), "-C", target.string(), "--strip-components=1"}, "/",
                   std::chrono::seconds(60));
        return target;
    }
    const fs::path& dir() const { return dir_; }

    ServerRun built;
    fs::path tarball;

private:
    fs::path dir_;
};

// The egg's "{{NAME}}" and "{{server.build...}}" placeholders with the test's values.
std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        // Replaces one occurrence at a time until none is left, so a value must not contain its
        // own placeholder or the loop would not end. Names without a value stay in the text as
        // they are.
        for (std::size_t at; (at = text.find("{{" + name + "}}")) != std::string::npos;) {
            // The 4 covers the two pairs of braces: {{HTTP_PORT}} is 9 + 4 = 13 characters.
            text.replace(at, name.size() + 4, value);
        }
    }
    return text;
}

// The egg's configuration rewrite (dotted INI keys) appended as sections; later entries win.
void apply_egg_files(const nlohmann::json& egg, const fs::path& folder,
                     const std::map<std::string, std::string>& values) {
    // The egg stores this part as a string that itself holds JSON, hence the second parse.
    const nlohmann::json files = nlohmann::json::parse(egg["config"]["files"].get<std::string>());
    for (const auto& [file, rules] : files.items()) {
        ASSERT_EQ(rules["parser"], "ini");
        std::ofstream out(folder / file, std::ios::app);
        for (const auto& [key, value] : rules["find"].items()) {
            // Only the first dot splits the key: a.b becomes section [a] with the entry b. The
            // newline written before the section keeps it apart from a last line that has no line
            // end.
            const std::size_t dot = key.find('.');
            out << "\n[" << key.substr(0, dot) << "]\n"
                << key.substr(dot + 1) << " = " << substitute(value.get<std::string>(), values) << "\n";
        }
    }
}

// Splits on whitespace alone and knows no quotes, so a start line value containing a space would
// turn into two arguments.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// A real client joins the server on `port` (the folder was seeded with a current ban list).
bool client_joins(std::uint16_t port) {
    TestClient client(port, "Packaged");
    client.run_handshake({}, {}, 10000);
    // Waits for the accepted join and not just for the handshake, so a client that connects but is
    // not admitted gives false.
    return client.wait_until([&] { return client.count_type(kTypeJoinAccepted) > 0; }, 10000);
}

// The key file and the ban cache must be made with the same key, and both must be in place before
// the server starts. The temporary stream closes at the end of its statement, so the key is on
// disk by then.
void seed_admission(const fs::path& configFolder) {
    std::ofstream(configFolder / "server-listing.key") << kAdmissionListingKey << "\n";
    seed_current_global_bans((configFolder / "global-player-bans.cache.json").string(), kAdmissionListingKey);
}

TEST(ReleasePackage, RunsUnpackedByTheEggsStartLineReadyLineAndStopCommand) {
    // Declared before the server session, so it is destroyed after it and the folder outlives the
    // process running in it.
    BuiltPackage package;
    ASSERT_EQ(package.built.exitCode, 0) << package.built.out << package.built.err;
    ASSERT_FALSE(package.tarball.empty());
    EXPECT_THAT(package.tarball.filename().string(), ::testing::StartsWith("qelmp-server-"));
    // sha256sum looks up a relative name from the checksum file in its working directory, so it
    // runs in the archive's folder.
    const ServerRun checked = run_server(program("sha256sum"), {"-c", package.tarball.filename().string() + ".sha256"},
                                         package.tarball.parent_path().string(), std::chrono::seconds(30));
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;

    const fs::path panel = package.unpack("panel");
    for (const char* file :
         {"install.sh", "bin/qelmp-server", "scripts/rcon", "scripts/install.sh", "scripts/qelmp-server.service",
          "server/serverconf.cfg", "server/resources/chat/scripts.xml", "docs/operators.md",
          "packaging/qelmp-server.egg.json"}) {
        EXPECT_TRUE(fs::exists(panel / file)) << file;
    }
    const nlohmann::json egg = nlohmann::json::parse(text_of(panel / "packaging/qelmp-server.egg.json"));
    // The game port is kept because the start line, the configuration and the test client must all
    // use the same one.
    const std::uint16_t gamePort = free_port(SOCK_DGRAM);
    const std::map<std::string, std::string> values = {
        {"SERVER_PORT", std::to_string(gamePort)},
        {"HTTP_PORT", std::to_string(free_port(SOCK_STREAM))},
        {"server.build.default.port", std::to_string(gamePort)},
        {"server.build.env.SERVER_NAME", "Panel Server"},
        {"server.build.env.MAX_PLAYERS", "16"},
        {"server.build.env.HTTP_PORT", std::to_string(free_port(SOCK_STREAM))},
        {"server.build.env.VOICE_PORT", std::to_string(free_port(SOCK_DGRAM))},
        {"server.build.env.RCON_PORT", std::to_string(free_port(SOCK_STREAM))},
        {"server.build.env.METRICS_PORT", std::to_string(free_port(SOCK_STREAM))},
    };
    apply_egg_files(egg, panel, values);
    seed_admission(panel / "server");

    std::vector<std::string> start = words(substitute(egg["startup"].get<std::string>(), values));
    ASSERT_FALSE(start.empty());
    // The first word of the start line is the program, relative to the unpacked folder; the
    // remaining words become its arguments.
    const fs::path binary = panel / start.front();
    start.erase(start.begin());
    // The startup entry is also JSON inside a string, and its "done" text is what the server must
    // print to count as started.
    const std::string ready = nlohmann::json::parse(egg["config"]["startup"].get<std::string>())["done"];
    ServerSession server(binary.string(), start, panel.string());
    ASSERT_NE(server.wait_for(ready, std::chrono::seconds(60)), std::string::npos) << server.output();
    // The name comes only from the values above, so seeing it here proves that the rewritten
    // configuration was read.
    EXPECT_THAT(server.output(), HasSubstr("Server 'Panel Server' listening"));
    EXPECT_TRUE(client_joins(gamePort)) << server.output();

    server.send(egg["config"]["stop"].get<std::string>());
    const ServerRun end = server.quit();
    EXPECT_EQ(end.exitCode, 0) << end.out << end.err;
    EXPECT_THAT(end.out, HasSubstr("Server shutdown complete"));
}

TEST(ReleasePackage, ItsInstallShInstallsWithoutABuildTreeAndTheInstalledServerAdmitsAClient) {
    // Both skips come before the package is built, so a run that cannot install does not spend
    // time on packing.
    if (geteuid() != 0) GTEST_SKIP() << "install.sh creates a system user and sets owners: needs root";
    const std::string runuser = program("runuser");
    if (runuser.empty() || program("useradd").empty()) GTEST_SKIP() << "runuser or useradd is missing";
    BuiltPackage package;
    ASSERT_EQ(package.built.exitCode, 0) << package.built.out << package.built.err;
    const fs::path unpacked = package.unpack("unpacked");
    const fs::path root = package.dir() / "root";
    // The process id, as in qelmpp4321, keeps the account apart from existing users and from other
    // test runs.
    const std::string user = "qelmpp" + std::to_string(getpid());

    const ServerRun installed =
        run_server("/bin/bash", {(unpacked / "install.sh").string(), "--prefix", root.string(), "--user", user}, "/",
                   std::chrono::seconds(120));
    // Only an expectation, so that after a failed install the account clean-up at the end still
    // runs.
    EXPECT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    const fs::path dir = root / "opt/qelmp";
    if (installed.exitCode == 0) {
        const std::uint16_t gamePort = free_port(SOCK_DGRAM);
        std::ofstream(dir / "serverconf.cfg", std::ios::app)
            << "\n[server]\nbind = 127.0.0.1\nport = " << gamePort
            << "\n[http]\nbind = 127.0.0.1\nport = " << free_port(SOCK_STREAM)
            << "\n[voice]\nbind = 127.0.0.1\nport = " << free_port(SOCK_DGRAM)
            << "\n[rcon]\nport = " << free_port(SOCK_STREAM) << "\n[metrics]\nport = " << free_port(SOCK_STREAM)
            << "\n";
        seed_admission(dir);
        // The test runs as root and has just created these files, so they are handed to the
        // account the server runs under.
        run_server(program("chown"),
                   {user, (dir / "server-listing.key").string(), (dir / "global-player-bans.cache.json").string()}, "/",
                   std::chrono::seconds(10));
        {
            // The "--" ends runuser's own options, so --config reaches the server. The session's
            // scope closes before the account is deleted, because userdel refuses a user who still
            // has running processes.
            ServerSession server(runuser,
                                 {"-u", user, "--", (dir / "bin/qelmp-server").string(), "--config",
                                  (dir / "serverconf.cfg").string()},
                                 dir.string());
            ASSERT_TRUE(server.wait_until_ready()) << server.output();
            EXPECT_TRUE(client_joins(gamePort)) << server.output();
            const ServerRun end = server.quit();
            EXPECT_EQ(end.exitCode, 0) << end.out << end.err;
        }
    }
    run_server(program("userdel"), {user}, "/", std::chrono::seconds(30));
    // userdel may already have removed the group of the same name, so groupdel runs only if getent
    // still finds it.
    if (run_server(program("getent"), {"group", user}, "/", std::chrono::seconds(10)).exitCode == 0) {
        run_server(program("groupdel"), {user}, "/", std::chrono::seconds(30));
    }
}

}  // namespace PackageTest
