/*
 * Turns Lua values into JSON text and back, answering a refused value with a pushed pair of false
 * and a message. Encoding walks the Lua value recursively and appends to one text buffer; decoding
 * first parses the whole text into a tree, then rebuilds that tree on the Lua stack, depth first.
 * Both walks carry the depth as an argument, count entries over the whole value and stop at the
 * first error_ they set. The encoder also keeps a weaker output state, which decides the result
 * only if the walk ends without an error.
 */
#include "scripting/runtime/LuaJson.h"

#include "scripting/binding/LuaFunction.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

namespace QELMP::Server {

namespace {

using Json = nlohmann::json;

// Encoder and Decoder keep a bare pointer to one of these until the walk has unwound, so a new
// message has to be a literal or otherwise outlive the walk.
constexpr const char* kNestingLimit = "JSON nesting limit exceeded";
constexpr const char* kStringTooLong = "JSON string exceeds the byte limit";
constexpr const char* kEncodeNonFinite = "JSON does not support non-finite numbers";
constexpr const char* kEncodeType = "JSON supports only nil, boolean, number, string and table values";
constexpr const char* kCyclic = "cyclic Lua table cannot be encoded as JSON";
constexpr const char* kTableEntryLimit = "JSON table entry limit exceeded";
constexpr const char* kObjectKey = "JSON object key is empty or too long";
constexpr const char* kArrayKey = "JSON array keys must be contiguous positive integers";
constexpr const char* kKeyType = "JSON table keys must be strings or positive integers";
constexpr const char* kMixed = "mixed Lua tables cannot be encoded as JSON";
constexpr const char* kSparse = "sparse Lua tables cannot be encoded as JSON arrays";
constexpr const char* kEncodedTooLarge = "encoded JSON exceeds the byte limit";
constexpr const char* kNotUtf8 = "JSON string is not valid UTF-8";
constexpr const char* kInputSize = "JSON input is empty or too large";
constexpr const char* kInvalidPrefix = "invalid JSON: ";
constexpr const char* kDecodeNonFinite = "JSON contains a non-finite number";
constexpr const char* kObjectEntryLimit = "JSON object entry limit exceeded";
constexpr const char* kEntryLimit = "JSON entry limit exceeded";
constexpr const char* kUnsupported = "unsupported JSON value";

// Largest magnitude below which every whole double is an exact integer.
constexpr double kMaxExactInteger = 9007199254740991.0;

// Pins a position counted from the top to one counted from the bottom, since the conversion pushes
// values and would shift what -1 means. With five values on the stack, -1 becomes 5 - 1 + 1 = 5.
// Positive positions and pseudo-indices pass unchanged.
int absolute_index(lua_State* L, int index) {
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

// Needs two free stack slots, which encode_lua_json and decode_lua_json reserve before they call
// anything that can end here.
int push_failure(lua_State* L, const std::string& message) {
    lua_pushboolean(L, 0);
    lua_pushlstring(L, message.data(), message.size());
    return 2;
}

// Converts in the order the text is written (array elements by index,
// members by key), so the text is produced while converting. Once the text
// passes the byte limit, or a string turns out not to be UTF-8, nothing more
// is written, but the conversion runs to the end: its own failures still take
// precedence, and a table of many references to one long string never grows
// a text much larger than the limit.
class Encoder {
public:
    Encoder(lua_State* L, const LuaJsonLimits& limits) : L_(L), limits_(limits) {}

    // The order of the checks decides which failure is reported: a value that cannot be encoded
    // wins over bad UTF-8 or excess length, even if the text stopped first. The walk leaves the
    // stack level on failure too, so the pair lands right above the caller's values.
    int run(int index) {
        convert(index, 0);
        if (error_ != nullptr) return push_failure(L_, error_);
        if (output_ == Output::NotUtf8) return push_failure(L_, kNotUtf8);
        if (output_ == Output::Overflowed) return push_failure(L_, kEncodedTooLarge);
        lua_pushlstring(L_, text_.data(), text_.size());
        lua_pushnil(L_);
        return 2;
    }

private:
    enum class Output { Writing, Overflowed, NotUtf8 };

    bool fail(const char* message) {
        error_ = message;
        return false;
    }

    // Entered at most once per encoding, as both writers return early afterwards, so the first
    // reason stands. The swap gives the buffer's memory back at once, where clear() may keep it.
    void stop_writing(Output reason) {
        output_ = reason;
        std::string().swap(text_);
    }

    void write(std::string_view piece) {
        if (output_ != Output::Writing) return;
        // A text of exactly max_bytes still fits.
        if (text_.size() + piece.size() > limits_.max_bytes) return stop_writing(Output::Overflowed);
        text_.append(piece);
    }

    void write_string(std::string_view value) {
        if (output_ != Output::Writing) return;
        // The escaped form is at least the bytes and two quotation marks.
        if (text_.size() + value.size() + 2 > limits_.max_bytes) return stop_writing(Output::Overflowed);
        // Escaping can lengthen the string (a quotation mark takes two bytes, some control bytes
        // six), so write checks the limit again on the escaped form.
        std::string escaped;
        try {
            // The strict handler throws on bytes that are not UTF-8, and this is where the
            // encoding gets tested. Strings met after writing has stopped are therefore not
            // tested.
            escaped = Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::strict);
        } catch (const Json::type_error&) {
            return stop_writing(Output::NotUtf8);
        }
        write(escaped);
    }

    bool convert(int index, std::uint64_t depth) {
        // Checked before the type, so plain values count as well: with a limit of 64, a number
        // inside 65 nested tables has depth 65 and is refused.
        if (depth > limits_.max_depth) return fail(kNestingLimit);
        switch (lua_type(L_, index)) {
            case LUA_TNONE:
            case LUA_TNIL: write("null"); return true;
            case LUA_TBOOLEAN: write(lua_toboolean(L_, index) ? "true" : "false"); return true;
            case LUA_TNUMBER: return convert_number(lua_tonumber(L_, index));
            case LUA_TSTRING: {
                std::size_t length = 0;
                const char* bytes = lua_tolstring(L_, index, &length);
                // Not covered by the test in write_string: this failure sets error_ and ends the
                // walk, while an overflow there lets the walk run on.
                if (length > limits_.max_bytes) return fail(kStringTooLong);
                write_string({bytes, length});
                return true;
            }
            case LUA_TTABLE: return convert_table(index, depth);
            default: return fail(kEncodeType);
        }
    }

    bool convert_number(double value) {
        // Comes before the output check, because a non-finite number must fail even when nothing
        // is written any more.
        if (!std::isfinite(value)) return fail(kEncodeNonFinite);
        if (output_ != Output::Writing) return true;
        // Whole numbers go through an integer so that 3.0 is written as 3. The magnitude test also
        // keeps the cast within std::int64_t. Negative zero takes this branch and becomes 0.
        if (std::fabs(value) <= kMaxExactInteger && value == std::trunc(value)) {
            write(Json(static_cast<std::int64_t>(value)).dump());
        } else {
            write(Json(value).dump());
        }
        return true;
    }

    // active_ holds just the tables on the path from the outermost value to this one, because each
    // is erased on the way back, failed or not. A table that contains itself is refused, while {t,
    // t} is accepted and writes t twice.
    bool convert_table(int index, std::uint64_t depth) {
        const void* identity = lua_topointer(L_, index);
        if (!active_.insert(identity).second) return fail(kCyclic);
        const bool converted = convert_entries(index, depth);
        active_.erase(identity);
        return converted;
    }

    // The first pass reads only the keys, to choose between array and object before a bracket is
    // written and to let the keys be sorted. The second pass fetches the values again by key.
    bool convert_entries(int index, std::uint64_t depth) {
        luaL_checkstack(L_, 3, "JSON nesting");
        // Keys are copied: the walk pops them, and nothing may point into
        // strings the collector could free meanwhile.
        std::vector<std::string> names;
        std::vector<double> indexes;
        lua_pushnil(L_);
        while (lua_next(L_, index) != 0) {
            const char* problem = classify_key(names, indexes);
            // The value goes and the key stays, as lua_next needs it to find the next entry. On a
            // problem the key is popped too, which levels the stack.
            lua_pop(L_, 1);
            if (problem != nullptr) {
                lua_pop(L_, 1);
                return fail(problem);
            }
        }
        if (!names.empty() && !indexes.empty()) return fail(kMixed);
        if (!indexes.empty()) return convert_array(index, depth, indexes);
        // An empty table has neither kind of key and comes here, so it becomes {} and not [].
        return convert_object(index, depth, names);
    }

    // The key is at -2. Returns the failure, or null when the key was taken.
    const char* classify_key(std::vector<std::string>& names, std::vector<double>& indexes) {
        // Counted over the whole value and never reset, so a table reached by two paths counts
        // twice. This bounds the work for a small Lua value whose shared tables expand to a huge
        // text.
        if (++entries_ > limits_.max_entries) return kTableEntryLimit;
        switch (lua_type(L_, -2)) {
            case LUA_TSTRING: {
                std::size_t length = 0;
                // lua_tolstring would turn a number key into a string in place and confuse
                // lua_next, so it is called only once the key is known to be a string.
                const char* bytes = lua_tolstring(L_, -2, &length);
                if (length == 0 || length > kMaxJsonObjectKeyBytes) return kObjectKey;
                names.emplace_back(bytes, length);
                return nullptr;
            }
            case LUA_TNUMBER: {
                const double key = lua_tonumber(L_, -2);
                // Refuses 0, -1 and 1.5, and also an index above max_entries, since an array
                // without holes that reaches it would break the entry limit anyway.
                const bool index_key = std::isfinite(key) && key == std::trunc(key) && key >= 1.0 &&
                                       key <= static_cast<double>(limits_.max_entries);
                if (!index_key) return kArrayKey;
                indexes.push_back(key);
                return nullptr;
            }
            default: return kKeyType;
        }
    }

    bool convert_array(int index, std::uint64_t depth, std::vector<double>& indexes) {
        std::sort(indexes.begin(), indexes.end());
        write("[");
        for (std::size_t k = 1; k <= indexes.size(); ++k) {
            // After sorting, an array without holes has k at place k - 1. Keys 1 and 3 fail at k =
            // 2, where 3 is found. Element 1 has been converted by then, so a failure inside it is
            // reported first.
            if (indexes[k - 1] != static_cast<double>(k)) return fail(kSparse);
            if (k > 1) write(",");
            lua_pushnumber(L_, static_cast<lua_Number>(k));
            // Raw like lua_next, so no metamethod runs and the value is the one the walk saw. Its
            // absolute position is passed down because deeper levels push above it.
            lua_rawget(L_, index);
            const bool converted = convert(lua_gettop(L_), depth + 1);
            lua_pop(L_, 1);
            if (!converted) return false;
        }
        write("]");
        return true;
    }

    bool convert_object(int index, std::uint64_t depth, std::vector<std::string>& names) {
        // Makes the text independent of the order in which lua_next yields the keys, so the same
        // members give the same text.
        std::sort(names.begin(), names.end());
        write("{");
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) write(",");
            // A key that is not UTF-8 stops the writing, yet its member is still converted to find
            // failures that take precedence.
            write_string(names[i]);
            write(":");
            lua_pushlstring(L_, names[i].data(), names[i].size());
            lua_rawget(L_, index);
            const bool converted = convert(lua_gettop(L_), depth + 1);
            lua_pop(L_, 1);
            if (!converted) return false;
        }
        write("}");
        return true;
    }

