// The admission handshake through real ENet clients on 127.0.0.1: every refusal of the hello and
// the device proof with its reason and message, the hand-off of a proven client to admission,
// and the two handshake time-outs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "HandshakeHost.h"

namespace QELMP::Test {
namespace {

using Edits = TestClient::Edits;

// Reason 0: the client is handed to admission.
struct Expected {
    std::uint8_t reason = 0;
    std::string message;
};
const Expected kAdmitted{};
// One text answers bad serials, keys, key formats, reserved bytes and names alike, so the cases
// below tell these refusals apart only by their trace label.
const Expected kInvalidIdentity{2, "Invalid device identity."};
const Expected kProofRejected{2, "Device identity proof was rejected."};
const Expected kWrongPassword{6, "The server password is incorrect."};

std::string upper(std::string text) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Runs a new client's handshake and checks its outcome: either exactly one reject with the
// reason (also the disconnect data) and message and no hand-off, or a hand-off and no reject.
void expect_outcome(HandshakeHost& host, const std::string& what, const Edits& edits, const Expected& expected,
                    const std::string& name = "Tester", const std::string& password = "") {
    SCOPED_TRACE(what);
    auto client = host.client(name, password);
    // One host serves many cases and its admitted list keeps growing, so a hand-off shows as
    // growth past this count, not as a non-empty list.
    const std::size_t admitted_before = host.admitted.size();
    const TestClient::Outcome outcome =
        client->run_handshake(edits, [&] { return host.admitted.size() > admitted_before; });
    if (expected.reason == 0) {
        EXPECT_TRUE(outcome.challenge.has_value());
        // The streamed message is evaluated only when the check fails, which is exactly when the
        // reject exists, so the dereference is valid.
        EXPECT_FALSE(outcome.reject.has_value()) << outcome.reject->message;
        ASSERT_EQ(host.admitted.size(), admitted_before + 1);
        EXPECT_EQ(host.admitted.back().serial, client->device().serial());
        // Waits until the session is gone. A joined session left behind would keep its name and
        // its place, and the next case, which mostly uses "Tester" again, would be refused as a
        // name in use.
        host.close(*client);
        return;
    }
    ASSERT_TRUE(outcome.reject.has_value());
    EXPECT_EQ(outcome.reject->reason, expected.reason);
    EXPECT_EQ(outcome.reject->message, expected.message);
    // The disconnect data is known only once the disconnection has arrived, so this wait comes
    // before the check of that data. It also lets a surplus reject come in before the count.
    EXPECT_TRUE(client->wait_for_disconnect());
    EXPECT_EQ(client->disconnect_data, expected.reason);
    EXPECT_EQ(client->count_type(kTypeReject), 1u);
    EXPECT_EQ(host.admitted.size(), admitted_before);
}

// One row of a table test. Rows that leave out the last member get the name "Tester"; a row names
// its own player only where the name itself is under test.
struct Case {
    std::string what;
    Edits edits;
    Expected expected;
    std::string name = "Tester";
};

// Edits holds the hello edit first and the proof edit second. An empty function leaves that
// message as the client builds it, so a case disturbs one step only.
Edits hello_edit(std::function<void(HelloFields&)> edit) { return Edits{std::move(edit), {}}; }

Edits proof_edit(std::function<void(ProofFields&, const ChallengeInfo&, const TestClient&)> edit) {
    return Edits{{}, std::move(edit)};
}

// A signature by the client's key over the digest of `challenge` with another server id or name.
Bytes64 signed_with(const TestClient& client, const ChallengeInfo& challenge, std::string_view server_id,
                    std::string_view name) {
    // Only the copy gets the other id. Nonce and the rest stay those of the real challenge, so the
    // signature is wrong in just the part that the caller changed.
    ChallengeInfo changed = challenge;
    changed.server_id = std::string(server_id);
    return client.device().sign_digest(client.proof_digest(changed, name));
}

TEST(Handshake, ValidHandshakeReachesAdmission) {
    HandshakeHost host;
    auto client = host.client("Alice");
    // The handshake run ends at a reject or when this condition holds; without it a success would
    // have no end that the client can see, as admission sends nothing in this host.
    const TestClient::Outcome outcome = client->run_handshake({}, [&] { return !host.admitted.empty(); });
    ASSERT_TRUE(outcome.challenge.has_value());
    EXPECT_FALSE(outcome.reject.has_value());

    const ReceivedPacket& packet = client->packets.front();
    EXPECT_EQ(client->packets.size(), 1u) << "nothing but the challenge before admission";
    EXPECT_EQ(packet.channel, 1);
    EXPECT_NE(packet.flags & ENET_PACKET_FLAG_RELIABLE, 0u);
    EXPECT_EQ(packet.bytes.size(), kChallengeLength);
    EXPECT_EQ(std::string(packet.bytes.begin(), packet.bytes.begin() + 4), "QLMP");
    // The 16-bit value is little-endian: byte 4 is the low half and byte 5 the high half, so 42
    // arrives as 42, 0. Swapped bytes would read as 10752.
    EXPECT_EQ(packet.bytes[4] | packet.bytes[5] << 8, 42);
    EXPECT_NE(outcome.challenge->nonce, 0u);
    // The server time comes from the hooked clock, which returns host.now and still stands at its
    // start value of 1000.
    EXPECT_EQ(outcome.challenge->server_time_ms, 1000u);
    EXPECT_EQ(outcome.challenge->server_id, host.identity.serverId);
    EXPECT_EQ(outcome.challenge->flags, 0);
    EXPECT_EQ(packet.bytes[47], 0);
    EXPECT_TRUE(std::all_of(packet.bytes.begin() + 81, packet.bytes.end(), [](std::uint8_t b) { return b == 0; }));

    ASSERT_EQ(host.admitted.size(), 1u);
    EXPECT_EQ(host.admitted[0].name, "Alice");
    EXPECT_EQ(host.admitted[0].serial, client->device().serial());
    // Looks the session up by the peer from the hand-off, which shows that the admitted peer still
    // belongs to a live session holding the proven serial.
    const Server::PlayerSession* session = host.game.sessions.find(host.admitted[0].peer);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->device_serial, client->device().serial());
    EXPECT_EQ(session->client_feature_level, kClientFeatureLevel);
    EXPECT_FALSE(session->challenge_outstanding) << "the challenge was consumed";
    EXPECT_TRUE(session->hello_accepted);
}

TEST(Handshake, HelloVariations) {
    HandshakeHost host;
    const auto serial_text = [](const HelloFields& fields) {
        // Takes exactly 32 characters and does not look for a closing zero, so the edits below
        // start from the full serial of a valid hello.
        return std::string(reinterpret_cast<const char*>(fields.serial.data()), 32);
    };
    // Each row bends one thing in an otherwise valid hello. For the upper-case serial,
    // expect_outcome still compares the admitted serial with the device's own, so the row also
    // proves that the claim is brought to the device's form. The rows with another serial or
    // another key show that the two must belong together, since each is valid by itself.
    const std::vector<Case> cases = {
        {"valid hello", {}, kAdmitted},
        {"claimed serial in upper case", hello_edit([&](HelloFields& h) { h.set_serial(upper(serial_text(h))); }),
         kAdmitted},
        {"31-character serial", hello_edit([&](HelloFields& h) { h.set_serial(serial_text(h).substr(0, 31)); }),
         kInvalidIdentity},
        {"33-character serial", hello_edit([&](HelloFields& h) { h.set_serial(serial_text(h).append("0")); }),
         kInvalidIdentity},
        {"non-hexadecimal serial", hello_edit([&](HelloFields& h) {
             std::string s = serial_text(h);
             // Replaces one digit and keeps the length at 32, so the refusal comes from the
             // character and not from the size.
             s[7] = 'g';
             h.set_serial(s);
         }),
         kInvalidIdentity},
        {"serial of another device key", hello_edit([](HelloFields& h) { h.set_serial(TestDeviceKey().serial()); }),
         kInvalidIdentity},
        {"key of another device", hello_edit([](HelloFields& h) { h.key = TestDeviceKey().public_key(); }),
         kInvalidIdentity},
        {"all-zero key", hello_edit([](HelloFields& h) { h.key = Bytes64{}; }), kInvalidIdentity},
        {"key format 0", hello_edit([](HelloFields& h) { h.key_format = 0; }), kInvalidIdentity},
        {"key format 2", hello_edit([](HelloFields& h) { h.key_format = 2; }), kInvalidIdentity},
        {"reserved byte set", hello_edit([](HelloFields& h) { h.reserved[2] = 1; }), kInvalidIdentity},
        {"two-character name", hello_edit([](HelloFields& h) { h.set_name("ab"); }), kInvalidIdentity},
        {"two spaces in a row", hello_edit([](HelloFields& h) { h.set_name("Mr  Smith"); }), kInvalidIdentity},
        {"name of punctuation only", hello_edit([](HelloFields& h) { h.set_name("-_-"); }), kInvalidIdentity},
        {"name with a dot", hello_edit([](HelloFields& h) { h.set_name("a.b.c"); }), kInvalidIdentity},
        {"17-byte name", hello_edit([](HelloFields& h) { h.name.fill('a'); }), kInvalidIdentity},
        {"name padded with spaces is trimmed", {}, kAdmitted, "  Padded  "},
        {"16-byte name", {}, kAdmitted, "abcdefghijklmnop"},
        {"feature level 8 without item-stat profiles", hello_edit([](HelloFields& h) { h.feature_level = 8; }),
         kAdmitted},
    };
    // The row's name goes to the client itself, so it is used for the hello and the proof. An edit
    // with set_name changes the hello alone, which is enough where the hello is refused.
    for (const Case& c : cases) expect_outcome(host, c.what, c.edits, c.expected, c.name);
}

TEST(Handshake, OldClientIsRefusedWhenItemsCarryStatProfiles) {
    HandshakeHostOptions options;
    // Must be set before the host is built: the constructor copies the flag into the callback that
    // the handshake asks, so a later change to options has no effect.
    options.item_stat_profiles = true;
    HandshakeHost host(options);
    expect_outcome(host, "feature level 8", hello_edit([](HelloFields& h) { h.feature_level = 8; }),
                   {1, "This server uses item-stat profiles. Please update your client."});
    // Level 9 is the lowest that passes with profiles on. Together with level 8 being admitted in
    // HelloVariations, this ties the refusal to the setting and not to the level alone.
    expect_outcome(host, "feature level 9", hello_edit([](HelloFields& h) { h.feature_level = 9; }), kAdmitted);
}

TEST(Handshake, ProofVariations) {
    HandshakeHost host;
    // The hello stays valid in these rows, so each one gets its challenge and fails at the proof.
    // All but the last give the same reject, whichever part of the proof is wrong.
    const std::vector<Case> cases = {
        {"nonce not echoed", proof_edit([](ProofFields& p, const ChallengeInfo&, const TestClient&) { p.nonce += 1; }),
         kProofRejected},
        {"signature over SHA-256 of the digest",
         proof_edit([](ProofFields& p, const ChallengeInfo& c, const TestClient& client) {
             // sign_message hashes its input before signing, while sign_digest signs the digest as
             // it is. The signature here therefore covers a hash of the digest and does not fit.
             const Bytes32 digest = client.proof_digest(c, client.name());
             p.signature = client.device().sign_message(digest.data(), digest.size());
         }),
         kProofRejected},
        {"name signed in another letter case",
         proof_edit([](ProofFields& p, const ChallengeInfo& c, const TestClient& client) {
             // The signed name must match letter for letter, "Tester" and not "tester", although
             // the check for a name in use ignores case.
             p.signature = signed_with(client, c, c.server_id, "tester");
         }),
         kProofRejected},
        {"name signed untrimmed", proof_edit([](ProofFields& p, const ChallengeInfo& c, const TestClient& client) {
             // client.name() still has the outer spaces of " Spaced ". The server checks the
             // signature against the trimmed name, so signing the raw text fails.
             p.signature = signed_with(client, c, c.server_id, client.name());
         }),
         kProofRejected, " Spaced "},
        {"another server's id signed", proof_edit([](ProofFields& p, const ChallengeInfo& c, const TestClient& client) {
             // The digest covers the server id, so a proof made for one server does not pass on
             // another.
             p.signature = signed_with(client, c, "ffffffffffffffffffffffff", client.name());
         }),
         kProofRejected},
        {"signed by another key", proof_edit([](ProofFields& p, const ChallengeInfo& c, const TestClient& client) {
             // The digest is right and the signature is well formed, but it comes from a fresh key
             // and not from the one sent in the hello.
             p.signature = TestDeviceKey().sign_digest(client.proof_digest(c, client.name()));
         }),
         kProofRejected},
        {"zero signature",
         proof_edit([](ProofFields& p, const ChallengeInfo&, const TestClient&) { p.signature = {}; }), kProofRejected},
        {"password proof on a server without a password",
         proof_edit([](ProofFields& p, const ChallengeInfo&, const TestClient&) { p.password_proof[31] = 1; }),
         kWrongPassword},
    };
    for (const Case& c : cases) expect_outcome(host, c.what, c.edits, c.expected, c.name);
}

TEST(Handshake, JoinPasswordProofs) {
    HandshakeHostOptions options;
    options.password = "open sesame";
    HandshakeHost host(options);

    // This client has no password, so its run ends in a reject. The challenge must already
    // announce the password, because the client has to know of it before it builds the proof.
    auto probe = host.client();
    const auto outcome = probe->run_handshake({}, [&] { return !host.admitted.empty(); });
    ASSERT_TRUE(outcome.challenge.has_value());
    EXPECT_TRUE(outcome.challenge->password_required()) << "flag bit 0 of the challenge";
    EXPECT_EQ(outcome.challenge->flags, 1);
    ASSERT_TRUE(outcome.reject.has_value()) << "a client without the password";
    EXPECT_EQ(outcome.reject->reason, 6);

    // All rows run with the right password, given in the loop below. The edits replace only the
    // password proof and leave the signature valid, so a refusal can come only from the password
    // check.
    const std::vector<Case> cases = {
        {"right password", {}, kAdmitted},
        {"no password proof",
         proof_edit([](ProofFields& p, const ChallengeInfo&, const TestClient&) { p.password_proof = {}; }),
         kWrongPassword},
        {"wrong password", proof_edit([](ProofFields& p, const ChallengeInfo& c, const TestClient& client) {
             // Builds a whole proof with the longer password but takes just its password part.
             p.password_proof = client.proof_fields(c, client.name(), "open sesame!").password_proof;
         }),
         kWrongPassword},
        {"right password, another server's id",
         proof_edit([](ProofFields& p, const ChallengeInfo& c, const TestClient& client) {
             // The password key is derived from the password together with the server id. The same
             // password under another id gives another key, and so a proof that does not match,
             // even over the right digest.
             const Bytes32 digest = client.proof_digest(c, client.name());
             p.password_proof =
                 client_join_password_proof(client_join_password_key("open sesame", "ffffffffffffffffffffffff"),
                                            digest);
         }),
         kWrongPassword},
    };
    for (const Case& c : cases) expect_outcome(host, c.what, c.edits, c.expected, c.name, "open sesame");
}

TEST(Handshake, ProofAnswersTheChallengeForTenSecondsExactly) {
    HandshakeHost host;
    // The proof edit runs after the challenge has arrived and before the proof goes out. Moving
    // the clock there sets the age exactly: a challenge stamped 1000 with age 10000 is answered at
    // 11000, however long the network takes.
    const auto at = [&host](std::uint64_t age) {
        return proof_edit([&host, age](ProofFields&, const ChallengeInfo& c, const TestClient&) {
            host.now = c.server_time_ms + age;
        });
    };
    expect_outcome(host, "10000 ms after the challenge", at(10000), kAdmitted);
    // Turns the clock back so the second run also starts at 1000 and its proof is judged at 11001,
    // one millisecond past the limit.
    host.now = 1000;
    expect_outcome(host, "10001 ms after the challenge", at(10001), kProofRejected);
}

TEST(Handshake, SecondHelloAndStrayProofs) {
    HandshakeHost host;
    {
        SCOPED_TRACE("second hello right after the first");
        auto client = host.client();
        ASSERT_TRUE(client->connect());
        // Both hellos go out without a wait between them. The first is still answered with a
        // challenge, and the second ends the session, which gives the two packets checked below in
        // that order.
        client->send(build_hello(client->hello_fields()));
        client->send(build_hello(client->hello_fields()));
        ASSERT_TRUE(client->wait_for_disconnect());
        ASSERT_EQ(client->packets.size(), 2u);
        EXPECT_TRUE(parse_challenge(client->packets[0]).has_value());
        const auto reject = parse_reject(client->packets[1]);
        ASSERT_TRUE(reject.has_value());
        EXPECT_EQ(reject->reason, 2);
        EXPECT_EQ(reject->message, "Client hello was already accepted.");
    }
    {
        SCOPED_TRACE("second hello after the challenge, the first one refused");
        auto client = host.client();
        ASSERT_TRUE(client->connect());
        HelloFields bad = client->hello_fields();
        bad.key_format = 7;
        client->send(build_hello(bad));
        // This hello would be valid on a new connection. Here it must get no answer, because the
        // bad one before it has already ended the session.
        client->send(build_hello(client->hello_fields()));
        ASSERT_TRUE(client->wait_for_disconnect());
        ASSERT_EQ(client->packets.size(), 1u) << "a refused session's packets are dropped";
        EXPECT_EQ(parse_reject(client->packets[0])->message, "Invalid device identity.");
    }
    {
        SCOPED_TRACE("proof without a hello");
        auto client = host.client();
        ASSERT_TRUE(client->connect());
        // No challenge is outstanding for this session, so the proof fails with the same reject as
        // a wrong one.
        client->send(build_proof(ProofFields{}));
        ASSERT_TRUE(client->wait_for_disconnect());
        ASSERT_EQ(client->packets.size(), 1u);
        EXPECT_EQ(parse_reject(client->packets[0])->message, "Device identity proof was rejected.");
        EXPECT_EQ(client->disconnect_data, 2u);
    }
    {
        SCOPED_TRACE("two proofs for one challenge");
        auto client = host.client();
        ASSERT_TRUE(client->connect());
        client->send(build_hello(client->hello_fields()));
        const ReceivedPacket* packet = client->wait_for_type(kTypeDeviceChallenge);
        ASSERT_NE(packet, nullptr);
        // The challenge is copied out of the packet, so nothing below depends on the pointer once
        // more packets arrive.
        const ChallengeInfo challenge = *parse_challenge(*packet);
        ProofFields wrong = client->proof_fields(challenge);
        // Flips the low eight bits, which makes the nonce differ whatever its value was.
        wrong.nonce ^= 0xFF;
        client->send(build_proof(wrong));
        // A challenge takes one answer only. If a wrong proof left it open, this correct one would
        // be admitted and a client could keep trying.
        client->send(build_proof(client->proof_fields(challenge)));
        ASSERT_TRUE(client->wait_for_disconnect());
        EXPECT_EQ(client->count_type(kTypeReject), 1u);
        EXPECT_EQ(client->first_reject()->message, "Device identity proof was rejected.");
        EXPECT_TRUE(host.admitted.empty()) << "the right proof came too late";
    }
}

TEST(Handshake, NameInUseIsJudgedAtTheProof) {
    HandshakeHost host;
    auto first = host.client("Alice");
    // Differs from the first name in letter case alone, and the two still count as the same name.
    auto second = host.client("ALICE");
    ASSERT_TRUE(first->connect());
    ASSERT_TRUE(second->connect());
    first->send(build_hello(first->hello_fields()));
    second->send(build_hello(second->hello_fields()));
    const ReceivedPacket* first_challenge = first->wait_for_type(kTypeDeviceChallenge);
    ASSERT_NE(first_challenge, nullptr);
    const ChallengeInfo first_info = *parse_challenge(*first_challenge);
    // Both challenges are in hand before either proof is sent. A hello does not reserve its name,
    // so the name goes to whoever proves first.
    const ReceivedPacket* second_challenge = second->wait_for_type(kTypeDeviceChallenge);
    ASSERT_NE(second_challenge, nullptr) << "both names pass the hello";
    const ChallengeInfo second_info = *parse_challenge(*second_challenge);

    first->send(build_proof(first->proof_fields(first_info)));
    // Packets of two connections have no order between them. Waiting for the first hand-off makes
    // sure that Alice has joined before the second proof is judged.
    ASSERT_TRUE(first->wait_until([&] { return host.admitted.size() == 1; }));
    second->send(build_proof(second->proof_fields(second_info)));
    ASSERT_TRUE(second->wait_for_disconnect());
    ASSERT_TRUE(second->first_reject().has_value());
    EXPECT_EQ(second->first_reject()->reason, 2);
    EXPECT_EQ(second->first_reject()->message, "This player name is already in use.");
    EXPECT_EQ(host.admitted.size(), 1u);
    EXPECT_FALSE(first->first_reject().has_value());
}

TEST(Handshake, CapacityComesAfterTheNameAndPendingSessionsDoNotCount) {
    HandshakeHostOptions options;
    options.max_players = 1;
    HandshakeHost host(options);
    // Stays connected without a hello through the whole test. If such a session took a place,
    // Alice would already be refused on this server with one place.
    auto waiting = host.client("Waiting");  // pending, never finishes
    ASSERT_TRUE(waiting->connect());
    auto first = host.client("Alice");
    ASSERT_TRUE(first->run_handshake({}, [&] { return host.admitted.size() == 1; }).challenge.has_value());
    ASSERT_EQ(host.admitted.size(), 1u);

    expect_outcome(host, "full", {}, {5, "The server is full."}, "Bob");
    // Both refusals apply here, as the one place is taken and "alice" equals "Alice" without
    // regard to case. The name is reported, so it is checked first.
    expect_outcome(host, "full and name taken", {}, {2, "This player name is already in use."}, "alice");
    // Removes Alice's session, which frees the only place for Bob.
    host.close(*first);
    expect_outcome(host, "a place is free again", {}, kAdmitted, "Bob");
}

// The serial's keyed digest as the master list publishes it.
nlohmann::json serial_ban(const std::string& serial, const std::string& reason) {
    // The entry carries a digest of the serial and not the serial itself. It has to be made with
    // the key that the host uses for its snapshot, or the entry would match nobody.
    nlohmann::json entry = {{"id", "aaaaaaaaaaaaaaaaaaaaaaaa"},
                            {"identityDigest", Server::global_ban_serial_digest(test_snapshot_key(), serial)}};
    // Without a reason the field is left out and not sent as an empty text.
    if (!reason.empty()) entry["reason"] = reason;
    return entry;
}

TEST(Handshake, LocalAndGlobalBans) {
    // The keys exist before the host because their digests go into the snapshot, which the
    // constructor seeds before it starts the listing service.
    TestDeviceKey local_only, global_only, both, by_address_key;
    HandshakeHostOptions options;
    options.global_ban_entries =
        nlohmann::json::array({serial_ban(global_only.serial(), "cheating"), serial_ban(both.serial(), "both lists")});
    HandshakeHost host(options);
    std::string error;
    // The key named both gets "griefing" here and "both lists" in the snapshot, so the message
    // shows which list decided.
    for (const TestDeviceKey* key : {&local_only, &both}) {
        Server::BanEntry entry;
        entry.serial = key->serial();
        entry.reason = "griefing";
        ASSERT_TRUE(host.bans.ban(entry, error)) << error;
    }
    Server::BanEntry expired;
    expired.serial = by_address_key.serial();
    expired.reason = "over";
    // One millisecond after the start of 1970, so the ban has run out on any real clock while its
    // entry is still in the list.
    expired.expiresUnixMs = 1;
    ASSERT_TRUE(host.bans.ban(expired, error)) << error;

    // Does the work of expect_outcome for a given device key, since that helper makes its clients
    // with a default key. The key is moved into the client, so each one serves a single run.
    const auto run = [&host](const std::string& what, TestDeviceKey key, const Expected& expected) {
        SCOPED_TRACE(what);
        auto client = host.client("Tester", "", std::move(key));
        const std::size_t before = host.admitted.size();
        const auto outcome = client->run_handshake({}, [&] { return host.admitted.size() > before; });
        if (expected.reason == 0) {
            EXPECT_FALSE(outcome.reject.has_value());
            EXPECT_EQ(host.admitted.size(), before + 1);
            host.close(*client);
            return;
        }
        ASSERT_TRUE(outcome.reject.has_value());
        EXPECT_EQ(outcome.reject->reason, expected.reason);
        EXPECT_EQ(outcome.reject->message, expected.message);
        EXPECT_TRUE(client->wait_for_disconnect());
        EXPECT_EQ(client->disconnect_data, expected.reason);
    };
    run("local ban", std::move(local_only), {3, "Banned: griefing"});
    run("global ban", std::move(global_only), {3, "Globally banned: cheating"});
    run("local ban comes first", std::move(both), {3, "Banned: griefing"});
    run("expired local ban", std::move(by_address_key), kAdmitted);
}

TEST(Handshake, GlobalBanByAddressWithoutReason) {
    HandshakeHostOptions options;
    options.global_ban_entries =
        nlohmann::json::array({{{"id", "bbbbbbbbbbbbbbbbbbbbbbbb"},
                                {"ipDigest", Server::global_ban_address_digest(test_snapshot_key(), "127.0.0.1")}}});
    HandshakeHost host(options);
    expect_outcome(host, "address banned", {}, {3, "This player is globally banned from QEL:MP."});
}

TEST(Handshake, AdmissionFailsClosedWithoutACurrentGlobalBanList) {
    HandshakeHostOptions options;
    // No snapshot is seeded, and nothing answers at the master address, so the service has no
    // current ban list. The handshake then refuses a client it cannot check.
    options.global_bans_current = false;
    HandshakeHost host(options);
    ASSERT_FALSE(host.listing->global_bans_current(Server::unix_time_ms() / 1000));
    expect_outcome(host, "no snapshot", {},
                   {2, "Authorization service is temporarily unavailable. Please retry shortly."});
    // The order of checks decides the message: the password is judged before the ban list is
    // needed, so this client hears about the password and not about the service.
    expect_outcome(host, "wrong password still comes first",
                   proof_edit([](ProofFields& p, const ChallengeInfo&, const TestClient&) { p.password_proof[0] = 1; }),
                   kWrongPassword);

    TestDeviceKey banned;
    Server::BanEntry entry;
    entry.serial = banned.serial();
    entry.reason = "griefing";
    std::string error;
    ASSERT_TRUE(host.bans.ban(entry, error)) << error;
    auto client = host.client("Tester", "", std::move(banned));
    const auto outcome = client->run_handshake();
    ASSERT_TRUE(outcome.reject.has_value());
    EXPECT_EQ(outcome.reject->reason, 3) << "a local ban is named before the missing list";
    EXPECT_EQ(outcome.reject->message, "Banned: griefing");
}

// Drives the time-outs with the test's clock and then lets the client see what arrived.
class HandshakeTimeouts : public ::testing::Test {
protected:
    // Waits for the disconnection first so that late rejects are counted too. The check is an
    // EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    std::vector<RejectInfo> rejects_after(TestClient& client) {
        EXPECT_TRUE(client.wait_for_disconnect());
        std::vector<RejectInfo> rejects;
        for (const ReceivedPacket& packet : client.packets) {
            if (auto reject = parse_reject(packet)) rejects.push_back(*reject);
        }
        return rejects;
    }
};

