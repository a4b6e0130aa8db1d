// The armor upgrade functions: the pieces and ready-made presets of an armor from the compiled-in
// tables, and the three upgrade slots of a player's or an NPC's worn armor. Players go through
// the equipment operations, NPCs through a control request their owner sends. Every refusal is
// a plain false.
#include "scripting/items/ArmorUpgradesLuaApi.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/data/ArmorUpgradeTable.h"
#include "protocol/data/ItemTables.h"
#include "protocol/players/Appearance.h"
#include "scripting/binding/LuaBinding.h"
#include "scripting/npcs/NpcScriptHost.h"
#include "scripting/player/PlayerScriptHost.h"
#include "world/npcs/NpcControlRequest.h"

namespace QELMP::Server {

namespace {

// Script calls for armor upgrades come in two groups. The two list calls read only the compiled-in
// piece table, while the six wearer calls all run through run_wearer, with a Capture saying which
// operation and which kind of wearer is meant. A piece is handled as its one-based row number in
// armor_upgrade_table, one number for each of the three slots, with 0 for an empty slot. A set
// call first finds the wearer, then turns the script's argument into slots, checks them against
// the worn armor and only then hands them to a host.
enum Operation : std::uint32_t { kGetUpgrades, kSetUpgrades, kSetPreset };

// A longer piece key is refused before it is copied or compared with the table.
constexpr std::size_t kMaxPieceKeyBytes = 64;
// Levels count from 1, so a level's name is kPresetNames[level - 1]: level 3 is "medium_1". The
// same number is compared directly with the tiers of the table rows.
constexpr std::uint8_t kLevels = 6;
constexpr std::string_view kSlotNames[kArmorUpgradeSlotCount] = {"top", "mid", "bottom"};
constexpr std::string_view kPresetNames[kLevels] = {"light_1", "light_2", "medium_1", "medium_2", "heavy_1", "heavy_2"};

// Copied by value into each bound function, so the resource name is held here, while both host
// pointers must stay valid for as long as scripts can call.
struct Capture {
    PlayerScriptHost* host;
    NpcScriptHost* npcs;
    std::string resource;
    bool npc;
    Operation op;
};

std::optional<std::uint8_t> armor_argument(const LuaCall& call) {
    if (call.type(1) != LUA_TSTRING) return std::nullopt;
    const std::uint8_t index = find_armor_index(call.text(1));
    // Index 0 stands for an unknown armor name, so it never reaches the table searches.
    return index == 0 ? std::nullopt : std::optional(index);
}

// Per slot, the armor's piece of the highest tier not above `level`; the first of equal tiers.
ArmorUpgradeSlots preset_slots(std::uint8_t armor, std::uint8_t level) {
    ArmorUpgradeSlots slots{};
    const auto rows = armor_upgrade_table();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ArmorUpgradeRow& row = rows[i];
        // The position is used as an index into the slots, so a row outside the three slots has to
        // be skipped before the next line.
        if (row.armor_index != armor || row.tier > level || row.position >= kArmorUpgradeSlotCount) continue;
        std::uint8_t& slot = slots[row.position];
        // The slot keeps a one-based row number, so the piece chosen so far is rows[slot - 1].
        // With level 3, a tier 1 piece at i = 4 sets 5, a tier 3 piece at i = 6 replaces it with
        // 7, and a later tier 3 piece changes nothing. The number must fit in a byte, which limits
        // the table to 255 rows.
        if (slot == 0 || rows[slot - 1].tier < row.tier) slot = static_cast<std::uint8_t>(i + 1);
    }
    return slots;
}

bool any_piece(const ArmorUpgradeSlots& slots) { return slots[0] != 0 || slots[1] != 0 || slots[2] != 0; }

// Sets all three names each time: a slot whose number finds no row gets empty text instead of
// being left out. Empty text is also what piece_number accepts for an empty slot.
LuaTable upgrade_table(lua_State* L, const ArmorUpgradeSlots& slots) {
    const LuaTable t = LuaTable::create(L, 0, 3);
    for (std::size_t i = 0; i < kArmorUpgradeSlotCount; ++i) {
        const ArmorUpgradeRow* row = find_armor_upgrade(slots[i]);
        t.set(kSlotNames[i], row != nullptr ? row->key : std::string_view());
    }
    return t;
}

// A known armor without pieces gives an empty list, not false. The index advances only for listed
// rows, so the list has no gaps and keeps the table's order.
int list_pieces(LuaCall& call) {
    const auto armor = armor_argument(call);
    if (!armor) return call.results(false);
    const LuaTable list = LuaTable::create(call.state(), 0, 0);
    std::int64_t at = 1;
    for (const ArmorUpgradeRow& row : armor_upgrade_table()) {
        if (row.armor_index != *armor || row.position >= kArmorUpgradeSlotCount) continue;
        const LuaTable piece = LuaTable::create(call.state(), 0, 3);
        piece.set("key", row.key);
        piece.set("slot", kSlotNames[row.position]);
        piece.set("tier", static_cast<double>(row.tier));
        list.set(at++, piece);
    }
    return call.results(list);
}

int list_presets(LuaCall& call) {
    const auto armor = armor_argument(call);
    if (!armor) return call.results(false);
    const LuaTable presets = LuaTable::create(call.state(), 0, kLevels);
    for (std::uint8_t level = 1; level <= kLevels; ++level) {
        const ArmorUpgradeSlots slots = preset_slots(*armor, level);
        // A level that yields no piece is left out. An armor with only tier 3 pieces has no
        // "light_1" or "light_2", but has the same pieces under "medium_1" and each level above
        // it.
        if (any_piece(slots)) presets.set(kPresetNames[level - 1], upgrade_table(call.state(), slots));
    }
    return call.results(presets);
}

// Gives the one-based row number, 0 for an explicitly empty slot and none for an unknown key.
// Callers must test for a value, not for zero.
std::optional<std::uint8_t> piece_number(std::string value) {
    if (value.empty() || value == "none") return 0;
    // Script text is lowered before the comparison, so table keys have to be lower case to be
    // found. The cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto rows = armor_upgrade_table();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].key == value) return static_cast<std::uint8_t>(i + 1);
    }
    return std::nullopt;
}

