// Fuzzes the global ban snapshot's payload check with payloads signed as the list signs them, so
// that every input reaches the JSON reader and the member rules. Traps when the check throws
// (which would end the listing thread, and the process with it) or accepts a snapshot that
// breaks a rule the admission path relies on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "admission/bans/GlobalBanCache.h"
#include "core/foundation/Sha256.h"

namespace {

using namespace QELMP::Server;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "global ban snapshot invariant broken: %s\n", what);
    std::abort();
}

const std::string& snapshot_key() {
    static const std::string key = global_ban_snapshot_key(std::string(64, 'a'));
    return key;
}

void check_accepted(const GlobalBanSnapshot& snapshot) {
    if (snapshot.version != 2) fail("version");
    if (snapshot.generatedAt == 0 || snapshot.validUntil <= snapshot.generatedAt ||
        snapshot.validUntil - snapshot.generatedAt > 300)
        fail("lifetime");
    if (snapshot.entries.size() > 10000) fail("entry count");
    for (const GlobalBanEntry& entry : snapshot.entries) {
        if (entry.id.size() != 24) fail("id");
        if (entry.identityDigest.empty() && entry.ipDigest.empty()) fail("digests");
        if (entry.reason.size() > 320) fail("reason");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    GlobalBanSnapshot snapshot;
    std::string error;
    bool accepted = false;
    try {
        accepted = verify_global_ban_snapshot(snapshot_key(), 300, payload, hmac_sha256_hex(snapshot_key(), payload),
                                              snapshot, error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        fail("the check threw");
    }
    if (accepted) {
        check_accepted(snapshot);
    } else if (error.empty()) {
        fail("refused without a reason");
    }
    return 0;
}