    lua_State* L_;
    LuaJsonLimits limits_;
    std::uint64_t entries_ = 0;
    std::unordered_set<const void*> active_;
    const char* error_ = nullptr;
    Output output_ = Output::Writing;
    std::string text_;
};

// Pushes the Lua value of one JSON value. On a failure the stack is left as
// it is; the caller resets it.
class Decoder {
public:
    Decoder(lua_State* L, const LuaJsonLimits& limits) : L_(L), limits_(limits) {}

    const char* error() const { return error_; }

    // Pushes exactly one value when it returns true; the object and array loops rely on that when
    // they store it in their table.
    bool convert(const Json& value, std::uint64_t depth) {
        if (depth > limits_.max_depth) return fail(kNestingLimit);
        switch (value.type()) {
            case Json::value_t::null: lua_pushnil(L_); return true;
            case Json::value_t::boolean: lua_pushboolean(L_, value.get<bool>() ? 1 : 0); return true;
            case Json::value_t::number_integer:
                // Lua numbers are doubles, so integers beyond 2^53 may be rounded:
                // 9007199254740993 arrives as 9007199254740992.
                lua_pushnumber(L_, static_cast<lua_Number>(value.get<std::int64_t>()));
                return true;
            case Json::value_t::number_unsigned:
                lua_pushnumber(L_, static_cast<lua_Number>(value.get<std::uint64_t>()));
                return true;
            case Json::value_t::number_float: {
                const double number = value.get<double>();
                if (!std::isfinite(number)) return fail(kDecodeNonFinite);
                lua_pushnumber(L_, number);
                return true;
            }
            case Json::value_t::string: {
                const auto& text = value.get_ref<const Json::string_t&>();
                if (text.size() > limits_.max_bytes) return fail(kStringTooLong);
                lua_pushlstring(L_, text.data(), text.size());
                return true;
            }
            case Json::value_t::object: return convert_object(value.get_ref<const Json::object_t&>(), depth);
            case Json::value_t::array: return convert_array(value.get_ref<const Json::array_t&>(), depth);
            default: return fail(kUnsupported);
        }
    }

private:
    bool fail(const char* message) {
        error_ = message;
        return false;
    }

