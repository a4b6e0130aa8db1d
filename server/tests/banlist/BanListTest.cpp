/*
 * Drives a ban list through banning, lookup, unbanning and purging under a clock the test
 * controls, then makes saves fail and checks that nothing changed. BanOps starts from an empty
 * list and keeps the last error text; FailedSave adds forty bans to it and remembers the file and
 * the list as they were. The list's own clock supplies creation times, while lookups and purges
 * use the time passed to them. Many tests end by loading the file into a second BanList, which
 * shows that the change reached the disk and not just memory.
 */
#include "admission/bans/BanList.h"
#include "banlist/BanTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace QELMP::Server;
using namespace QELMP::Server::Testing;

namespace {

const std::string kA = "0123456789abcdef0123456789abcdef";
// The same serial as kA in capitals, used to show that banning, lookup and unbanning ignore case.
const std::string kUpperA = "0123456789ABCDEF0123456789ABCDEF";
const std::string kB = serial_of(0xb);
const std::string kC = serial_of(0xc);

// Leaves the creation time unset so that the list stamps it from its clock. An expiry of 0 makes
// the ban permanent.
BanEntry ban_of(std::string serial, std::string reason = "r", std::uint64_t expires = 0) {
    BanEntry e;
    e.serial = std::move(serial);
    e.playerName = "p";
    e.reason = std::move(reason);
    e.issuer = "console";
    e.expiresUnixMs = expires;
    return e;
}

// Keeps the list order, so comparing the result checks the position of entries as well as their
// presence.
std::vector<std::string> serials(const std::vector<BanEntry>& entries) {
    std::vector<std::string> out;
    for (const BanEntry& e : entries) out.push_back(e.serial);
    return out;
}

// A list on a fresh file whose clock the test moves by hand.
class BanOps : public BanDirTest {
protected:
    void SetUp() override {
        BanDirTest::SetUp();
        path_ = dir_ / "bans.json";
        // The clock reads now_ through this on every call, so a test moves the list's time by
        // changing the member.
        list_ = std::make_unique<BanList>(path_.string(), [this] { return now_; });
        std::string error;
        // No file exists yet, and loading then succeeds with an empty list.
        ASSERT_TRUE(list_->load_ban_file(error)) << error;
    }
    bool ban(BanEntry e) { return list_->ban(std::move(e), error_); }