TEST_F(HandshakeTimeouts, SilentClientIsTimedOutOnce) {
    HandshakeHost host;
    auto client = host.client();
    ASSERT_TRUE(client->connect());
    // The host has a single client here, so the newest session is that client's.
    Server::PlayerSession* session = host.newest_session();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->handshake_started_ms, 1000u);

    // The session started at 1000 and has 5000 ms, so its time ends at 6000 and this call is one
    // millisecond early.
    host.handshake->apply_handshake_timeouts(5999);
    // Gives a wrongly sent reject time to arrive; without it the two checks below would pass
    // before the client could see anything.
    client->service(20);
    EXPECT_TRUE(client->packets.empty());
    EXPECT_FALSE(client->disconnected);

    host.handshake->apply_handshake_timeouts(6000);
    // Zero marks a session whose time-out has been handled. It is read before the next wait,
    // because the session may be removed once the disconnection goes through.
    EXPECT_EQ(session->handshake_started_ms, 0u);
    // However long the disconnection takes, the rule does not fire again.
    for (std::uint64_t now : {6001u, 9000u, 60000u}) host.handshake->apply_handshake_timeouts(now);
    const auto rejects = rejects_after(*client);
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects[0].reason, 2);
    EXPECT_EQ(rejects[0].message, "Client authentication timed out.");
    EXPECT_EQ(client->disconnect_data, 2u);
}