    // Only sizes the first allocation; the table still grows as needed. The cap keeps the cast
    // within int and stops a huge count from reserving memory before the entry limit is checked.
    static int size_hint(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 65536)); }

    bool convert_object(const Json::object_t& members, std::uint64_t depth) {
        // A level holds its table and the pending key while the member is pushed on top, hence
        // three slots. An array has no pending key and needs two.
        luaL_checkstack(L_, 3, "JSON nesting");
        lua_createtable(L_, 0, size_hint(members.size()));
        for (const auto& [key, member] : members) {
            if (++entries_ > limits_.max_entries || key.size() > kMaxJsonObjectKeyBytes) return fail(kObjectEntryLimit);
            // Set with its length: a key holding a zero byte stays whole.
            lua_pushlstring(L_, key.data(), key.size());
            if (!convert(member, depth + 1)) return false;
            // A null member is dropped together with its key, so {"a":null} gives an empty table,
            // though the member has counted towards the entry limit.
            if (lua_isnil(L_, -1)) lua_pop(L_, 2);
            else lua_rawset(L_, -3);
        }
        return true;
    }

    bool convert_array(const Json::array_t& elements, std::uint64_t depth) {
        luaL_checkstack(L_, 2, "JSON nesting");
        lua_createtable(L_, size_hint(elements.size()), 0);
        int position = 0;
        for (const auto& element : elements) {
            // Advances for null elements too, so later ones keep their place: [1,null,3] fills 1
            // and 3 and leaves a hole at 2. Encoding that table again fails as sparse.
            ++position;
            if (++entries_ > limits_.max_entries) return fail(kEntryLimit);
            if (!convert(element, depth + 1)) return false;
            if (lua_isnil(L_, -1)) lua_pop(L_, 1);
            else lua_rawseti(L_, -2, position);
        }
        return true;
    }

    lua_State* L_;
    LuaJsonLimits limits_;
    std::uint64_t entries_ = 0;
    const char* error_ = nullptr;
};