    // Must stay above 1: tests use now_ - 1 as an expiry already past, and an expiry of 0 would
    // mean a permanent ban instead.
    std::uint64_t now_ = 10'000;
    std::filesystem::path path_;
    std::unique_ptr<BanList> list_;
    std::string error_;
};

// The reason is 159 + 3 = 162 bytes. Its limit of 160 would keep just the first byte of the euro
// sign, so the whole character goes and 159 bytes remain. The 70-byte name is cut to 64, and the
// missing issuer becomes "server".
TEST_F(BanOps, BanNormalisesTheEntry) {
    BanEntry e;
    e.serial = kUpperA;
    e.playerName = std::string(70, 'n');
    e.reason = std::string(159, 'r') + "\xE2\x82\xAC";  // the euro sign straddles byte 160
    ASSERT_TRUE(ban(e)) << error_;
    const auto found = list_->find_active(kA, now_);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->serial, kA);
    EXPECT_EQ(found->playerName, std::string(64, 'n'));
    EXPECT_EQ(found->reason, std::string(159, 'r'));
    EXPECT_EQ(found->issuer, "server");
    EXPECT_EQ(found->createdUnixMs, 10'000u);  // 0 means "now"

    // The helper takes the entry by value, so e still holds the original long name and only the
    // changed fields differ.
    e.serial = kB;
    e.reason = "\n\t";  // nothing left after cleaning
    e.issuer = "rcon:127.0.0.1";
    e.createdUnixMs = 77;
    ASSERT_TRUE(ban(e)) << error_;
    // Banning replaces a reason that ends up empty, whereas loading a file keeps an empty reason
    // as it stands.
    EXPECT_EQ(list_->find_active(kB, now_)->reason, "Banned");
    EXPECT_EQ(list_->find_active(kB, now_)->issuer, "rcon:127.0.0.1");
    EXPECT_EQ(list_->find_active(kB, now_)->createdUnixMs, 77u);
}

// The bad serials are empty, one digit short, one too long, or hold a letter past f, a space or a
// 0x prefix. Ban and unban report the error; a lookup has no error text and simply finds nothing.
TEST_F(BanOps, InvalidSerialsAreRefused) {
    const std::string bad[] = {"",
                               kA.substr(1),
                               kA + "0",
                               "0123456789abcdeg0123456789abcdef",
                               "0123456789abcdef 123456789abcdef",
                               "0x23456789abcdef0123456789abcdef"};
    for (const std::string& serial : bad) {
        EXPECT_FALSE(ban(ban_of(serial))) << serial;
        EXPECT_EQ(error_, "invalid client serial");
        EXPECT_FALSE(list_->unban(serial, error_)) << serial;
        EXPECT_EQ(error_, "invalid client serial");
        EXPECT_FALSE(list_->find_active(serial, now_).has_value());
    }
    // The serial is checked before anything is saved, so no file has appeared.
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(BanOps, ExpiryFollowsTheClock) {
    ASSERT_TRUE(ban(ban_of(kA, "timed", now_ + 500)));
    ASSERT_TRUE(ban(ban_of(kB, "permanent", 0)));
    ASSERT_TRUE(ban(ban_of(kC, "already over", now_ - 1)));  // stored, never active

    EXPECT_EQ(serials(list_->list_active(now_)), (std::vector<std::string>{kA, kB}));
    // The ban expires at 10500: it still holds at 10499 and is over at 10500 itself.
    EXPECT_TRUE(list_->find_active(kUpperA, now_ + 499).has_value());
    EXPECT_FALSE(list_->find_active(kA, now_ + 500).has_value());  // ends at its expiry time
    EXPECT_EQ(serials(list_->list_active(now_ + 500)), (std::vector<std::string>{kB}));
    EXPECT_TRUE(list_->find_active(kB, UINT64_MAX).has_value());
    EXPECT_FALSE(list_->find_active(kC, now_).has_value());
    EXPECT_FALSE(list_->find_active(serial_of(0xd), now_).has_value());

    BanList reloaded(path_.string());
    ASSERT_TRUE(reloaded.load_ban_file(error_)) << error_;
    // At time 0 the expiry of 9999 still lies ahead, which makes the third entry visible and
    // proves it was written.
    EXPECT_EQ(serials(reloaded.list_active(0)), (std::vector<std::string>{kA, kB, kC}));
}

TEST_F(BanOps, BanningAgainReplacesInPlace) {
    ASSERT_TRUE(ban(ban_of(kA, "first", now_ + 100)));
    ASSERT_TRUE(ban(ban_of(kB)));
    now_ += 1000;  // the first ban has run out; banning again revives it at its old place
    ASSERT_TRUE(ban(ban_of(kUpperA, "second", 0)));

    // The creation time is that of the second ban, 11000, so the old entry is replaced as a whole
    // and not just amended.
    const auto all = list_->list_active(0);
    ASSERT_EQ(serials(all), (std::vector<std::string>{kA, kB}));
    EXPECT_EQ(all[0].reason, "second");
    EXPECT_EQ(all[0].createdUnixMs, 11'000u);
    EXPECT_EQ(all[0].expiresUnixMs, 0u);
}

TEST_F(BanOps, DuplicatesFromTheFile) {
    // The file holds kA (expired at 5), kB, kA (permanent) and kA (expired at 6), in that order.
    // Loading does not merge them.
    write_text(path_, R"({"bans": [{"serial": ")" + kA +
                          R"(", "reason": "old", "expiresUnixMs": 5},)"
                          R"( {"serial": ")" +
                          kB +
                          R"("},)"
                          R"( {"serial": ")" +
                          kA +
                          R"(", "reason": "live"},)"
                          R"( {"serial": ")" +
                          kA + R"(", "reason": "older", "expiresUnixMs": 6}]})");
    ASSERT_TRUE(list_->load_ban_file(error_)) << error_;

    // An expired first entry must not hide the active one behind it.
    const auto found = list_->find_active(kUpperA, now_);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->reason, "live");

    // A new ban replaces every entry of the serial, at the place of the first.
    ASSERT_TRUE(ban(ban_of(kA, "new", now_ + 1)));
    ASSERT_EQ(serials(list_->list_active(0)), (std::vector<std::string>{kA, kB}));
    EXPECT_EQ(list_->find_active(kA, now_)->reason, "new");
    // Had the permanent duplicate survived, it would be found here once the new ban runs out.
    EXPECT_FALSE(list_->find_active(kA, now_ + 1).has_value());

    BanList reloaded(path_.string());
    ASSERT_TRUE(reloaded.load_ban_file(error_)) << error_;
    EXPECT_EQ(reloaded.list_active(0), list_->list_active(0));
}

