// scripts/install.sh into a throw-away root, as root with a throw-away service user: the tree it
// makes is one the server, run as that user, starts from and writes its SQLite file in, and the
// unit it installs passes systemd's own check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "servercore/ServerTestFiles.h"
#include "support/ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using QELMP::TestSupport::free_port;
using QELMP::TestSupport::run_server;
using QELMP::TestSupport::ServerRun;

// QELMP_TEST_SOURCE_DIR has to lie two levels below the repository: <repo>/server/tests becomes
// <repo>. A trailing slash in the macro would use up one of the two parent_path() calls.
const fs::path kRepository = fs::path(QELMP_TEST_SOURCE_DIR).parent_path().parent_path();

// Where the system keeps the program `name`, or empty.
std::string find_program(const std::string& name) {
    // The first executable match wins, so /usr/sbin goes before /bin, and PATH is not consulted.
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const fs::path candidate = fs::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

std::string read_text(const fs::path& path) {
    // A file that cannot be opened gives an empty string and no exception, so a missing file shows
    // up as a failed comparison in the caller.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The root to install into and the service user, both gone again at the end.
class ThrowAwayInstall {
public:
    // The process id keeps parallel runs apart: process 4242 uses "qelmpt4242". Only the name is
    // fixed here; the account itself comes into being when install() runs the script.
    ThrowAwayInstall() : user_("qelmpt" + std::to_string(getpid())) {
        std::string pattern = (fs::temp_directory_path() / "qelmp-install-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so it needs a writable buffer, and root_ copies the
        // result before that buffer goes. The new folder has mode 0700, which would shut out the
        // service user.
        root_ = mkdtemp(pattern.data());
        // The service user must reach the tree below it.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    // Results are ignored because the test may have stopped before the account existed. The user
    // goes before the group, since a group cannot be removed while it is some user's primary one,
    // and userdel may already have taken the group along. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    ~ThrowAwayInstall() {
        run_server(find_program("userdel"), {user_}, "/", std::chrono::seconds(30));
        if (group_exists()) run_server(find_program("groupdel"), {user_}, "/", std::chrono::seconds(30));
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // A copy would delete the same account and tree a second time.
    ThrowAwayInstall(const ThrowAwayInstall&) = delete;
    ThrowAwayInstall& operator=(const ThrowAwayInstall&) = delete;

    // Can be called repeatedly on the same tree, and the tests do so to check a second run. The
    // build folder is two levels above the server binary: <build>/bin/qelmp-server gives <build>.
    // The exit code is left to the caller to check.
    ServerRun install() const {
        const fs::path build = fs::path(QELMP_SERVER_BINARY).parent_path().parent_path();
        return run_server("/bin/bash",
                          {(kRepository / "scripts/install.sh").string(), "--prefix", root_.string(), "--user", user_,
                           "--build", build.string()},
                          kRepository.string(), std::chrono::seconds(120));
    }

    const std::string& user() const { return user_; }
    // The right-hand side must stay relative: joining with "/opt/qelmp" would discard root_ and
    // name the real system folder.
    fs::path server_dir() const { return root_ / "opt/qelmp"; }
    fs::path unit() const { return root_ / "etc/systemd/system/qelmp-server.service"; }
    const fs::path& root() const { return root_; }

private:
    // getent exits with 0 only when it finds the entry.
    bool group_exists() const {
        return run_server(find_program("getent"), {"group", user_}, "/", std::chrono::seconds(10)).exitCode == 0;
    }

    std::string user_;
    fs::path root_;
};

struct Owner {
    uid_t uid;
    mode_t mode;
};

// Follows symbolic links. A path that cannot be read gives uid -1 and mode 0, which match none of
// the expected owners. The mask drops the file type but keeps the sticky bit: 041770 becomes
// 01770.
Owner owner_of(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {static_cast<uid_t>(-1), 0};
    return {info.st_uid, info.st_mode & 07777};
}

TEST(InstallScript, GivesATreeTheServiceUserRunsTheServerFromAndAVerifiedUnit) {
    if (geteuid() != 0) GTEST_SKIP() << "install.sh creates a system user and sets owners: needs root";
    const std::string runuser = find_program("runuser");
    if (runuser.empty() || find_program("useradd").empty()) GTEST_SKIP() << "runuser or useradd is missing";

    // From here on the destructor cleans up, also when an ASSERT leaves the test early.
    ThrowAwayInstall tree;
    const ServerRun installed = tree.install();
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    EXPECT_THAT(installed.out, HasSubstr("install.sh: created the system user " + tree.user()));
    EXPECT_THAT(installed.out, HasSubstr("runuser -u " + tree.user() +
                                         " -- /opt/qelmp/bin/rcon --config "
                                         "/opt/qelmp/serverconf.cfg status"));
    const passwd* account = getpwnam(tree.user().c_str());
    ASSERT_NE(account, nullptr);
    // getpwnam returns static storage that a later call may overwrite, so the uid is copied out.
    const uid_t uid = account->pw_uid;

    // The folder is the user's; what it runs and reads is root's.
    const fs::path dir = tree.server_dir();
    EXPECT_EQ(owner_of(dir).uid, 0u);
    // The sticky bit goes with root's ownership: the group may create entries here, but a member
    // can rename or delete only its own. Others get nothing.
    EXPECT_EQ(owner_of(dir).mode, 01770u);
    EXPECT_EQ(owner_of(dir / "logs").uid, uid);
    EXPECT_EQ(owner_of(dir / "bin/qelmp-server").uid, 0u);
    EXPECT_EQ(owner_of(dir / "bin").uid, 0u);
    EXPECT_EQ(owner_of(dir / "resources/example_gamemode/server.lua").uid, uid);
    EXPECT_EQ(owner_of(dir / "serverconf.cfg").mode, 0640u);
    EXPECT_EQ(owner_of(dir / "navigation").uid, 0u);
    EXPECT_EQ(owner_of(tree.root() / "etc/qelmp/environment").mode, 0640u);
    const std::string unit = read_text(tree.unit());
    // The elements are all std::string because a braced list in a range-for needs one type. The
    // trailing newlines pin the end of a value: "CapabilityBoundingSet=\n" matches only an empty
    // set.
    for (const std::string& line :
         {"User=" + tree.user(), std::string("ProtectSystem=strict"), std::string("ReadWritePaths=/opt/qelmp"),
          std::string("ReadOnlyPaths=/opt/qelmp/bin /opt/qelmp/serverconf.cfg /opt/qelmp/navigation\n"),
          std::string("PrivateDevices=true"), std::string("CapabilityBoundingSet=\n"),
          std::string("SystemCallFilter=@system-service"),
          std::string("ExecStartPre=/bin/sh -c '/opt/qelmp/bin/qelmp-server --check-config")}) {
        EXPECT_THAT(unit, HasSubstr(line));
    }

    // The server on free loopback ports with the example game mode, whose SQLite file lands in
    // its resource's folder.
    const fs::path config = dir / "serverconf.cfg";
    // Appending leaves the installed settings in place above. The temporary stream is flushed and
    // closed at the end of the statement, before the server reads the file.
    std::ofstream(config, std::ios::app) << "\n[server]\nbind = 127.0.0.1\nport = " << free_port(SOCK_DGRAM)
                                         << "\n[http]\nbind = 127.0.0.1\nport = " << free_port(SOCK_STREAM)
                                         << "\n[voice]\nbind = 127.0.0.1\nport = " << free_port(SOCK_DGRAM)
                                         << "\n[rcon]\nport = " << free_port(SOCK_STREAM)
                                         << "\n[metrics]\nport = " << free_port(SOCK_STREAM)
                                         << "\n[resources]\nautostart = chat, example_gamemode\n";
    {
        // The block ends the session before the files are examined and the script runs again.
        QELMP::TestSupport::ServerSession server(
            runuser, {"-u", tree.user(), "--", (dir / "bin/qelmp-server").string(), "--config", config.string()},
            dir.string());
        ASSERT_TRUE(server.wait_until_ready()) << server.output();
        ASSERT_NE(server.wait_for("[lua][example_gamemode][info] started:", std::chrono::seconds(30)),
                  std::string::npos)
            << server.output();
        const ServerRun end = server.quit();
        EXPECT_EQ(end.exitCode, 0) << end.out << end.err;
        EXPECT_THAT(end.out, HasSubstr("SQLite database opened: example.db"));
    }
    const fs::path database = dir / "resources/example_gamemode/.storage/databases/example.db";
    ASSERT_TRUE(fs::exists(database));
    EXPECT_EQ(owner_of(database).uid, uid);
    EXPECT_EQ(owner_of(dir / "rcon.key").uid, uid);
    EXPECT_EQ(owner_of(dir / "rcon.key").mode, 0600u);

    // Installing again keeps the operator's configuration and what the scripts stored.
    const ServerRun again = tree.install();
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_THAT(again.out, HasSubstr("kept the existing /opt/qelmp/serverconf.cfg"));
    // The line appended above is the marker: a freshly written configuration would not have it.
    EXPECT_THAT(read_text(config), HasSubstr("autostart = chat, example_gamemode"));
    EXPECT_TRUE(fs::exists(database));

    // systemd's own check of the unit, with its paths pointed into the tree.
    const std::string analyze = find_program("systemd-analyze");
    // Without the tool the test ends here as passed, not skipped, since the checks above have
    // already run.
    if (analyze.empty()) return;
    std::string text = unit;
    // The replacement itself ends in /opt/qelmp, so the search has to resume behind it or it would
    // never finish. With /tmp/qelmp-install-Ab12Cd/opt/qelmp, 10 characters become 35 and at moves
    // on by 35.
    for (std::size_t at = text.find("/opt/qelmp"); at != std::string::npos; at = text.find("/opt/qelmp", at)) {
        text.replace(at, 10, dir.string());
        at += dir.string().size();
    }
    // The copy keeps the .service suffix, from which systemd tells the unit type.
    const fs::path copy = tree.root() / "qelmp-server.service";
    std::ofstream(copy) << text;
    const ServerRun verified = run_server(analyze, {"verify", copy.string()}, "/", std::chrono::seconds(60));
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    // Text on stderr fails the test even when the exit code is 0.
    EXPECT_EQ(verified.err, "") << "systemd-analyze verify reported on the unit";
}

// The shell makes && and redirections work, and relative paths start at the server folder. The
// exit code is that of the last command run.
ServerRun as_user(const ThrowAwayInstall& tree, const std::string& command) {
    return run_server(find_program("runuser"), {"-u", tree.user(), "--", "/bin/sh", "-c", command},
                      tree.server_dir().string(), std::chrono::seconds(30));
}

// The service user cannot swap what root installed, and a link the user made where the script
// writes stops the next run before root follows it.
TEST(InstallScript, TheServiceUserCannotReplaceRootsFilesNorLeadTheScriptThroughALink) {
    if (geteuid() != 0) GTEST_SKIP() << "install.sh creates a system user and sets owners: needs root";
    if (find_program("runuser").empty() || find_program("useradd").empty())
        GTEST_SKIP() << "runuser or useradd is missing";

    ThrowAwayInstall tree;
    const ServerRun installed = tree.install();
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    const fs::path dir = tree.server_dir();

    // Renaming or deleting fails on the sticky folder because the entries are root's. In the ln
    // case the link may well be created; it is the mv over root's file that must be refused.
    for (const char* attempt :
         {"mv bin bin.old", "mv navigation navigation.old", "mv serverconf.cfg old.cfg", "rm -f serverconf.cfg",
          "echo x > serverconf.cfg", "ln -sf /tmp serverconf.cfg.new && mv -f serverconf.cfg.new serverconf.cfg",
          "cp /bin/true bin/qelmp-server", "touch bin/other", "touch navigation/other"}) {
        EXPECT_NE(as_user(tree, attempt).exitCode, 0) << attempt;
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "bin/qelmp-server"));
    EXPECT_EQ(owner_of(dir / "serverconf.cfg").uid, 0u);
    // What the server itself writes beside them still goes.
    EXPECT_EQ(as_user(tree, "echo k > own.tmp && mv own.tmp own.key && rm own.key").exitCode, 0);

    // A folder and a file of root's the links lead to; neither may change owner, mode or content.
    const fs::path victim = tree.root() / "victim";
    fs::create_directory(victim);
    // Set explicitly so that the later comparison with 0700 does not depend on the umask.
    fs::permissions(victim, fs::perms::owner_all);
    std::ofstream(victim / "server.lua") << "root's\n";
    struct Swap {
        std::string path;
        std::string target;
    };
    for (const Swap& swap :
         {Swap{"logs", victim.string()}, Swap{"resources", victim.string()}, Swap{"resources/chat", victim.string()},
          Swap{"resources/chat/server.lua", (victim / "server.lua").string()}}) {
        SCOPED_TRACE(swap.path);
        // The user owns these entries, so the sticky bit lets it move them. If the link could not
        // be made, the run below would prove nothing, hence ASSERT.
        ASSERT_EQ(as_user(tree, "mv " + swap.path + " " + swap.path + ".real && ln -s " + swap.target + " " + swap.path)
                      .exitCode,
                  0);
        const ServerRun again = tree.install();
        EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
        EXPECT_THAT(again.err, HasSubstr("/opt/qelmp/" + swap.path + " is "));
        EXPECT_THAT(again.err, HasSubstr("not followed"));
        // These calls go to the target directly, so a chown, chmod or write made through the link
        // would show here.
        EXPECT_EQ(owner_of(victim).uid, 0u);
        EXPECT_EQ(owner_of(victim).mode, 0700u);
        EXPECT_EQ(owner_of(victim / "server.lua").uid, 0u);
        EXPECT_EQ(read_text(victim / "server.lua"), "root's\n");
        // remove() deletes the link, not its target, and has to come before the rename puts the
        // real entry back. The next case needs the intact tree: resources/chat lies inside the
        // resources just swapped.
        fs::remove(dir / swap.path);
        fs::rename(dir / (swap.path + ".real"), dir / swap.path);
    }

    // An installation of the older layout, whose folder was the user's: a bin/ the user made in
    // place of root's is refused, not filled and trusted.
    ASSERT_EQ(chown(dir.c_str(), getpwnam(tree.user().c_str())->pw_uid, static_cast<gid_t>(-1)), 0);
    // The owner of a sticky folder may rename any entry in it, so the same mv that failed in the
    // first loop now succeeds.
    ASSERT_EQ(as_user(tree, "mv bin bin.old && mkdir bin && cp /bin/true bin/qelmp-server").exitCode, 0);
    const ServerRun older = tree.install();
    EXPECT_EQ(older.exitCode, 1) << older.out << older.err;
    EXPECT_THAT(older.err, HasSubstr("/opt/qelmp/bin is not root's"));
}

}  // namespace
