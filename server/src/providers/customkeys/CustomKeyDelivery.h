#pragma once
// The custom key documents that go to each tracked player, and the two pumps that the main loop
// runs every pass: the definition pump (at most 4 definition documents per player and pass) and
// the keyring round robin (at most 8 players per pass, each at most every 100 ms, an unchanged
// keyring never resent). The senders and the counter are the caller's, so the pumps touch no
// session and no network themselves. Main thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace QELMP::CustomKeys {

class Catalog;
struct Entry;

inline constexpr std::size_t kDefinitionsPerPlayerPass = 4;
inline constexpr std::size_t kKeyringPlayersPerPass = 8;
inline constexpr std::uint64_t kKeyringIntervalMs = 100;

// Compact JSON, members in byte order: "active", "epoch", "id", "options" (description,
// maxStack, model, name, value, weight), "owner", "revision", "schema" 1.
std::string build_key_definition_document(const Entry& entry, std::uint64_t epoch);
// Compact JSON {"epoch", "keys" (ascending wire ids), "revision"}.
std::string build_keyring_document(std::uint64_t epoch, const std::set<std::uint32_t>& keys, std::uint64_t revision);

// (player, entry, epoch) -> sent.
using DefinitionSender = std::function<bool(std::uint32_t, const Entry&, std::uint64_t)>;
// (player, item code) -> how many of the item the player holds.
using KeyItemCounter = std::function<std::int64_t(std::uint32_t, const std::string&)>;
// (player, keyring document) -> sent.
using KeyringSender = std::function<bool(std::uint32_t, const std::string&)>;

// For every tracked player in id order, its smallest pending codes, at most 4: a known entry
// (inactive ones too) is sent, and a failed send leaves the code pending and ends the player's
// turn; an active entry's revision is recorded as sent.
void deliver_pending_key_definitions(Catalog& catalog, const DefinitionSender& send);

// The next players after the round-robin cursor (wrapping), at most 8: each due player's set of
// held active keys goes out as a keyring document when it is the first or differs from the last.
void send_custom_key_lists(Catalog& catalog, std::uint64_t now_ms, const KeyItemCounter& count,
                           const KeyringSender& send);

}  // namespace QELMP::CustomKeys
