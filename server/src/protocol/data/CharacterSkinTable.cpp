// The skins of the character models, in the order their indexes travel.
#include <array>

#include "protocol/data/AppearanceTables.h"

namespace QELMP::Server {

namespace {

constexpr std::array<std::string_view, 32> kCharacterSkins = {
    "saturas",  "myxir",    "merdarion", "nefarius",  "cronos",    "riordian",   "gomez",        "scar",
    "arto",     "raven",    "bartholo",  "thorus",    "jackal",    "scorpio",    "fletcher",     "guard_01",
    "guard_02", "guard_03", "milten",    "fisk",      "shadow_11", "digger_11",  "mud",          "bloodwyn",
    "bullit",   "stone",    "yberion",   "cor_kalom", "lester",    "templar_24", "mercenary_09", "xardas",
};

}  // namespace

std::span<const std::string_view> character_skin_table() { return kCharacterSkins; }

}  // namespace QELMP::Server