// A table of "top", "mid" and "bottom" to piece keys; unnamed slots are empty.
std::optional<ArmorUpgradeSlots> read_upgrade_request(const LuaCall& call) {
    const std::optional<LuaTable> table = call.table(2);
    if (!table) return std::nullopt;
    // An empty table therefore reads as a request for three empty slots, not as a refusal.
    ArmorUpgradeSlots slots{};
    bool ok = true;
    table->for_each([&](lua_State* L, int key, int value) {
        // Both types are checked before lua_tolstring, which would turn a number into a string in
        // place and could confuse the table walk when done to a key.
        ok = lua_type(L, key) == LUA_TSTRING && lua_type(L, value) == LUA_TSTRING;
        if (!ok) return false;
        std::size_t key_length = 0, value_length = 0;
        const char* key_text = lua_tolstring(L, key, &key_length);
        const char* value_text = lua_tolstring(L, value, &value_length);
        const std::string_view slot_name(key_text, key_length);
        // An unknown slot name runs to kArmorUpgradeSlotCount, which leaves the piece without a
        // value, ends the walk and refuses the whole request.
        std::size_t slot = 0;
        while (slot < kArmorUpgradeSlotCount && kSlotNames[slot] != slot_name) ++slot;
        const auto piece = value_length <= kMaxPieceKeyBytes && slot < kArmorUpgradeSlotCount
                               ? piece_number(std::string(value_text, value_length))
                               : std::nullopt;
        ok = piece.has_value();
        if (ok) slots[slot] = *piece;
        return ok;
    });
    return ok ? std::optional(slots) : std::nullopt;
}

// Only "none" can lead to three empty slots. A named level without pieces for this armor is
// refused, which matches list_presets leaving it out.
std::optional<ArmorUpgradeSlots> read_preset(const LuaCall& call, std::uint8_t armor) {
    if (call.type(2) != LUA_TSTRING) return std::nullopt;
    const std::string name = call.text(2);
    if (name == "none") return ArmorUpgradeSlots{};
    for (std::uint8_t level = 1; level <= kLevels; ++level) {
        if (kPresetNames[level - 1] != name) continue;
        const ArmorUpgradeSlots slots = preset_slots(armor, level);
        return any_piece(slots) ? std::optional(slots) : std::nullopt;
    }
    return std::nullopt;
}

// The worn armor's code and, for an NPC, its owner and slots.
struct Wearer {
    std::string armor;
    std::string owner;
    std::optional<std::string> slots_text;
};

std::optional<Wearer> find_wearer(const Capture& c, std::uint32_t id) {
    if (c.npc) {
        const auto npc = c.npcs->get_npc(id);
        if (!npc) return std::nullopt;
        // The NPC's slots are formatted as text so that run_wearer can parse both kinds of wearer
        // the same way.
        return Wearer{npc->armor, npc->ownerResource, format_armor_upgrade_slots(npc->armorUpgradeSlots)};
    }
    auto armor = c.host->get_player_equipped_item(id, "armor");
    if (!armor) return std::nullopt;
    // The owner stays empty because it is compared only for NPCs, and the upgrades are fetched
    // only when the call is going to return them.
    return Wearer{*armor,
                  {},
                  c.op == kGetUpgrades ? c.host->get_player_equipped_item(id, "armor_upgrades") : std::nullopt};
}

