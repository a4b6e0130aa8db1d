#pragma once
// A bare LuaJIT state with toJSON and fromJSON bound, plus encodeWith and
// decodeWith taking explicit limits, and Lua helpers that render results.
#include "luabinding/LuaTestState.h"
#include "scripting/runtime/LuaJson.h"

#include <string>
#include <vector>

namespace QELMP::Server::Testing {

// A chunk and what it returns, as LuaTest::run renders it.
struct LuaCase {
    std::string chunk;
    std::string expected;
};

class JsonTest : public LuaTest {
protected:
    void SetUp() override {
        LuaTest::SetUp();
        install_json_functions(L);
        // encodeWith(value, bytes, depth, entries), decodeWith(text, bytes, depth, entries)
        bind_lua_function(L, "encodeWith",
                          [](LuaCall& call) { return encode_lua_json(call.state(), 1, limits_from(call)); });
        bind_lua_function(L, "decodeWith",
                          [](LuaCall& call) { return decode_lua_json(call.state(), call.text(1), limits_from(call)); });
        // render: tables with sorted keys, strings quoted. size: the length of
        // a text result instead of the text.
        ASSERT_EQ(run(R"(
            function render(v)
                if type(v) == 'string' then return string.format('%q', v) end
                if type(v) ~= 'table' then return tostring(v) end
                local keys = {}
                for k in pairs(v) do keys[#keys + 1] = k end
                table.sort(keys, function(a, b)
                    if type(a) == type(b) then return a < b end
                    return type(a) < type(b)
                end)
                local parts = {}
                for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. '=' .. render(v[k]) end
                return '{' .. table.concat(parts, ',') .. '}'
            end
            function decoded(v, e) return render(v), e end
            function size(s, e) if type(s) == 'string' then return #s, e end return s, e end
            function nested(depth, inner)
                local t = inner or {}
                for _ = 2, depth do t = {t} end
                return t
            end
        )"),
                  "");
    }

    void expect_cases(const std::vector<LuaCase>& cases) {
        for (const auto& c : cases) EXPECT_EQ(run(c.chunk), c.expected) << c.chunk.substr(0, 200);
        EXPECT_EQ(lua_gettop(L), 0);
    }

private:
    static LuaJsonLimits limits_from(LuaCall& call) {
        return {static_cast<std::uint64_t>(call.number(2)), static_cast<std::uint64_t>(call.number(3)),
                static_cast<std::uint64_t>(call.number(4))};
    }
};

}  // namespace QELMP::Server::Testing
