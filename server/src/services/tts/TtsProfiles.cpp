// Voice and preset profiles: stored generation requests without their text, per owner, 256 in
// each map. A refused operation leaves both maps as they were.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

#include "services/tts/TtsRequestValidation.h"
#include "services/tts/TtsService.h"
#include "services/tts/TtsServiceImpl.h"

namespace QELMP::Server {

namespace {

// Exactly 256 fit: an import may bring that many, and a new profile is refused once the map holds
// that many.
constexpr std::size_t kMaxProfiles = 256;

[[noreturn]] void refuse(std::string_view code) { throw std::invalid_argument(std::string(code)); }

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Validation wants a text; a placeholder lets every text rule pass, and none is stored.
nlohmann::json validated_profile(nlohmann::json config) {
    config["text"] = "validation";
    // What comes back is the normal form with seed, parameters and reference filled in, so a
    // profile is stored complete even if the config left them out.
    nlohmann::json profile = TtsService::validate_request(std::move(config));
    profile.erase("text");
    return profile;
}

// One map of an import document, validated as a whole.
nlohmann::json imported_map(nlohmann::json map) {
    // An empty array is taken as an empty map; an array with entries is refused by the next check.
    if (map.is_array() && map.empty()) map = nlohmann::json::object();
    if (!map.is_object() || map.size() > kMaxProfiles) refuse("profile-capacity");
    for (auto& [id, profile] : map.items()) {
        if (!is_valid_tts_name(id) || !profile.is_object() || profile.contains("text")) refuse("invalid-profile-id");
        // Replaces the entry inside the local copy. If a later entry is refused, the copy is
        // dropped and the owner's map is untouched.
        profile = validated_profile(std::move(profile));
    }
    return map;
}

}  // namespace

nlohmann::json TtsService::Impl::handle_profiles(std::uint64_t owner_id, const std::string& operation,
                                                 const nlohmann::json& request) {
    TtsOwner& owner = owners.at(owner_id);
    if (operation == "getTtsVoices") return owner.voices;
    if (operation == "getTtsPresets") return owner.presets;
    if (operation == "exportTtsPresets") return {{"schema", 1}, {"voices", owner.voices}, {"presets", owner.presets}};
    if (operation == "importTtsPresets") {
        const auto schema = request.find("schema");
        // Exactly three members, and the two at() calls below require the other two by name, so
        // nothing unknown can be present.
        if (request.size() != 3 || schema == request.end() || *schema != 1) refuse("invalid-profile-document");
        // Both maps are validated before either is assigned; otherwise bad presets would leave the
        // owner with new voices and old presets.
        nlohmann::json voices = imported_map(request.at("voices"));
        nlohmann::json presets = imported_map(request.at("presets"));
        owner.voices = std::move(voices);
        owner.presets = std::move(presets);
        return true;
    }
    // The end of the operation name picks the map: getTtsVoice works on voices, and a name without
    // that ending on presets.
    return handle_profile(ends_with(operation, "TtsVoice") ? owner.voices : owner.presets, operation, request);
}

nlohmann::json TtsService::Impl::handle_profile(nlohmann::json& map, const std::string& operation,
                                                const nlohmann::json& request) {
    const std::string id = request.value("id", std::string());
    if (!is_valid_tts_name(id)) refuse("invalid-profile-id");
    // A missing profile gives null, not an error.
    if (starts_with(operation, "get")) return map.contains(id) ? map.at(id) : nlohmann::json();
    // True if something was deleted, false if the id was not there.
    if (starts_with(operation, "delete")) return map.erase(id) > 0;
    nlohmann::json config = request.contains("config") ? request.at("config") : nlohmann::json::object();
    const bool clone = starts_with(operation, "clone");
    const bool update = starts_with(operation, "update");
    if (clone) {
        const std::string source = request.value("source", std::string());
        if (!map.contains(source)) refuse("unknown-profile");
        // A clone takes the stored source and ignores any config in the request.
        config = map.at(source);
    }
    if (update && !map.contains(id)) refuse("unknown-profile");
    // Creating and cloning never overwrite, so a profile cannot be cloned onto itself. An update
    // needs an existing id and therefore passes the capacity check even when the map is full.
    if (!update && map.contains(id)) refuse("profile-already-exists");
    if (!map.contains(id) && map.size() >= kMaxProfiles) refuse("profile-capacity");
    // The last step that can refuse, ahead of the only write. An update replaces the whole
    // profile: members missing from the new config get defaults, not their old values.
    nlohmann::json profile = validated_profile(std::move(config));
    map[id] = profile;
    return profile;
}

}  // namespace QELMP::Server
