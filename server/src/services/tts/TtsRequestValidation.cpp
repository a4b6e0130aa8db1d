// The check and normal form of a generation request. The normal form is what the cache key
// hashes, what the speech worker receives and what a profile stores, so two requests that mean
// the same must come out byte-identical.
#include "services/tts/TtsRequestValidation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <string>

#include "services/tts/TtsEngineCatalogue.h"
#include "services/tts/TtsService.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxReferenceBytes = 240;
// The largest 32-bit unsigned value, which a double holds exactly.
constexpr double kMaxSeed = 4294967295.0;
// Anything else is refused, not ignored, so an unknown member can neither slip into the normal
// form nor go unnoticed.
constexpr std::string_view kAcceptedMembers[] = {"text",      "seed",       "engine",       "language",
                                                 "reference", "parameters", "referenceHash"};

[[noreturn]] void refuse(std::string_view code) { throw std::invalid_argument(std::string(code)); }

// Built once: validation reads only the engines, their languages and parameter triples.
const nlohmann::json& catalogue() {
    // A function-local static is initialised once even when threads race for it, and it lives
    // until the program ends, so references into it stay valid.
    static const nlohmann::json document = engine_catalogue();
    return document;
}

bool matches(const std::regex& pattern, const std::string& text) { return std::regex_match(text, pattern); }

void check_members(const nlohmann::json& request) {
    for (const auto& member : request.items()) {
        bool accepted = false;
        for (std::string_view name : kAcceptedMembers) accepted = accepted || member.key() == name;
        if (!accepted) refuse("unsupported-request-field");
    }
}

void check_text(const std::string& text) {
    // The limit counts bytes, not characters: a Cyrillic letter takes two in UTF-8.
    if (text.empty() || text.size() > catalogue().at("maxTextBytes").get<std::size_t>()) refuse("invalid-text");
    if (text.find_first_not_of(" \t\n\r") == std::string::npos) refuse("invalid-text");
    for (const char c : text) {
        // Without the cast, bytes from 128 up would be negative where char is signed, and the test
        // for values below 32 would refuse every text with non-ASCII letters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 127 || (byte < 32 && byte != '\t' && byte != '\n' && byte != '\r'))
            refuse("invalid-text-control-character");
    }
}

std::string normalized_reference(std::string reference) {
    static const std::regex pattern(R"(^[A-Za-z0-9_-][A-Za-z0-9_./-]*\.(wav|flac|ogg)$)", std::regex::ECMAScript);
    // Comes before the checks, so they see one kind of separator and voices\one.wav and
    // voices/one.wav give the same normal form.
    for (char& c : reference)
        if (c == '\\') c = '/';
    // Empty means no reference; whether the engine accepts that is decided in validate_request.
    if (reference.empty()) return reference;
    // The length is tested first, so the pattern never runs over a huge string. The pattern alone
    // would let through repeated slashes and dots inside the path: sub/one.wav passes, while
    // sub/../one.wav, sub//one.wav and sub/.one.wav are refused by the later searches. A name such
    // as a..b.wav is refused too.
    const bool ok = reference.size() <= kMaxReferenceBytes && reference.front() != '/' && reference.back() != '/' &&
                    matches(pattern, reference) && reference.find("..") == std::string::npos &&
                    reference.find("//") == std::string::npos && reference.find("/.") == std::string::npos;
    if (!ok) refuse("invalid-reference-path");
    return reference;
}

void check_reference_hash(const std::string& hash) {
    static const std::regex pattern("^[0-9a-f]{64}$", std::regex::ECMAScript);
    // An empty hash passes here, because it is only required together with a reference.
    if (!hash.empty() && !matches(pattern, hash)) refuse("invalid-reference-hash");
}

