// Skin colour and tattoo functions, with their capitalised names. Both live in the player's
// customization record: a setter reads it, changes its own fields and writes the whole record
// back, and the host sends nothing when nothing changed.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/data/AppearanceTables.h"
#include "scripting/binding/LuaTable.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerScriptHost.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;
using Record = Net::PlayerCustomizationStatePacket;

// The two bits share the set_flags field: 1 means a colour is set, 2 a tattoo, 3 both. The
// functions below change just their own bit, so that one feature leaves the other alone.
constexpr std::uint8_t kColourSetBit = 1;
constexpr std::uint8_t kTattooSetBit = 2;
constexpr double kMaxComponent = 255.0;

// Reads the record of a connected player, applies `change` to the copy and writes it back.
template <class Change>
int read_modify_write(Runtime& runtime, LuaCall& call, Change change) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    auto record = runtime.host.get_player_customization(*player);
    if (!record) return fail(call);
    // The change runs on a copy that is already known to exist, and nothing reaches the host until
    // the write on the next line.
    change(*record);
    return call.results(runtime.host.set_player_customization(runtime.manifest.name, *player, *record));
}

// The getters resolve the player with in_game_player while the setters use connected_player, so
// the two sides need not accept the same players.
std::optional<Record> in_game_record(Runtime& runtime, const LuaCall& call) {
    const auto player = in_game_player(runtime.host, call, 1);
    if (!player) return std::nullopt;
    return runtime.host.get_player_customization(*player);
}

std::uint8_t mode_of(const Record& record) { return record.get(Record::set_flags); }

// A whole number 0..255 after Lua's number conversion; -0 counts as 0.
std::optional<std::uint8_t> colour_component(const LuaCall& call, int position) {
    const double value = call.number(position);
    // For example, 255 passes, 127.5 fails the floor test, 256 fails the limit and NaN fails the
    // finite test. After these checks the cast to one byte cannot lose anything.
    if (!std::isfinite(value) || std::floor(value) != value || value < 0.0 || value > kMaxComponent)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

int set_skin_colour(Runtime& runtime, LuaCall& call) {
    // The player is looked up before the colours are read, so a bad player fails first.
    // read_modify_write looks the player up again for its own use.
    if (!connected_player(runtime.host, call, 1)) return fail(call);
    const auto red = colour_component(call, 2);
    const auto green = colour_component(call, 3);
    const auto blue = colour_component(call, 4);
    // One bad component refuses the whole colour, so a record never gets a mix of new and old
    // channels from this call.
    if (!red || !green || !blue) return fail(call);
    return read_modify_write(runtime, call, [&](Record& record) {
        // Flags of 2, a tattoo alone, become 3 here, so the tattoo stays set.
        record.set(Record::set_flags, static_cast<std::uint8_t>(mode_of(record) | kColourSetBit));
        record.set(Record::skin_red, *red);
        record.set(Record::skin_green, *green);
        record.set(Record::skin_blue, *blue);
    });
}

int reset_skin_colour(Runtime& runtime, LuaCall& call) {
    return read_modify_write(runtime, call, [](Record& record) {
        // Flags of 3 become 2, which keeps the tattoo. The complement is computed as an int, hence
        // the cast back to one byte.
        record.set(Record::set_flags, static_cast<std::uint8_t>(mode_of(record) & ~kColourSetBit));
        // The channels return to full white along with the cleared bit, so no trace of the old
        // colour stays in the record.
        record.set(Record::skin_red, 0xFF);
        record.set(Record::skin_green, 0xFF);
        record.set(Record::skin_blue, 0xFF);
    });
}

int get_skin_colour(Runtime& runtime, LuaCall& call) {
    const auto record = in_game_record(runtime, call);
    // The bit decides whether a colour exists, not the channels: a white colour that was set is
    // returned, while the white left by a reset gives a failure.
    if (!record || (mode_of(*record) & kColourSetBit) == 0) return fail(call);
    const LuaTable colour = LuaTable::create(call.state(), 0, 3);
    colour.set("r", static_cast<double>(record->get(Record::skin_red)));
    colour.set("g", static_cast<double>(record->get(Record::skin_green)));
    colour.set("b", static_cast<double>(record->get(Record::skin_blue)));
    return call.results(colour);
}

int set_tattoo(Runtime& runtime, LuaCall& call) {
    // The name is matched in lower case, and an unknown name fails before the player is looked up.
    const TattooDefinition* tattoo = find_tattoo_definition(ascii_lower(call.text(2)));
    if (tattoo == nullptr) return fail(call);
    return read_modify_write(runtime, call, [tattoo](Record& record) {
        record.set(Record::set_flags, static_cast<std::uint8_t>(mode_of(record) | kTattooSetBit));
        // The record holds the definition's id, and get_tattoo uses that number as an index into
        // tattoo_table. The two agree only while a definition's id equals its position in the
        // table.
        record.set(Net::PlayerCustomizationStatePacket::tattoo, tattoo->id);
    });
}

int reset_tattoo(Runtime& runtime, LuaCall& call) {
    return read_modify_write(runtime, call, [](Record& record) {
        record.set(Record::set_flags, static_cast<std::uint8_t>(mode_of(record) & ~kTattooSetBit));
        // Zero is also a valid index for get_tattoo, so it is the cleared bit and not this number
        // that says there is no tattoo.
        record.set(Net::PlayerCustomizationStatePacket::tattoo, 0);
    });
}

int get_tattoo(Runtime& runtime, LuaCall& call) {
    const auto record = in_game_record(runtime, call);
    if (!record || (mode_of(*record) & kTattooSetBit) == 0) return fail(call);
    const std::uint16_t number = record->get(Net::PlayerCustomizationStatePacket::tattoo);
    const auto tattoos = tattoo_table();
    // The stored number comes from the host's record, so it is checked against the table's size
    // before it is used as an index.
    return number < tattoos.size() ? call.results(std::string(tattoos[number].name)) : fail(call);
}

int tattoo_names(Runtime&, LuaCall& call) {
    std::vector<std::string_view> names;
    for (const TattooDefinition& tattoo : tattoo_table()) names.push_back(tattoo.name);
    return text_array(call, names);
}

const FunctionRow kFunctions[] = {
    {"setPlayerSkinColor", set_skin_colour}, {"resetPlayerSkinColor", reset_skin_colour},
    {"getPlayerSkinColor", get_skin_colour}, {"setPlayerTattoo", set_tattoo},
    {"resetPlayerTattoo", reset_tattoo},     {"getPlayerTattoo", get_tattoo},
    {"getPlayerTattooNames", tattoo_names},
};

}  // namespace

void install_skin_colour_and_tattoo_api(LuaFamilyRuntime& runtime) {
    bind_functions(runtime, kFunctions);
    // The aliases are made after the plain names are bound. The list repeats the names in
    // kFunctions, so a new function needs an entry in both places to get its capitalised form.
    bind_capitalised_aliases(runtime.lua,
                             {"setPlayerSkinColor", "resetPlayerSkinColor", "getPlayerSkinColor", "setPlayerTattoo",
                              "resetPlayerTattoo", "getPlayerTattoo", "getPlayerTattooNames"});
}

}  // namespace QELMP::Server
