// JSON texts from clients: the size limit comes before any parsing, and nothing a client can
// write makes the parse throw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/clientevents/ClientJson.h"

namespace QELMP::Net {
namespace {

TEST(ClientJson, ParsesTextsWithinTheLimit) {
    nlohmann::json out;
    ASSERT_TRUE(parse_client_json(R"({"epoch":1,"item":"ck:doors:gold","ok":true,"revision":3})", 512, out));
    EXPECT_EQ(out["item"], "ck:doors:gold");
    const std::string exact = R"(["abc"])";
    EXPECT_TRUE(parse_client_json(exact, exact.size(), out)) << "a text of exactly the limit is parsed";
    EXPECT_FALSE(parse_client_json(exact, exact.size() - 1, out));
    EXPECT_TRUE(out.is_null()) << "a refused text leaves nothing behind";
}

TEST(ClientJson, RefusesMalformedTextsWithoutThrowing) {
    const std::vector<std::string> refused = {
        "",
        "{",
        "[1,]",
        "{\"a\":1} trailing",
        "{\"a\":1}{\"b\":2}",
        "\"\xff\xfe\"",  // not UTF-8
        "\"\\ud800\"",   // a lone surrogate
        "[1e999999]",    // a number that does not fit
        std::string("[\0]", 3),
        std::string(17, '[') + std::string(17, ']'),  // deeper than the limit
        std::string(100000, '['),
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text.substr(0, 20));
        nlohmann::json out = 5;
        bool parsed = true;
        EXPECT_NO_THROW(parsed = parse_client_json(text, 1 << 20, out));
        EXPECT_FALSE(parsed);
        EXPECT_TRUE(out.is_null());
    }
    nlohmann::json out;
    EXPECT_TRUE(parse_client_json(std::string(16, '[') + std::string(16, ']'), 1 << 20, out)) << "16 levels are fine";
}

}  // namespace
}  // namespace QELMP::Net