TEST_F(BanOps, Unban) {
    EXPECT_FALSE(list_->unban(kA, error_));
    EXPECT_EQ(error_, "serial is not banned");
    EXPECT_FALSE(std::filesystem::exists(path_));  // nothing written

    // Changes the file behind the list's back; the load that follows takes over its three entries.
    write_text(path_, R"({"bans": [{"serial": ")" + kA +
                          R"(", "expiresUnixMs": 5},)"
                          R"( {"serial": ")" +
                          kB + R"("}, {"serial": ")" + kA + R"("}]})");
    ASSERT_TRUE(list_->load_ban_file(error_)) << error_;
    ASSERT_TRUE(list_->unban(kUpperA, error_)) << error_;  // every entry, expired or not
    EXPECT_EQ(serials(list_->list_active(0)), (std::vector<std::string>{kB}));

    ASSERT_TRUE(ban(ban_of(kC, "over", now_ - 1)));
    EXPECT_TRUE(list_->unban(kC, error_)) << error_;  // an expired ban can still be lifted

    BanList reloaded(path_.string());
    ASSERT_TRUE(reloaded.load_ban_file(error_)) << error_;
    EXPECT_EQ(serials(reloaded.list_active(0)), (std::vector<std::string>{kB}));
}

// Expiries are 10010, none and 10020. Purging at 10010 drops the first, the same boundary a lookup
// uses, and the remaining two keep their order both in memory and in the file.
TEST_F(BanOps, PurgeExpired) {
    ASSERT_TRUE(ban(ban_of(kA, "a", now_ + 10)));
    ASSERT_TRUE(ban(ban_of(kB, "b", 0)));
    ASSERT_TRUE(ban(ban_of(kC, "c", now_ + 20)));

    ASSERT_TRUE(list_->purge_expired(now_ + 10, error_)) << error_;
    EXPECT_EQ(serials(list_->list_active(0)), (std::vector<std::string>{kB, kC}));
    BanList reloaded(path_.string());
    ASSERT_TRUE(reloaded.load_ban_file(error_)) << error_;
    EXPECT_EQ(serials(reloaded.list_active(0)), (std::vector<std::string>{kB, kC}));

    // With the file deleted, a needless save would show itself by creating it again.
    std::filesystem::remove(path_);
    EXPECT_TRUE(list_->purge_expired(now_ + 10, error_));  // nothing to drop: no write
    EXPECT_FALSE(std::filesystem::exists(path_));
}

// Lowers the file size limit so that writes past it fail as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lowered = saved_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without special rights.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
        // By default this signal ends the process when a write passes the limit. Once ignored, the
        // write returns an error that the list can handle.
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    // Both settings apply to the whole process, so they are put back when the object goes out of
    // scope; otherwise later tests would fail on their own writes.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_handler_);
    }

private:
    rlimit saved_{};
    void (*saved_handler_)(int) = nullptr;
};

// A change whose save fails leaves the old file byte for byte and the list as it was.
class FailedSave : public BanOps {
protected:
    void SetUp() override {
        BanOps::SetUp();
        // Forty entries make the file clearly larger than the 2048 bytes that a later test allows.
        // kA is not among them, so it can serve as the new ban.
        for (unsigned n = 1; n <= 40; ++n) ASSERT_TRUE(ban(ban_of(serial_of(n), "reason " + std::to_string(n))));
        before_file_ = read_text(path_);
        before_list_ = list_->list_active(0);
    }
    void expect_unchanged() {
        EXPECT_EQ(read_text(path_), before_file_);
        EXPECT_EQ(list_->list_active(0), before_list_);
        // The failed new ban must not be visible, and the first entry must still have its old
        // reason after the failed replacement.
        EXPECT_FALSE(list_->find_active(kA, now_).has_value());
        EXPECT_EQ(list_->find_active(serial_of(1), now_)->reason, "reason 1");
    }
    // A new ban, a replacing ban and an unban: each must fail the same way.
    void expect_every_change_fails(const std::string& message, bool prefix = false) {
        // The change runs while the argument is evaluated, so error_ already holds its message
        // here. Comparing the state after each change stops a later one from hiding the damage of
        // an earlier one.
        const auto check = [&](bool ok) {
            EXPECT_FALSE(ok);
            if (prefix) {
                EXPECT_EQ(error_.rfind(message, 0), 0u) << error_;
            } else {
                EXPECT_EQ(error_, message);
            }
            expect_unchanged();
        };
        check(ban(ban_of(kA)));
        check(ban(ban_of(serial_of(1), "replaced")));
        check(list_->unban(serial_of(2), error_));
    }
    std::string before_file_;
    std::vector<BanEntry> before_list_;
};

