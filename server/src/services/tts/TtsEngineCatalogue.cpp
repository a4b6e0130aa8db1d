/*
 * Turns the constant tables into the JSON description of the engines, their languages and
 * parameter ranges, and adds the service limits. The language table comes first and creates each
 * engine's object; the parameter table is then joined to those objects by engine name. The tables
 * are constexpr and the document is built anew at each call, so nothing is shared between callers.
 */
#include "services/tts/TtsEngineCatalogue.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace QELMP::Server {

namespace {

struct EngineLanguages {
    std::string_view engine;
    std::span<const std::string_view> languages;
};

struct EngineParameter {
    std::string_view engine;
    std::string_view name;
    double defaultValue;
    double minimum;
    double maximum;
    bool integer;  // written as JSON integers rather than floating point
};

constexpr std::string_view kChatterboxLanguages[] = {"ar", "da", "de", "el", "en", "es", "fi", "fr",
                                                     "he", "hi", "it", "ja", "ko", "ms", "nl", "no",
                                                     "pl", "pt", "ru", "sv", "sw", "tr", "zh"};
constexpr std::string_view kUkrainianLanguages[] = {"uk"};

constexpr EngineLanguages kLanguages[] = {
    {"chatterbox_v3", kChatterboxLanguages},
    {"styletts2_uk", kUkrainianLanguages},
};

constexpr EngineParameter kParameters[] = {
    {"chatterbox_v3", "exaggeration", 0.5, 0.0, 2.0, false},
    {"chatterbox_v3", "cfgWeight", 0.5, 0.0, 1.0, false},
    {"chatterbox_v3", "temperature", 0.8, 0.05, 5.0, false},
    {"chatterbox_v3", "repetitionPenalty", 1.2, 1.0, 3.0, false},
    {"chatterbox_v3", "minP", 0.05, 0.0, 1.0, false},
    {"chatterbox_v3", "topP", 1.0, 0.01, 1.0, false},
    {"styletts2_uk", "speed", 1.0, 0.5, 2.0, false},
    {"styletts2_uk", "alpha", 0.0, 0.0, 1.0, false},
    {"styletts2_uk", "beta", 0.0, 0.0, 1.0, false},
    {"styletts2_uk", "embeddingScale", 1.0, 0.1, 3.0, false},
    {"styletts2_uk", "diffusionSteps", 10, 1, 50, true},
};

// The cast gives JSON 10 rather than 10.0, so diffusionSteps becomes [10, 1, 50] while speed
// becomes [1.0, 0.5, 2.0].
nlohmann::json number(double value, bool integer) {
    return integer ? nlohmann::json(static_cast<std::int64_t>(value)) : nlohmann::json(value);
}

}  // namespace

nlohmann::json engine_catalogue() {
    nlohmann::json engines = nlohmann::json::object();
    for (const EngineLanguages& row : kLanguages) {
        nlohmann::json& engine = engines[std::string(row.engine)];
        engine["languages"] = nlohmann::json::array();
        for (std::string_view language : row.languages) engine["languages"].push_back(language);
        engine["parameters"] = nlohmann::json::object();
    }
    // A row must name an engine of kLanguages: operator[] would otherwise quietly create an engine
    // without languages. The array order is default, minimum, maximum.
    for (const EngineParameter& row : kParameters)
        engines[std::string(row.engine)]["parameters"][std::string(row.name)] =
            nlohmann::json::array({number(row.defaultValue, row.integer), number(row.minimum, row.integer),
                                   number(row.maximum, row.integer)});
    // TtsDiskStore.cpp has its own 8388608-byte and 180-second limits, so raising these here alone
    // would let through audio that the store refuses to load.
    return {
        {"schema", 1},
        {"engines", std::move(engines)},
        {"maxTextBytes", 12000},
        {"maxAudioBytes", 8388608},
        {"maxDurationSeconds", 180},
        {"liveGeneration", true},
    };
}

}  // namespace QELMP::Server