// The top slot is in the lowest byte, then mid, then bottom: 0x00070005 gives top 5, mid 0 and
// bottom 7. A word of 0 gives none, so reading a wearer without upgrades returns false instead of
// a table of empty names.
std::optional<ArmorUpgradeSlots> slots_of_word(std::uint32_t word) {
    if (word == 0) return std::nullopt;
    return ArmorUpgradeSlots{static_cast<std::uint8_t>(word & 0xFF), static_cast<std::uint8_t>((word >> 8) & 0xFF),
                             static_cast<std::uint8_t>((word >> 16) & 0xFF)};
}

bool apply(const Capture& c, std::uint32_t id, const ArmorUpgradeSlots& slots) {
    if (!c.npc)
        return c.host->set_player_equipment(c.resource, id, "armor_upgrades", format_armor_upgrade_slots(slots));
    NpcControlRequest request;
    request.kind = NpcControlRequest::kArmorUpgrades;
    request.armorUpgradeSlots = slots;
    return c.npcs->control_npc(c.resource, id, request);
}

int run_wearer(const Capture& c, LuaCall& call) {
    // The argument count must match exactly, so extra arguments are refused too.
    if (call.count() != (c.op == kGetUpgrades ? 1 : 2)) return call.results(false);
    const auto id = call.strict_id(1);
    const auto wearer = id ? find_wearer(c, *id) : std::nullopt;
    if (!wearer) return call.results(false);
    if (c.op == kGetUpgrades) {
        const auto slots = wearer->slots_text ? slots_of_word(parse_armor_upgrade_slots(*wearer->slots_text))
                                              : std::nullopt;
        return slots ? call.results(upgrade_table(call.state(), *slots)) : call.results(false);
    }
    // Reading an NPC's upgrades is open to other resources, but changing them is limited to the
    // one that owns it.
    if (c.npc && wearer->owner != c.resource) return call.results(false);
    const std::uint8_t armor = find_armor_index(wearer->armor);
    const auto slots = c.op == kSetUpgrades ? read_upgrade_request(call) : read_preset(call, armor);
    // read_upgrade_request looks keys up in the whole table without regard to the armor, so this
    // check is what ties the chosen pieces to the armor being worn.
    if (!slots || !armor_upgrade_slots_valid(armor, *slots)) return call.results(false);
    return call.results(apply(c, *id, *slots));
}

}  // namespace

void install_armor_upgrades_api(LuaFamilyRuntime& runtime) {
    PlayerScriptHost* host = &family_host<PlayerScriptHost>(runtime.script_host);
    NpcScriptHost* npcs = &family_host<NpcScriptHost>(runtime.script_host);
    struct Entry {
        std::string_view name;
        bool npc;
        Operation op;
    };
    static constexpr Entry kWearerNames[] = {
        {"getPlayerArmorUpgrades", false, kGetUpgrades}, {"setPlayerArmorUpgrades", false, kSetUpgrades},
        {"setPlayerArmorPreset", false, kSetPreset},     {"getNpcArmorUpgrades", true, kGetUpgrades},
        {"setNpcArmorUpgrades", true, kSetUpgrades},     {"setNpcArmorPreset", true, kSetPreset},
    };
    std::vector<std::string> aliases;  // the capitalised names, alive until they are bound
    // Room for the six wearer names and the two list names. Without it a growing vector would move
    // its strings and leave earlier views dangling, so a further capitalised name needs a larger
    // reserve.
    aliases.reserve(std::size(kWearerNames) + 2);
    // The returned view points into aliases, so it is valid only while that vector lives and does
    // not reallocate.
    const auto capitalised = [&aliases](std::string_view name) -> std::string_view {
        std::string& upper = aliases.emplace_back(name);
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        return upper;
    };
    using Family = LuaFamily<PlayerScriptHost>;
    std::vector<LuaFamilyFunction<PlayerScriptHost>> rows;
    rows.push_back({"getArmorUpgrades", [](Family&, LuaCall& call) { return list_pieces(call); },
                    capitalised("getArmorUpgrades")});
    rows.push_back({"getArmorUpgradePresets", [](Family&, LuaCall& call) { return list_presets(call); },
                    capitalised("getArmorUpgradePresets")});
    for (const Entry& entry : kWearerNames) {
        const Capture capture{host, npcs, runtime.manifest.name, entry.npc, entry.op};
        rows.push_back({entry.name, [capture](Family&, LuaCall& call) { return run_wearer(capture, call); },
                        capitalised(entry.name)});
    }
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