TEST_F(FailedSave, TemporaryFileCannotBeCreated) {
    // A directory under the temporary name keeps the file from being opened, so the save fails
    // before it gets near the real file.
    std::filesystem::create_directory(path_.string() + ".tmp");
    expect_every_change_fails("cannot create temporary ban file");
}

TEST_F(FailedSave, WriteInterruptedBeforeTheRename) {
    // If the file were smaller than the limit below, the writes could succeed and the test would
    // prove nothing.
    ASSERT_GT(before_file_.size(), 2048u);
    {
        FileSizeLimit limit(2048);  // the new file stops part-way through
        expect_every_change_fails("cannot write temporary ban file");
    }
    // The partly written temporary file is removed on failure. The limit ended with the block
    // above, so the next ban can be saved.
    EXPECT_FALSE(std::filesystem::exists(path_.string() + ".tmp"));
    ASSERT_TRUE(ban(ban_of(kA))) << error_;  // and the next save goes through
}

TEST_F(FailedSave, TextThatIsNotUtf8) {
    // The byte C3 starts a 2-byte character but a space follows. Clipping leaves such a short text
    // alone; the JSON library refuses it when the list is written out, and the new entry must then
    // be taken back.
    BanEntry e = ban_of(kA, "bad \xC3 byte");
    EXPECT_FALSE(ban(e));
    EXPECT_EQ(error_.rfind("[json.exception.type_error.316]", 0), 0u) << error_;
    expect_unchanged();
}

TEST_F(FailedSave, RenameFails) {
    // A non-empty directory in the file's place cannot be renamed over.
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    write_text(path_ / "keep", "x");
    // expect_unchanged does not fit here because the old file is gone, so the list and the
    // temporary file are checked directly. The error only has to be non-empty, as its wording is
    // not fixed.
    EXPECT_FALSE(ban(ban_of(kA)));
    EXPECT_FALSE(error_.empty());
    EXPECT_FALSE(list_->find_active(kA, now_).has_value());
    EXPECT_EQ(list_->list_active(0), before_list_);
    EXPECT_FALSE(std::filesystem::exists(path_.string() + ".tmp"));
}

TEST_F(BanOps, LeftoverTemporaryFileFromACrash) {
    ASSERT_TRUE(ban(ban_of(kB)));
    const std::string tmp = path_.string() + ".tmp";
    write_text(tmp, "{\"bans\": [{\"ser");  // a save that died before its rename
    // The leftover is readable by others. If a save reused it with its mode, the finished file
    // would inherit 0644, which the check for 0600 below would catch.
    std::filesystem::permissions(tmp, std::filesystem::perms(0644));

    // A second list on the same path plays the restarted server. Its load reads only bans.json and
    // ignores the broken leftover.
    BanList restarted(path_.string(), [] { return 1u; });
    ASSERT_TRUE(restarted.load_ban_file(error_)) << error_;
    EXPECT_EQ(serials(restarted.list_active(0)), (std::vector<std::string>{kB}));
    ASSERT_TRUE(restarted.ban(ban_of(kA), error_)) << error_;
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_EQ(file_mode(path_), 0600u);
    BanList reloaded(path_.string());
    ASSERT_TRUE(reloaded.load_ban_file(error_)) << error_;
    // A serial not yet in the list is added at the end, so kA follows the kB saved before the
    // restart.
    EXPECT_EQ(serials(reloaded.list_active(0)), (std::vector<std::string>{kB, kA}));
}

}  // namespace