// A server that gives slow links more time to join gives the device proof the same time: the
// fixed 10 s would refuse the joins that the longer setting was meant to let through.
TEST_F(HandshakeTimeouts, AnUnansweredChallengeWaitsForALongerHandshakeTimeout) {
    HandshakeHostOptions options;
    options.handshake_timeout_ms = 20000;
    HandshakeHost host(options);
    auto client = host.client();
    ASSERT_TRUE(client->connect());
    // Moves the clock between connection and hello, so the session's start at 1000 and the
    // challenge at 2000 can be told apart.
    host.now = 2000;
    client->send(build_hello(client->hello_fields()));
    ASSERT_NE(client->wait_for_type(kTypeDeviceChallenge), nullptr);
    Server::PlayerSession* session = host.newest_session();
    ASSERT_TRUE(session->challenge_outstanding);

    // This is 19999 ms after the start and 18999 ms after the challenge. A fixed 10 s for the
    // proof would have ended the session at 12000.
    host.handshake->apply_handshake_timeouts(20999);
    client->service(20);
    EXPECT_EQ(client->count_type(kTypeReject), 0u) << "10 s after the challenge is not the end any more";
    EXPECT_TRUE(session->challenge_outstanding);

    // The handshake time-out counts from the start, 1000 + 20000, and so comes before the
    // challenge's own limit at 22000. That is why the message speaks of authentication.
    host.handshake->apply_handshake_timeouts(21000);
    host.handshake->apply_handshake_timeouts(60000);
    const auto rejects = rejects_after(*client);
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects[0].reason, 2);
    EXPECT_EQ(rejects[0].message, "Client authentication timed out.");
}

