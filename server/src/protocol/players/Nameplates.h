#pragma once
// Nameplates: every player's own nameplate state (`NameplateStateRegistry`) and the per-viewer
// overrides that resources set (`NameplateOverrideRegistry`). Admission registers a player with
// both; the quit removes it. Main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/config/ServerConfig.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/ScriptNameplates.h"

namespace QELMP::Server {

// Flag bits of a nameplate state.
inline constexpr std::uint16_t kNameplateVisible = 1;
inline constexpr std::uint16_t kNameplateCustomText = 2;
inline constexpr std::uint16_t kNameplateIdHidden = 4;
// Where a nameplate packet's text area starts; it runs to the end of the packet.
inline constexpr std::size_t kNameplateTextOffset = Net::NameplateStatePacket::text.offset;

// One u32 revision counter for all nameplates: every state created or changed and every packet
// built takes the next value, which is never 0.
class NameplateStateRegistry {
public:
    std::uint32_t next_revision();

    // The player's own state, created when missing: visible, no custom text, id shown.
    const Net::NameplateStatePacket& ensure_player(std::uint32_t player_id);
    const Net::NameplateStatePacket* find(std::uint32_t player_id) const;
    // Replaces the player's own state (creating it when missing) under the next revision.
    void store(std::uint32_t player_id, std::uint16_t flags, std::string_view text);
    void erase(std::uint32_t player_id);
    std::size_t size() const { return states_.size(); }

private:
    std::unordered_map<std::uint32_t, Net::NameplateStatePacket> states_;
    std::uint32_t revision_ = 0;
};

struct NameplateOverrideSlot {
    std::string resource;  // owner while present
    std::string text;      // text slot only
    bool value = false;    // visible and id-visible slots
    bool present = false;
};

struct NameplateOverridePair {
    std::uint32_t viewer_id = 0;
    std::uint64_t viewer_token = 0;
    std::uint32_t target_id = 0;
    std::uint64_t target_token = 0;
    NameplateOverrideSlot text;
    NameplateOverrideSlot visible;
    NameplateOverrideSlot id_visible;
};

struct NameplatePatchResult {
    bool ok = false;
    bool changed = false;
};

struct NameplateRegistration {
    std::uint32_t player_id = 0;
    std::uint64_t token = 0;
};

class NameplateOverrideRegistry {
public:
    explicit NameplateOverrideRegistry(const NameplateConfig& limits = {});

    // Drops the player's earlier registration and overrides and registers it under a new token
    // (tokens step by one and skip 0). Player 0 registers nothing and gets token 0.
    std::uint64_t register_player(std::uint32_t player_id);
    // Removes every pair in which the player is viewer or target, then its registration.
    void remove_player(std::uint32_t player_id);
    void remove_pair(std::uint64_t key);
    // Sets or resets one slot of the (viewer, target) pair for the resource. Refused (nothing
    // changed) on a bad name, kind or registration, an invalid text, a slot another resource
    // owns, a full table or an empty mutation bucket; resets and unchanged patches take no token.
    NameplatePatchResult apply_patch(const std::string& resource, std::uint32_t viewer_id, std::uint64_t viewer_token,
                                     std::uint32_t target_id, std::uint64_t target_token,
                                     const ScriptNameplateOverridePatch& patch, std::uint64_t now_ms);
    // Clears every slot the resource owns and forgets its bucket; answers the (viewer, target)
    // pairs whose overrides changed.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> remove_resource(const std::string& resource);

    std::optional<NameplateRegistration> find_player(std::uint32_t player_id) const;
    // The overrides of one (viewer, target) pair, or nullptr when it has none.
    const NameplateOverridePair* find_pair(std::uint64_t key) const;
    std::size_t pair_count() const { return pairs_.size(); }

    static std::uint64_t pair_key(std::uint32_t viewer_id, std::uint32_t target_id) {
        return (static_cast<std::uint64_t>(viewer_id) << 32) | target_id;
    }

private:
    struct Bucket {
        double tokens = 0;
        std::uint64_t last_ms = 0;
    };

    bool registered(std::uint32_t player_id, std::uint64_t token) const;
    bool take_token(const std::string& resource, std::uint64_t now_ms);
    void store_pair(const std::string& resource, std::uint64_t key, NameplateOverridePair pair, bool is_new,
                    bool owned_before);
    void unindex(std::unordered_map<std::string, std::unordered_set<std::uint64_t>>& index, const std::string& name,
                 std::uint64_t key);
    void unindex_player(std::uint32_t player_id, std::uint64_t key);

    NameplateConfig limits_;
    std::uint64_t last_token_ = 0;
    std::unordered_map<std::uint32_t, NameplateRegistration> players_;
    std::unordered_map<std::uint64_t, NameplateOverridePair> pairs_;
    std::unordered_map<std::uint32_t, std::unordered_set<std::uint64_t>> by_player_;
    std::unordered_map<std::string, std::unordered_set<std::uint64_t>> by_resource_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace QELMP::Server
