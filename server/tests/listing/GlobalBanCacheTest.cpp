/*
 * Checks how signed global ban snapshots are verified, cached and queried. The first two tests
 * call verify_global_ban_snapshot directly, while the fixture tests drive a GlobalBanCache whose
 * file lives in a temporary directory. Payloads are dumped to text first and then signed over
 * exactly that text, so the signature has to be made after the last edit. Times are handed in as
 * numbers relative to kNow instead of being read from the clock, which lets the tests stand
 * exactly on a limit.
 */
#include "FakeMasterList.h"
#include "admission/bans/GlobalBanCache.h"
#include "core/foundation/Sha256.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace QELMP::Server;
using QELMP::Test::FakeMasterList;
using QELMP::Test::TempDir;
using nlohmann::json;

namespace {

const std::string kListingKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Must stay below kListingKey, since both are initialised at start-up in the order they are
// written. Snapshots are signed with this derived key; a signature made with the listing key
// itself has to fail.
const std::string kSnapshotKey = global_ban_snapshot_key(kListingKey);
constexpr std::uint64_t kNow = 1700000000;
const std::string kSerial = "00112233445566778899aabbccddeeff";

// Signs the exact bytes of the payload. Even one added space, as in the case "signature of other
// payload", needs a different signature.
std::string sign(const std::string& payload) { return hmac_sha256_hex(kSnapshotKey, payload); }

// An empty digest means that the ban does not name that kind of identity, and at least one of the
// two must be filled. An expiresAt of 0 marks a ban that never lapses.
json entry(const std::string& id, const std::string& identity, const std::string& ip, const std::string& reason = "",
           std::uint64_t expiresAt = 0) {
    return {{"id", id}, {"identityDigest", identity}, {"ipDigest", ip}, {"reason", reason}, {"expiresAt", expiresAt}};
}

// The id is 24 lower-case hex digits and the digest 64. Both contain letters, so that upper()
// really changes them in the upper-case cases.
const std::string kId = "0123456789abcdef01234567";
const std::string kDigest(64, 'd');

// The baseline that passes every check, so a case that changes one member is refused because of
// that member. Its lifetime of 300 seconds equals the maximum the tests pass to the verifier,
// which makes 301 the first value that is too long.
json document(json entries = json::array({entry(kId, kDigest, "")})) {
    return {{"schema", "qelmp-global-player-bans"},
            {"version", 2},
            {"revision", 3},
            {"generatedAt", kNow},
            {"validUntil", kNow + 300},
            {"entries", std::move(entries)}};
}

// Works on its own copy of the document, so cases cannot affect each other. An existing member is
// overwritten and a missing one is added.
json with(json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
}

json without(json base, const std::string& key) {
    base.erase(key);
    return base;
}

// Binary mode keeps the bytes as they are on disk, because callers compare the text exactly. A
// file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// function returns. The parent directory must already exist.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// `text` (a dumped document) with the entry's "expiresAt" and the "revision" written as given.
std::string numbers(std::string text, const std::string& expiresAt, const std::string& revision) {
    // Edits the dumped text because values such as 1e400 cannot be stored in a json number first.
    // For "revision" the search text is the 8 letters plus two quotes and a colon, so the value
    // starts 8 + 3 = 11 characters after the match and runs to the next comma or closing brace.
    // This relies on dump() writing no spaces and on the old value containing neither of those two
    // characters.
    const auto put = [&](const std::string& member, const std::string& value) {
        const std::size_t at = text.find("\"" + member + "\":") + member.size() + 3;
        text.replace(at, text.find_first_of(",}", at) - at, value);
    };
    put("expiresAt", expiresAt);
    put("revision", revision);
    return text;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

TEST(GlobalBanSnapshot, VerificationTable) {
    const std::string valid = document().dump();
    // The entries are all identical, which also shows that repeated ids do not refuse a snapshot.
    // 10000 entries are the most that is accepted; the copy with one more must fail.
    json tenThousand = json::array();
    for (int i = 0; i < 10000; ++i) tenThousand.push_back(entry(kId, kDigest, ""));
    json tenThousandOne = tenThousand;
    tenThousandOne.push_back(entry(kId, kDigest, ""));
    // The limit on a reason counts bytes, not characters: this text has 160 characters but fills
    // all 320 bytes and passes, while 321 ASCII letters are refused.
    std::string utf8Reason;
    while (utf8Reason.size() < 320) utf8Reason += "\xc3\xa4";  // 160 two-byte characters

    struct Case {
        const char* name;
        std::string payload;
        std::string signature;  // empty: the correct signature
        bool accepted;
        std::string message;  // expected message, or its prefix when ending in "*"
    };
    const std::string malformed = "Global player-ban snapshot contains malformed data";
    const std::string lifetime = "Global player-ban snapshot has an invalid lifetime";
    const std::string entryList = "Global player-ban snapshot has an invalid entry list";
    const std::string schema = "Unsupported global player-ban snapshot schema";
    // Most limits are tested from both sides, for example 2^64-1 against 2^64 for expiresAt.
    // Content cases leave the signature empty and so carry a correct one, which means the refusal
    // comes from the content. The oversized payload is the valid document followed by 2097152
    // spaces, so only its length is wrong. The last case cuts off the closing brace, adds an
    // unknown member of 100000 nested arrays and closes the object again.
    const std::vector<Case> cases = {
        {"valid", valid, "", true, ""},
        {"upper-case signature", valid, upper(sign(valid)), false, "Global player-ban signature is malformed"},
        {"short signature", valid, sign(valid).substr(1), false, "Global player-ban signature is malformed"},
        {"empty signature", valid, "-", false, "Global player-ban signature is malformed"},
        {"signature of other payload", valid, sign(valid + " "), false,
         "Global player-ban signature verification failed"},
        {"signed with the listing key itself", valid, hmac_sha256_hex(kListingKey, valid), false,
         "Global player-ban signature verification failed"},
        {"empty payload", "", "", false, "Global player-ban snapshot is empty or too large"},
        {"oversized payload", valid + std::string(2097152, ' '), "", false,
         "Global player-ban snapshot is empty or too large"},
        {"not JSON", "{\"schema\":", "", false, "Invalid global player-ban JSON: *"},
        {"array", "[]", "", false, schema},
        {"wrong schema", with(document(), "schema", "qelmp-global-player-ban-cache").dump(), "", false, schema},
        {"version 1", with(document(), "version", 1).dump(), "", false, schema},
        {"version missing", without(document(), "version").dump(), "", false, schema},
        {"generatedAt 0", with(document(), "generatedAt", 0).dump(), "", false, lifetime},
        {"validUntil equal", with(document(), "validUntil", kNow).dump(), "", false, lifetime},
        {"lifetime 301", with(document(), "validUntil", kNow + 301).dump(), "", false, lifetime},
        {"lifetime 1", with(document(), "validUntil", kNow + 1).dump(), "", true, ""},
        {"entries missing", without(document(), "entries").dump(), "", false, entryList},
        {"entries object", with(document(), "entries", json::object()).dump(), "", false, entryList},
        {"10000 entries", document(tenThousand).dump(), "", true, ""},
        {"10001 entries", document(tenThousandOne).dump(), "", false, entryList},
        {"no entries", document(json::array()).dump(), "", true, ""},
        {"entry not an object", document(json::array({entry(kId, kDigest, ""), 5})).dump(), "", false,
         "Global player-ban snapshot contains an invalid entry"},
        {"id of 25", document(json::array({entry(kId + "0", kDigest, "")})).dump(), "", false, malformed},
        {"upper-case id", document(json::array({entry(upper(kId), kDigest, "")})).dump(), "", false, malformed},
        {"upper-case ip digest", document(json::array({entry(kId, "", upper(kDigest))})).dump(), "", false, malformed},
        {"upper-case hex digest", document(json::array({entry(kId, std::string(63, 'd') + "D", "")})).dump(), "", false,
         malformed},
        {"short ip digest", document(json::array({entry(kId, "", std::string(63, 'd'))})).dump(), "", false, malformed},
        {"both digests empty", document(json::array({entry(kId, "", "")})).dump(), "", false, malformed},
        {"ip digest only", document(json::array({entry(kId, "", kDigest)})).dump(), "", true, ""},
        {"reason of 321 bytes", document(json::array({entry(kId, kDigest, "", std::string(321, 'r'))})).dump(), "",
         false, malformed},
        {"reason of 320 UTF-8 bytes", document(json::array({entry(kId, kDigest, "", utf8Reason)})).dump(), "", true,
         ""},
        {"tab in reason", document(json::array({entry(kId, kDigest, "", "a\tb")})).dump(), "", false, malformed},
        {"DEL in reason", document(json::array({entry(kId, kDigest, "", "a\x7f")})).dump(), "", false, malformed},
        {"missing members read as empty", document(json::array({json{{"id", kId}, {"ipDigest", kDigest}}})).dump(), "",
         true, ""},
        {"revision as text", with(document(), "revision", "3").dump(), "", false, "*"},
        {"negative revision", with(document(), "revision", -3).dump(), "", false, "*"},
        {"expiresAt as text",
         document(json::array({json{{"id", kId}, {"ipDigest", kDigest}, {"expiresAt", "1"}}})).dump(), "", false, "*"},
        // Numbers that no double or no field's type can hold refuse the snapshot; none ends the process.
        {"expiresAt 1e400", numbers(valid, "1e400", "3"), "", false, "Invalid global player-ban JSON: *"},
        {"expiresAt of 400 digits", numbers(valid, "1" + std::string(400, '0'), "3"), "", false,
         "Invalid global player-ban JSON: *"},
        {"revision of 400 digits", numbers(valid, "0", "1" + std::string(400, '0')), "", false,
         "Invalid global player-ban JSON: *"},
        {"revision -1e400", numbers(valid, "0", "-1e400"), "", false, "Invalid global player-ban JSON: *"},
        {"expiresAt 2^64", numbers(valid, "18446744073709551616", "3"), "", false, "*"},
        {"expiresAt 2^64-1", numbers(valid, "18446744073709551615", "3"), "", true, ""},
        {"expiresAt as a fraction", numbers(valid, "1.5", "3"), "", false, "*"},
        {"revision as a fraction", numbers(valid, "0", "3.0"), "", false, "*"},
        {"expiresAt NaN", numbers(valid, "NaN", "3"), "", false, "Invalid global player-ban JSON: *"},
        {"deep nesting in an ignored member",
         valid.substr(0, valid.size() - 1) + ",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "",
         true, ""},
    };
    for (const Case& c : cases) {
        // Both are created anew for each case, so an error text left by an earlier case cannot
        // satisfy a later one.
        GlobalBanSnapshot snapshot;
        std::string error;
        // An empty field already stands for the correct signature, so "-" is the mark for passing
        // a truly empty one.
        const std::string signature = c.signature.empty() ? sign(c.payload) : (c.signature == "-" ? "" : c.signature);
        const bool accepted = verify_global_ban_snapshot(kSnapshotKey, 300, c.payload, signature, snapshot, error);
        EXPECT_EQ(accepted, c.accepted) << c.name << ": " << error;
        // A trailing star leaves the rest of the message open. The search with rfind at position 0
        // can match only at the start, and a lone "*" becomes an empty prefix that matches any
        // text.
        if (!c.message.empty() && c.message.back() == '*')
            EXPECT_EQ(error.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << c.name << ": " << error;
        else EXPECT_EQ(error, c.message) << c.name;
        // The lone "*" would also match an empty error, so this separately demands that each
        // refusal gives a reason.
        if (!c.accepted) {
            EXPECT_FALSE(error.empty()) << c.name;
        }
    }
}

TEST(GlobalBanSnapshot, AcceptedSnapshotKeepsTimesAndEntriesInOrder) {
    // One entry has only an identity digest and the other only an address digest. Their differing
    // ids and reasons would reveal a changed order.
    const json entries =
        json::array({entry(kId, kDigest, "", "cheating", 5), entry(std::string(24, 'f'), "", kDigest)});
    GlobalBanSnapshot snapshot;
    std::string error;
    const std::string payload = document(entries).dump();
    ASSERT_TRUE(verify_global_ban_snapshot(kSnapshotKey, 300, payload, sign(payload), snapshot, error)) << error;
    EXPECT_EQ(snapshot.version, 2);
    EXPECT_EQ(snapshot.revision, 3u);
    EXPECT_EQ(snapshot.generatedAt, kNow);
    EXPECT_EQ(snapshot.validUntil, kNow + 300);
    // Asserted rather than expected, because the lines below index the vector and must not run on
    // a shorter one.
    ASSERT_EQ(snapshot.entries.size(), 2u);
    EXPECT_EQ(snapshot.entries[0].reason, "cheating");
    EXPECT_EQ(snapshot.entries[0].expiresAt, 5u);
    EXPECT_EQ(snapshot.entries[1].id, std::string(24, 'f'));
    EXPECT_EQ(snapshot.entries[1].ipDigest, kDigest);
}

// Each test gets a new fixture object and with it its own directory. `dir` has to be declared
// before `path`, whose initialiser calls it.
class GlobalBanCacheTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("cache/global-player-bans.cache.json");

    // Unlike document(), this lets the caller choose the revision and both times, which the window
    // and revision rules depend on. By default it carries one valid ban.
    static std::string payload_at(std::uint64_t revision, std::uint64_t generatedAt, std::uint64_t validUntil,
                                  json entries = json::array({entry(kId, kDigest, "")})) {
        return FakeMasterList::snapshot_payload(revision, generatedAt, validUntil, entries);
    }
    // Signs correctly, so a refusal here comes from the content, the time or the revision; a test
    // that needs a wrong signature calls apply_snapshot itself. The message can be filled even on
    // success, when the snapshot is accepted but the cache file cannot be written.
    static bool apply(GlobalBanCache& cache, const std::string& payload, std::uint64_t now,
                      std::string* out = nullptr) {
        std::string message;
        const bool accepted = cache.apply_snapshot(payload, sign(payload), now, message);
        if (out) *out = message;
        return accepted;
    }
};

TEST_F(GlobalBanCacheTest, ValidityWindowAtArrival) {
    struct Case {
        std::int64_t generatedOffset;  // generatedAt relative to now
        std::int64_t validOffset;      // validUntil relative to now
        bool accepted;
    };
    // A snapshot may be generated up to 60 seconds ahead of the receiver's clock, and 61 is
    // refused. validUntil must lie strictly after now: an offset of 0 fails and 1 passes. No
    // lifetime here exceeds 300 seconds, the last being exactly 300, so the refusals come from the
    // window and not from the lifetime rule.
    const Case cases[] = {{60, 300, true}, {61, 300, false}, {-10, 0, false}, {-10, 1, true}, {-300, 0, false}};
    for (const Case& c : cases) {
        // A new cache for each case, since a snapshot accepted earlier would keep is_current true.
        // The file an accepted case leaves at this path does not matter, because load_cache_file
        // is not called.
        GlobalBanCache cache(path, kSnapshotKey, 300);
        std::string message;
        // The signed offsets are converted to unsigned before the addition, which wraps to the
        // right result: kNow with an offset of -10 gives 1699999990.
        const bool accepted =
            apply(cache, payload_at(1, kNow + c.generatedOffset, kNow + c.validOffset), kNow, &message);
        EXPECT_EQ(accepted, c.accepted) << c.generatedOffset << "/" << c.validOffset << ": " << message;
        if (!c.accepted) {
            EXPECT_EQ(message, "Global player-ban snapshot is outside its validity window");
        }
        EXPECT_EQ(cache.is_current(kNow), c.accepted);
    }
}

TEST_F(GlobalBanCacheTest, RevisionNeverMovesBackwards) {
    GlobalBanCache cache(path, kSnapshotKey, 300);
    // Revision and expiry are both 0 until a snapshot has been accepted.
    EXPECT_EQ(cache.revision(), 0u);
    EXPECT_EQ(cache.valid_until(), 0u);
    ASSERT_TRUE(apply(cache, payload_at(5, kNow, kNow + 100), kNow));
    EXPECT_EQ(cache.revision(), 5u);
    EXPECT_EQ(cache.valid_until(), kNow + 100);

    // Same revision replaces the held snapshot.
    ASSERT_TRUE(apply(cache, payload_at(5, kNow, kNow + 200), kNow));
    EXPECT_EQ(cache.valid_until(), kNow + 200);

    std::string message;
    // The refused snapshot would be valid until kNow + 300. Finding kNow + 200 afterwards
    // therefore proves that the held one was not replaced.
    EXPECT_FALSE(apply(cache, payload_at(4, kNow, kNow + 300), kNow, &message));
    EXPECT_EQ(message, "Global player-ban snapshot revision moved backwards");
    EXPECT_EQ(cache.valid_until(), kNow + 200);

    // Also once the held snapshot has run out.
    const std::uint64_t later = kNow + 1000;
    // At this time the held snapshot has been over for 800 seconds. The new payloads are valid at
    // `later`, so the revision alone decides: 4 is refused and 6 is accepted, both measured
    // against the held 5.
    EXPECT_FALSE(cache.is_current(later));
    EXPECT_FALSE(apply(cache, payload_at(4, later, later + 300), later, &message));
    EXPECT_EQ(message, "Global player-ban snapshot revision moved backwards");
    EXPECT_TRUE(apply(cache, payload_at(6, later, later + 300), later));
    EXPECT_EQ(cache.revision(), 6u);
}

TEST_F(GlobalBanCacheTest, RefusedSnapshotLeavesHeldOneAndCacheFile) {
    GlobalBanCache cache(path, kSnapshotKey, 300);
    const std::string payload = payload_at(2, kNow, kNow + 300);
    ASSERT_TRUE(apply(cache, payload, kNow));
    const std::string before = read_file(path);

    std::string message;
    const std::string next = payload_at(3, kNow, kNow + 300);
    // This signature has the right form but belongs to another text, so it gets past the format
    // check and fails in the comparison. The payload itself has a newer revision and would
    // otherwise be accepted.
    EXPECT_FALSE(cache.apply_snapshot(next, sign(next + "x"), kNow, message));
    EXPECT_EQ(message, "Global player-ban signature verification failed");
    EXPECT_EQ(cache.revision(), 2u);
    EXPECT_EQ(read_file(path), before);
}

TEST_F(GlobalBanCacheTest, LookupBySerialAndAddressDigest) {
    const std::string address = "203.0.113.7";
    // The three entries differ in expiry: the first lapses exactly at kNow, the second one second
    // later and the third never. Each fills one digest and leaves the other empty, so an empty
    // serial or address in a lookup must not match those empty fields.
    const json entries = json::array({
        entry("aaaaaaaaaaaaaaaaaaaaaaaa", global_ban_serial_digest(kSnapshotKey, "ffffffffffffffffffffffffffffffff"),
              "", "lapsed", kNow),
        entry("bbbbbbbbbbbbbbbbbbbbbbbb", global_ban_serial_digest(kSnapshotKey, kSerial), "", "cheating", kNow + 1),
        entry("cccccccccccccccccccccccc", "", global_ban_address_digest(kSnapshotKey, address), "", 0),
    });
    GlobalBanCache cache(path, kSnapshotKey, 300);
    ASSERT_TRUE(apply(cache, payload_at(1, kNow, kNow + 300, entries), kNow));

    struct Case {
        const char* name;
        std::string serial;
        std::string address;
        std::uint64_t now;
        bool banned;
        std::string id;
        bool identityMatched;
        bool addressMatched;
    };
    // An entry whose expiresAt equals now has already lapsed. At kNow the serial finds the second
    // entry, but at kNow + 1 that one is gone and the address match takes over. At kNow + 300 the
    // snapshot itself has run out, so even the ban that never lapses no longer applies. The
    // address is compared by a digest of its text, which is why one with a port does not match.
    const Case cases[] = {
        {"serial", kSerial, "198.51.100.1", kNow, true, "bbbbbbbbbbbbbbbbbbbbbbbb", true, false},
        {"address", "11111111111111111111111111111111", address, kNow, true, "cccccccccccccccccccccccc", false, true},
        {"address with port is another address", "", address + ":7777", kNow, false, "", false, false},
        {"entry lapsing now no longer matches", "ffffffffffffffffffffffffffffffff", "", kNow, false, "", false, false},
        {"serial entry lapsed, address never lapses", kSerial, address, kNow + 1, true, "cccccccccccccccccccccccc",
         false, true},
        {"nothing to look up", "", "", kNow, false, "", false, false},
        {"snapshot run out", kSerial, address, kNow + 300, false, "", false, false},
    };
    for (const Case& c : cases) {
        const GlobalBanCheck check = cache.check(c.serial, c.address, c.now);
        EXPECT_EQ(check.banned, c.banned) << c.name;
        EXPECT_EQ(check.id, c.id) << c.name;
        EXPECT_EQ(check.identityMatched, c.identityMatched) << c.name;
        EXPECT_EQ(check.addressMatched, c.addressMatched) << c.name;
    }
    // Reason and expiry have to come from the entry that matched, not from the lapsed one listed
    // before it.
    const GlobalBanCheck bySerial = cache.check(kSerial, "", kNow);
    EXPECT_EQ(bySerial.reason, "cheating");
    EXPECT_EQ(bySerial.expiresAt, kNow + 1);
}

TEST_F(GlobalBanCacheTest, CacheFileRoundTrip) {
    const json entries = json::array({entry(kId, global_ban_serial_digest(kSnapshotKey, kSerial), "", "x")});
    const std::string payload = payload_at(9, kNow, kNow + 300, entries);
    {
        // The inner scope destroys this cache before the restart below, so whatever the second one
        // knows must come from the file.
        GlobalBanCache cache(path, kSnapshotKey, 300);
        std::string message;
        ASSERT_TRUE(cache.apply_snapshot(payload, sign(payload), kNow, message));
        EXPECT_EQ(message, "");
    }
    const std::string text = read_file(path);
    // nlohmann::json sorts object members by name, so dump() gives payload, schema, signature and
    // version in this order. The payload is stored as a string, which keeps the signed bytes
    // unchanged through the round trip.
    const std::string expected = json{{"payload", payload},
                                      {"schema", "qelmp-global-player-ban-cache"},
                                      {"signature", sign(payload)},
                                      {"version", 1}}
                                     .dump() +
                                 "\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.find("{\"payload\":"), 0u);
    // A successful write leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // A restart within the lifetime is current at once; after a longer pause it is held but not current.
    GlobalBanCache restarted(path, kSnapshotKey, 300);
    std::string error;
    // Loading takes no time argument, so it cannot judge whether the snapshot is still in force.
    // That is left to is_current and check, which get the time from the caller.
    ASSERT_TRUE(restarted.load_cache_file(error)) << error;
    EXPECT_EQ(restarted.revision(), 9u);
    EXPECT_TRUE(restarted.is_current(kNow + 10));
    EXPECT_TRUE(restarted.check(kSerial, "", kNow + 10).banned);
    EXPECT_FALSE(restarted.is_current(kNow + 300));
    std::string message;
    // At kNow + 400 the loaded snapshot has lapsed, yet its revision 9 still bars revision 8.
    // Without this, a restart would let an older list replace a newer one.
    EXPECT_FALSE(apply(restarted, payload_at(8, kNow + 400, kNow + 500), kNow + 400, &message));
    EXPECT_EQ(message, "Global player-ban snapshot revision moved backwards");

    // A cache file written for another listing key does not verify.
    GlobalBanCache otherKey(path, global_ban_snapshot_key(std::string(64, 'e')), 300);
    EXPECT_FALSE(otherKey.load_cache_file(error));
    EXPECT_EQ(error, "Global player-ban signature verification failed");
}

TEST_F(GlobalBanCacheTest, MissingCacheFileLoadsNothing) {
    GlobalBanCache cache(path, kSnapshotKey, 300);
    std::string error;
    // A missing file counts as success, as on a first start, but leaves the cache empty and not
    // current.
    EXPECT_TRUE(cache.load_cache_file(error));
    EXPECT_EQ(cache.revision(), 0u);
    EXPECT_FALSE(cache.is_current(kNow));
}

TEST_F(GlobalBanCacheTest, CorruptCacheFiles) {
    const std::string payload = payload_at(4, kNow, kNow + 300);
    // Builds a well-formed cache file and lays the changes over it. In a merge patch a null value
    // removes the member, so the case "no signature" has no such member at all.
    const auto cacheText = [&](json changes) {
        json document = {{"payload", payload},
                         {"schema", "qelmp-global-player-ban-cache"},
                         {"signature", sign(payload)},
                         {"version", 1}};
        document.merge_patch(changes);
        return document.dump() + "\n";
    };
    struct Case {
        const char* name;
        std::string content;
        std::string message;  // "*": any message
    };
    // A valid payload with a higher revision, placed beside the signature made for revision 4.
    // Only the signature check can tell that it was exchanged.
    const std::string tampered = payload_at(40, kNow, kNow + 300);
    const Case cases[] = {
        {"empty", "", "Global player-ban cache is empty or too large"},
        {"too large", std::string(2097153, ' '), "Global player-ban cache is empty or too large"},
        {"truncated", cacheText({}).substr(0, 40), "*"},
        {"array", "[]", "Unsupported global player-ban cache schema"},
        {"wrong schema", cacheText({{"schema", "qelmp-global-player-bans"}}),
         "Unsupported global player-ban cache schema"},
        {"version 2", cacheText({{"version", 2}}), "Unsupported global player-ban cache schema"},
        {"tampered payload", cacheText({{"payload", tampered}}), "Global player-ban signature verification failed"},
        {"no signature", cacheText({{"signature", nullptr}}), "Global player-ban signature is malformed"},
        {"payload of wrong type", cacheText({{"payload", 5}}), "*"},
    };
    for (const Case& c : cases) {
        // std::ofstream creates no directories, so the parent has to exist before the file is
        // written; on later rounds this call does nothing.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_file(path, c.content);
        GlobalBanCache cache(path, kSnapshotKey, 300);
        std::string error;
        EXPECT_FALSE(cache.load_cache_file(error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        if (c.message != "*") {
            EXPECT_EQ(error, c.message) << c.name;
        }
        // A refused file must leave the cache as it was before loading, with no revision taken
        // over from content that failed a check.
        EXPECT_EQ(cache.revision(), 0u) << c.name;
        EXPECT_FALSE(cache.is_current(kNow)) << c.name;
    }
}

TEST_F(GlobalBanCacheTest, UnwritableCacheStillAcceptsSnapshot) {
    GlobalBanCache cache(path, kSnapshotKey, 300);
    const std::string first = payload_at(1, kNow, kNow + 300);
    ASSERT_TRUE(apply(cache, first, kNow));
    // Kept to show later that the failed write did not touch the file already in place.
    const std::string written = read_file(path);

    // A directory in the temporary file's place makes the write fail, even for root.
    std::filesystem::create_directory(path + ".tmp");
    std::string message;
    // The result is true although the write fails: bans held in memory take effect even when they
    // cannot be saved, and the message carries the warning.
    ASSERT_TRUE(apply(cache, payload_at(2, kNow, kNow + 300), kNow, &message));
    EXPECT_EQ(message, "Snapshot accepted, but cache persistence failed: Cannot create global player-ban cache");
    EXPECT_EQ(cache.revision(), 2u);
    EXPECT_TRUE(cache.is_current(kNow));
    // Memory is now at revision 2 while the file still holds revision 1, so a restart from this
    // file would begin with the older list.
    EXPECT_EQ(read_file(path), written);
}