// Every parameter of the engine, given or defaulted, as a float.
nlohmann::json completed_parameters(const nlohmann::json& given, const nlohmann::json& engine) {
    if (!given.is_object()) refuse("invalid-parameters");
    const nlohmann::json& known = engine.at("parameters");
    for (const auto& member : given.items())
        if (!known.contains(member.key())) refuse("unsupported-parameter");
    nlohmann::json completed = nlohmann::json::object();
    for (const auto& [name, triple] : known.items()) {
        // Each triple holds the default, the minimum and the maximum in that order. A default goes
        // through the same range check as a given value.
        const nlohmann::json& value = given.contains(name) ? given.at(name) : triple.at(0);
        const double number = require_number_in_range(value, "invalid-parameter-range", triple.at(1).get<double>(),
                                                      triple.at(2).get<double>());
        if (name == "diffusionSteps" && std::floor(number) != number) refuse("invalid-diffusion-steps");
        // Stored as a double even for whole numbers, so a given 1 and 1.0 come out the same, and
        // so does a default that was spelled out.
        completed[name] = number;
    }
    return completed;
}

std::uint64_t normalized_seed(const nlohmann::json& request) {
    // A missing seed and an explicit 0 mean the same.
    const nlohmann::json seed = request.contains("seed") ? request.at("seed") : nlohmann::json(0);
    const double number = require_number_in_range(seed, "invalid-seed", 0, kMaxSeed);
    if (std::floor(number) != number) refuse("invalid-seed");
    // The range check has already excluded negative, huge and non-finite values, so the conversion
    // is exact: 7 and 7.0 both become the integer 7, and 7.5 was refused above.
    return static_cast<std::uint64_t>(number);
}

}  // namespace

// Refuses with the caller's code, so each member keeps its own error. Both bounds are inclusive,
// and booleans and numeric strings do not count as numbers.
double require_number_in_range(const nlohmann::json& value, std::string_view code, double minimum, double maximum) {
    if (!value.is_number()) refuse(code);
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < minimum || number > maximum) refuse(code);
    return number;
}

bool is_valid_tts_name(std::string_view name) {
    static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$", std::regex::ECMAScript);
    // The length bound is the pattern's own; checking it first keeps huge inputs cheap.
    return name.size() <= kMaxNameBytes && std::regex_match(name.begin(), name.end(), pattern);
}

// Takes its own copy and returns it in normal form; on refusal the caller's request is unchanged.
// Members of the wrong type, such as a number as language, fail in the JSON library and not with a
// code from here.
nlohmann::json TtsService::validate_request(nlohmann::json request) {
    if (!request.is_object()) refuse("invalid-request");
    check_members(request);
    const std::string engineId = request.value("engine", std::string());
    const nlohmann::json& engines = catalogue().at("engines");
    // A missing engine is read as an empty name and looked up like any other.
    if (!engines.contains(engineId)) refuse("unsupported-engine");
    const nlohmann::json& engine = engines.at(engineId);
    const std::string language = request.value("language", std::string());
    const nlohmann::json& languages = engine.at("languages");
    if (std::find(languages.begin(), languages.end(), language) == languages.end()) refuse("unsupported-language");
    check_text(request.value("text", std::string()));
    // Throws the library's error for a string that is not valid UTF-8.
    static_cast<void>(request.dump());
    const std::string reference = normalized_reference(request.value("reference", std::string()));
    if (engineId == "styletts2_uk" && reference.empty()) refuse("reference-required");
    const std::string referenceHash = request.value("referenceHash", std::string());
    check_reference_hash(referenceHash);
    // The hash belongs to the normal form, so requests that name the same path with different
    // hashes remain different.
    if (!reference.empty() && referenceHash.empty()) refuse("reference-hash-required");
    nlohmann::json parameters =
        completed_parameters(request.contains("parameters") ? request.at("parameters") : nlohmann::json::object(),
                             engine);
    // Written back only after all checks. Optional members are now always present, so a request
    // that leaves them out matches one that spells out the defaults.
    request["seed"] = normalized_seed(request);
    request["parameters"] = std::move(parameters);
    request["reference"] = reference;
    request["referenceHash"] = referenceHash;
    return request;
}

}  // namespace QELMP::Server
