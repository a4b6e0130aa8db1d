// The engine catalogue and the check of generation requests: every refusal code, and a normal
// form that is the same for requests that mean the same.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "services/tts/TtsEngineCatalogue.h"
#include "services/tts/TtsRequestValidation.h"
#include "services/tts/TtsService.h"

namespace {

using QELMP::Server::TtsService;
using nlohmann::json;

// Well formed as a lower-case SHA-256 digest, which is enough here because these tests pass no
// audio file along with it.
const std::string kHash(64, 'a');

// The smallest request for this engine that passes, with the extra members laid over it. They can
// replace or add members but not remove one, which is why the cases for a missing member write out
// their JSON in full.
json english(json extra = json::object()) {
    json request = {{"engine", "chatterbox_v3"}, {"language", "en"}, {"text", "Hello there."}};
    request.update(extra);
    return request;
}

// This engine is refused without a reference and its hash, so the base request carries both.
json ukrainian(json extra = json::object()) {
    json request = {{"engine", "styletts2_uk"},
                    {"language", "uk"},
                    {"text", "Привіт"},
                    {"reference", "voices/anna.wav"},
                    {"referenceHash", kHash}};
    request.update(extra);
    return request;
}

std::string refusal(const json& request) {
    try {
        TtsService::validate_request(request);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST(TtsEngineCatalogue, TwoCallsAreEqualAndIndependent) {
    json first = QELMP::Server::engine_catalogue();
    const json second = QELMP::Server::engine_catalogue();
    EXPECT_EQ(first, second);
    // Changing one returned catalogue must leave later calls untouched, which would fail if
    // callers were handed shared data.
    first["engines"].erase("styletts2_uk");
    EXPECT_EQ(QELMP::Server::engine_catalogue(), second);
    // The number kinds come out as written: integers only for diffusionSteps.
    const std::string text = second.dump();
    EXPECT_NE(text.find(R"("diffusionSteps":[10,1,50])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("exaggeration":[0.5,0.0,2.0])"), std::string::npos) << text;
    // Either value passes; only the type is fixed.
    EXPECT_TRUE(second.at("liveGeneration").is_boolean());
}

TEST(TtsRequestValidation, EachRuleRefusesWithItsCode) {
    // The limits are probed one step outside: 12001 bytes of text, a path of 237 + 4 = 241 bytes,
    // topP at 1.01, a hash of 63 digits and a seed of 4294967296, one more than 32 bits hold.
    // Where a request breaks more than one rule, the expected code also fixes which rule is
    // applied first.
    const struct {
        const char* what;
        json request;
        std::string code;
    } cases[] = {
        {"not an object", json::array(), "invalid-request"},
        {"unknown member", english({{"voice", "x"}}), "unsupported-request-field"},
        {"no engine", json{{"language", "en"}, {"text", "hi"}}, "unsupported-engine"},
        {"unknown engine", english({{"engine", "espeak"}}), "unsupported-engine"},
        {"no language", json{{"engine", "chatterbox_v3"}, {"text", "hi"}}, "unsupported-language"},
        {"language of the other engine", english({{"language", "uk"}}), "unsupported-language"},
        {"language in capitals", english({{"language", "EN"}}), "unsupported-language"},
        {"no text", json{{"engine", "chatterbox_v3"}, {"language", "en"}}, "invalid-text"},
        {"12001 bytes", english({{"text", std::string(12001, 'a')}}), "invalid-text"},
        {"blanks only", english({{"text", "   \n"}}), "invalid-text"},
        {"escape byte", english({{"text", "a\x1b b"}}), "invalid-text-control-character"},
        {"byte 127", english({{"text", "a\x7f"}}), "invalid-text-control-character"},
        {"upper-case extension", english({{"reference", "voices\\anna.WAV"}, {"referenceHash", kHash}}),
         "invalid-reference-path"},
        {"parent step", english({{"reference", "voices/../anna.wav"}, {"referenceHash", kHash}}),
         "invalid-reference-path"},
        {"double slash", english({{"reference", "voices//anna.wav"}, {"referenceHash", kHash}}),
         "invalid-reference-path"},
        {"hidden part", english({{"reference", "voices/.anna.wav"}, {"referenceHash", kHash}}),
         "invalid-reference-path"},
        {"leading slash", english({{"reference", "/voices/anna.wav"}, {"referenceHash", kHash}}),
         "invalid-reference-path"},
        {"leading dot", english({{"reference", ".voices/anna.wav"}, {"referenceHash", kHash}}),
         "invalid-reference-path"},
        {"241 bytes", english({{"reference", std::string(237, 'a') + ".wav"}, {"referenceHash", kHash}}),
         "invalid-reference-path"},
        {"ukrainian without reference", ukrainian({{"reference", ""}, {"referenceHash", ""}}), "reference-required"},
        {"ukrainian without reference nor hash", ukrainian({{"reference", ""}}), "reference-required"},
        {"reference without hash", ukrainian({{"referenceHash", ""}}), "reference-hash-required"},
        {"upper-case hash", ukrainian({{"referenceHash", std::string(64, 'A')}}), "invalid-reference-hash"},
        {"63-character hash", ukrainian({{"referenceHash", std::string(63, 'a')}}), "invalid-reference-hash"},
        {"parameters not an object", english({{"parameters", json::array()}}), "invalid-parameters"},
        {"parameter of the other engine", english({{"parameters", {{"speed", 1.0}}}}), "unsupported-parameter"},
        {"parameter above range", english({{"parameters", {{"topP", 1.01}}}}), "invalid-parameter-range"},
        {"parameter below range", english({{"parameters", {{"temperature", 0.04}}}}), "invalid-parameter-range"},
        {"parameter as text", english({{"parameters", {{"minP", "0.1"}}}}), "invalid-parameter-range"},
        {"fractional diffusion steps", ukrainian({{"parameters", {{"diffusionSteps", 5.5}}}}),
         "invalid-diffusion-steps"},
        {"seed 4294967296", english({{"seed", 4294967296ull}}), "invalid-seed"},
        {"seed -1", english({{"seed", -1}}), "invalid-seed"},
        {"seed 1.5", english({{"seed", 1.5}}), "invalid-seed"},
        {"seed as text", english({{"seed", "1"}}), "invalid-seed"},
    };
    // The label is printed on failure, since the code alone would not tell apart the many rows
    // that expect the same one.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.request), c.code) << c.what;
}

TEST(TtsRequestValidation, EdgesThatAreAccepted) {
    // These sit just inside the limits tested above: 12000 bytes of text, a path of 236 + 4 = 240
    // bytes and the largest 32-bit seed. Tab, line feed and carriage return are the control
    // characters shown to be allowed, and a hash may stand without a reference for the English
    // engine.
    const json cases[] = {
        english({{"text", std::string(12000, 'a')}}),
        english({{"text", "a\tb\nc\rd"}}),
        english({{"referenceHash", kHash}}),  // a hash without a reference
        english({{"seed", 4294967295ull}}),
        ukrainian({{"parameters", {{"diffusionSteps", 5}}}}),
        english({{"reference", std::string(236, 'a') + ".ogg"}, {"referenceHash", kHash}}),  // 240 bytes
    };
    for (const json& request : cases) EXPECT_EQ(refusal(request), "accepted") << request.dump();
}

TEST(TtsRequestValidation, TheNormalFormFillsEveryParameterAsAFloat) {
    // Three inputs need rewriting here: a backslash in the path, an integer where a float is
    // wanted, and a seed given as a signed number.
    const json normal = TtsService::validate_request(
        ukrainian({{"reference", "voices\\anna.wav"}, {"parameters", {{"speed", 1}}}, {"seed", 42}}));
    EXPECT_EQ(normal.at("reference"), "voices/anna.wav");
    EXPECT_TRUE(normal.at("seed").is_number_unsigned());
    // The library's default object type keeps its keys sorted, so the text is the same whatever
    // order the request used. Comparing text also pins the number spelling: speed 1 comes out as
    // 1.0, and diffusionSteps, an integer in the catalogue, as 10.0.
    EXPECT_EQ(normal.dump(), std::string(R"({"engine":"styletts2_uk","language":"uk",)") +
                                 R"("parameters":{"alpha":0.0,"beta":0.0,"diffusionSteps":10.0,)" +
                                 R"("embeddingScale":1.0,"speed":1.0},"reference":"voices/anna.wav",)" +
                                 R"("referenceHash":")" + kHash + R"(","seed":42,"text":"Привіт"})");

    const json bare = TtsService::validate_request(english());
    // All six parameters of this engine are filled in although the request named none.
    EXPECT_EQ(bare.at("parameters").size(), 6u);
    // Members left out come back as empty strings and a zero seed rather than staying absent, so a
    // reader can fetch them without checking for them.
    EXPECT_EQ(bare.at("reference"), "");
    EXPECT_EQ(bare.at("referenceHash"), "");
    EXPECT_EQ(bare.at("seed"), 0u);
}

TEST(TtsRequestValidation, AParameterAtItsDefaultNormalisesLikeAnOmittedOne) {
    const json omitted = TtsService::validate_request(english({{"parameters", json::object()}}));
    // Both values given here are the defaults, with topP as an integer where the normal form holds
    // 1.0.
    const json given = TtsService::validate_request(english({{"parameters", {{"topP", 1}}}, {"seed", 0}}));
    // The texts are compared, not the values, because 1 and 1.0 are equal as JSON values and a
    // difference in kind would go unnoticed.
    EXPECT_EQ(omitted.dump(), given.dump());
}

TEST(TtsRequestValidation, WrongJsonTypesAndBrokenTextLeaveAsTheLibrarysErrors) {
    // A member of the wrong JSON type leaves as the library's type_error and not as a refusal
    // code, so callers have two kinds of exception to handle.
    EXPECT_THROW(TtsService::validate_request(english({{"text", 5}})), json::type_error);
    EXPECT_THROW(TtsService::validate_request(english({{"engine", true}})), json::type_error);
    // A lone 0xe9 byte is not valid UTF-8. The library accepts it when the string is stored and
    // raises type_error when the value is serialised.
    EXPECT_THROW(TtsService::validate_request(english({{"text", "caf\xe9"}})), json::type_error);
}

TEST(TtsNames, ThePatternOfProfileIdsAndAudioNames) {
    // The longest accepted name has 64 characters, and the first one may be a letter or a digit.
    for (const std::string& name : std::vector<std::string>{"a", "A_b-c", std::string(64, 'z'), "9"})
        EXPECT_TRUE(QELMP::Server::is_valid_tts_name(name)) << name;
    // Underscore and hyphen are allowed inside a name but not at its start. Dots and blanks are
    // refused, and 65 characters is one too many.
    for (const std::string& name : std::vector<std::string>{"", "_a", "-a", "a.b", std::string(65, 'z'), "a b"})
        EXPECT_FALSE(QELMP::Server::is_valid_tts_name(name)) << name;
}

}  // namespace