// The conversion stops at the first value deeper than the limit without
// looking inside it, so the parser need not keep anything below that value;
// it still reads it, and a syntax error there is reported as before.
Json::parser_callback_t depth_filter(std::uint64_t max_depth) {
    return [max_depth](int depth, Json::parse_event_t event, Json&) {
        if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start &&
            event != Json::parse_event_t::value) {
            return true;
        }
        const auto level = static_cast<std::uint64_t>(depth);
        // Keeps one level more than the limit so that the conversion meets the value that is too
        // deep and fails. With a limit of 64, depth 65 is kept and 66 dropped; if 65 were dropped
        // too, its container would merely lack it and decode as a success. The zero test keeps
        // level - 1 from wrapping for the outermost value.
        return level == 0 || level - 1 <= max_depth;
    };
}

}  // namespace

int encode_lua_json(lua_State* L, int index, const LuaJsonLimits& limits) {
    index = absolute_index(L, index);
    luaL_checkstack(L, 2, "JSON result");
    return Encoder(L, limits).run(index);
}

int decode_lua_json(lua_State* L, std::string_view text, const LuaJsonLimits& limits) {
    luaL_checkstack(L, 2, "JSON result");
    // Tested before parsing, so an oversized text costs no parser work.
    if (text.empty() || text.size() > limits.max_bytes) return push_failure(L, kInputSize);
    const int base = lua_gettop(L);
    try {
        // The last two arguments make the parser throw on a syntax error and treat comments as
        // one.
        const Json document = Json::parse(text.begin(), text.end(), depth_filter(limits.max_depth), true, false);
        Decoder decoder(L, limits);
        if (!decoder.convert(document, 0)) {
            // Drops the partly built tables and keys that a failed conversion leaves, so the pair
            // stands right above the caller's values.
            lua_settop(L, base);
            return push_failure(L, decoder.error());
        }
    } catch (const std::exception& error) {
        lua_settop(L, base);
        // Besides syntax errors this reports numbers too large for a double, such as 1e999, for
        // which the parser throws.
        return push_failure(L, std::string(kInvalidPrefix) + error.what());
    }
    lua_pushnil(L);
    return 2;
}

int to_json_function(LuaCall& call) {
    // A missing argument reads as nil.
    return encode_lua_json(call.state(), 1, kScriptJsonLimits);
}

int from_json_function(LuaCall& call) { return decode_lua_json(call.state(), call.text(1), kScriptJsonLimits); }

void install_json_functions(lua_State* L) {
    bind_lua_function(L, "toJSON", to_json_function);
    bind_lua_function(L, "fromJSON", from_json_function);
}

}  // namespace QELMP::Server