TEST(Handshake, ProofDeadlineFollowsALongerHandshakeTimeout) {
    // The proof gets the longer of 10 s and the handshake setting: 5000 is raised to 10000, and
    // 30000 stays as it is.
    EXPECT_EQ(Server::device_proof_deadline_ms(5000), 10000u);
    EXPECT_EQ(Server::device_proof_deadline_ms(10000), 10000u);
    EXPECT_EQ(Server::device_proof_deadline_ms(30000), 30000u);
    HandshakeHostOptions options;
    options.handshake_timeout_ms = 20000;
    HandshakeHost host(options);
    const auto at = [&host](std::uint64_t age) {
        return proof_edit([&host, age](ProofFields&, const ChallengeInfo& c, const TestClient&) {
            host.now = c.server_time_ms + age;
        });
    };
    // The challenge is stamped 1000, so the proofs are judged at 21000 and, in the second run, at
    // 21001. The limit itself still counts as in time.
    expect_outcome(host, "20000 ms after the challenge", at(20000), kAdmitted);
    host.now = 1000;
    expect_outcome(host, "20001 ms after the challenge", at(20001), kProofRejected);
}

TEST_F(HandshakeTimeouts, AuthenticationTimeOutComesFirstWithTheDefaultSetting) {
    HandshakeHost host;
    auto client = host.client();
    ASSERT_TRUE(client->connect());
    client->send(build_hello(client->hello_fields()));
    ASSERT_NE(client->wait_for_type(kTypeDeviceChallenge), nullptr);

    // Session and challenge both date from 1000. At 6000 the 5 s for authentication are over, and
    // at 11001 the 10 s for the proof would be too, but the session has been refused by then and
    // gets no second reject.
    for (std::uint64_t now : {6000u, 11001u, 30000u}) host.handshake->apply_handshake_timeouts(now);
    const auto rejects = rejects_after(*client);
    ASSERT_EQ(rejects.size(), 1u) << "one reject reaches the client";
    EXPECT_EQ(rejects[0].message, "Client authentication timed out.");
}

TEST_F(HandshakeTimeouts, AdmittedPlayersAreLeftAlone) {
    HandshakeHost host;
    auto client = host.client();
    ASSERT_TRUE(client->run_handshake({}, [&] { return !host.admitted.empty(); }).challenge.has_value());
    ASSERT_EQ(host.admitted.size(), 1u);
    // Far past every limit counted from 1000. The time-outs apply to pending sessions, and this
    // one has joined.
    host.handshake->apply_handshake_timeouts(100000);
    client->service(50);
    EXPECT_EQ(client->count_type(kTypeReject), 0u);
    EXPECT_FALSE(client->disconnected);
}

}  // namespace
}  // namespace QELMP::Test
