/*
 * Decides whether a principal holds a right, from groups that carry allow patterns, deny patterns
 * and members. The groups exist in two forms: the plain list, which is edited and stored as JSON,
 * and an Index compiled from it, which the check reads. Loading parses the file and builds both
 * forms; every edit goes through Impl::change, which applies it, writes the file and only then
 * rebuilds the index. The two forms must always be replaced together, since the index refers to
 * groups by their position in the list.
 */
#include "admission/permissions/Permissions.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/foundation/AtomicFile.h"

namespace QELMP::Server {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The document is four levels deep (root, "groups", a group, its lists); anything deeper is
// refused while it is read, before it is built.
constexpr int kMaxDocumentDepth = 4;
constexpr std::size_t kMaxKeyNameBytes = 32;
constexpr std::size_t kSerialDigits = 32;

// Indexed by the numeric value of PrincipalKind, so the order must follow the enumerators.
constexpr std::array<std::string_view, kPrincipalKinds> kKindNames = {"console", "rcon", "player", "resource", "web"};

// With the transparent std::equal_to<>, this lets the sets and maps be searched by a string_view
// without building a std::string for each check.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// '*' is not accepted, so a wildcard can stand only where is_right_pattern handles it, at the end
// of a pattern or alone.
bool is_right_byte(char c) {
    return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '.' || c == ':';
}

// True for empty text, so callers test for emptiness or an exact length themselves.
bool all_of_text(std::string_view text, bool (*accept)(char)) { return std::all_of(text.begin(), text.end(), accept); }

// A member as it is stored: serials in lowercase, as the handshake derives them.
std::string member_text(std::string_view principal) {
    std::string member(principal);
    if (member.starts_with("player:")) {
        for (char& c : member) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return member;
}

// Narrower than a right: ':' is refused here.
bool is_resource_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxPrincipalNameBytes && all_of_text(name, [](char c) {
        return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '.';
    });
}

// One group's allow or deny list, ready for the check.
struct CompiledRules {
    bool all = false;
    TextSet exact;
    std::vector<std::string> prefixes;  // "command." for "command.*"

    void add(const std::string& pattern) {
        // The three forms are kept apart so that a check tries the cheapest first. For "command.*"
        // only the star is cut off; the dot stays, so that "commander" does not match.
        if (pattern == "*") all = true;
        else if (pattern.size() > 2 && pattern.ends_with(".*"))
            prefixes.push_back(pattern.substr(0, pattern.size() - 1));
        else exact.insert(pattern);
    }
    bool matches(std::string_view right) const {
        if (all) return true;
        for (const std::string& prefix : prefixes) {
            // The right must be longer than the prefix: "command." covers "command.kick", but
            // neither "command" nor "command." itself.
            if (right.size() > prefix.size() && right.starts_with(prefix)) return true;
        }
        // The emptiness test saves hashing the right when the list holds no exact names.
        return !exact.empty() && exact.find(right) != exact.end();
    }
};

struct CompiledGroup {
    CompiledRules allow;
    CompiledRules deny;
};

// What the check reads, rebuilt from the groups after every change.
struct Index {
    // In the same order as the list it was built from; the numbers in the two fields below are
    // positions in it.
    std::vector<CompiledGroup> groups;
    // One map for each principal kind, from a name to the groups that list it, so a player and a
    // resource of the same name stay apart.
    std::array<TextMap<std::vector<std::uint16_t>>, kPrincipalKinds> members;
    std::array<std::vector<std::uint16_t>, kPrincipalKinds> everyone;  // groups that list "kind:*"
};

Index build_index(const std::vector<PermissionGroup>& groups) {
    Index index;
    index.groups.resize(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (const std::string& pattern : groups[g].allow) index.groups[g].allow.add(pattern);
        for (const std::string& pattern : groups[g].deny) index.groups[g].deny.add(pattern);
        for (const std::string& member : groups[g].members) {
            const std::optional<Principal> principal = parse_principal(member);
            if (!principal) continue;
            const auto kind = static_cast<std::size_t>(principal->kind);
            // "kind:*" goes into a list of its own, so a check needs one look at that list and one
            // lookup by name, not a walk through all members.
            auto& list = principal->name == "*" ? index.everyone[kind]
                                                : index.members[kind][std::string(principal->name)];
            // The cast loses nothing: the file reader and create_group both hold the count to
            // 65535 groups, so the highest position is 65534.
            list.push_back(static_cast<std::uint16_t>(g));
        }
    }
    return index;
}

// --- The file ---

struct FileFault {
    std::string field;    // "groups.mods.members[1]"
    std::string message;  // what is wrong
    std::string locator;  // the JSON text searched for to find the line; empty: no line
};

[[noreturn]] void fault(std::string field, std::string message, std::string locator) {
    throw FileFault{std::move(field), std::move(message), std::move(locator)};
}

// The line of the first place the text shows the value (the reader keeps no positions).
std::optional<std::size_t> line_of(const std::string& text, const std::string& locator) {
    if (locator.empty()) return std::nullopt;
    const std::size_t at = text.find(locator);
    if (at == std::string::npos) return std::nullopt;
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

std::vector<std::string> read_list(const Json& group, const std::string& groupField, const char* member,
                                   bool (*valid)(std::string_view), const char* what) {
    std::vector<std::string> list;
    const auto found = group.find(member);
    // A missing list is the same as an empty one.
    if (found == group.end()) return list;
    const std::string field = groupField + "." + member;
    // Dumping the name adds the JSON quotes, so the locator looks like the key in the file and not
    // like a part of some longer word.
    if (!found->is_array()) fault(field, "must be an array of texts", Json(member).dump());
    for (std::size_t i = 0; i < found->size(); ++i) {
        const Json& item = (*found)[i];
        const std::string itemField = field + "[" + std::to_string(i) + "]";
        if (!item.is_string()) fault(itemField, "must be a text", Json(member).dump());
        const std::string& text = item.get_ref<const std::string&>();
        if (!valid(text)) fault(itemField, std::string("is not ") + what + ": " + item.dump(), item.dump());
        // A repeated entry is dropped without a fault; the first one keeps its place.
        if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    }
    return list;
}

// Turns the parsed document into groups and throws a FileFault at the first thing wrong, so no
// partly read list reaches the caller.
std::vector<PermissionGroup> groups_from_document(const Json& document) {
    if (!document.is_object()) fault("(document)", "must be a JSON object", "");
    const auto groups = document.find("groups");
    if (groups == document.end()) fault("groups", "is missing", "");
    if (!groups->is_object()) fault("groups", "must be an object of groups", "\"groups\"");
    std::vector<PermissionGroup> result;
    for (const auto& [name, body] : groups->items()) {
        const std::string field = "groups." + name;
        const std::string locator = Json(name).dump();
        if (!is_group_name(name)) fault(field, "is not a group name (1 to 64 of a-z, 0-9, '_', '-')", locator);
        if (!body.is_object()) fault(field, "must be an object", locator);
        for (const auto& [member, value] : body.items()) {
            // Unknown members are refused, because a misspelled "deny" would otherwise be skipped
            // and leave its rights granted.
            if (member != "allow" && member != "deny" && member != "members") {
                fault(field + "." + member, "is not a member of a group (allow, deny, members)", Json(member).dump());
            }
        }
        PermissionGroup group{name, {}, {}, {}};
        group.allow = read_list(body, field, "allow", is_right_pattern, "a right, \"prefix.*\" or \"*\"");
        group.deny = read_list(body, field, "deny", is_right_pattern, "a right, \"prefix.*\" or \"*\"");
        const auto members = body.find("members");
        // Members do not go through read_list: parse_principal gives its own reason for a refusal,
        // and the text is changed before it is stored.
        if (members != body.end()) {
            const std::string listField = field + ".members";
            if (!members->is_array()) fault(listField, "must be an array of texts", "\"members\"");
            for (std::size_t i = 0; i < members->size(); ++i) {
                const Json& item = (*members)[i];
                const std::string itemField = listField + "[" + std::to_string(i) + "]";
                if (!item.is_string()) fault(itemField, "must be a text", "\"members\"");
                std::string why;
                const std::string& text = item.get_ref<const std::string&>();
                if (!parse_principal(text, &why)) fault(itemField, why + ": " + item.dump(), item.dump());
                std::string stored = member_text(text);
                // Compared after lowercasing, so one serial written in two letter cases becomes
                // one member.
                if (std::find(group.members.begin(), group.members.end(), stored) == group.members.end())
                    group.members.push_back(std::move(stored));
            }
        }
        result.push_back(std::move(group));
    }
    // Group positions are kept in 16 bits in the index, and a larger count would make them wrap
    // around to other groups.
    if (result.size() > 0xFFFF) fault("groups", "holds more than 65535 groups", "\"groups\"");
    return result;
}

std::string document_text(const std::vector<PermissionGroup>& groups) {
    Json object = Json::object();
    for (const PermissionGroup& group : groups) {
        // Empty lists are written as well, so each group in the file shows all three members.
        object[group.name] = {{"allow", group.allow}, {"deny", group.deny}, {"members", group.members}};
    }
    // The plain json object sorts its members, so the file reads the same after every write.
    const Json document = {{"groups", std::move(object)}, {"version", 1}};
    return document.dump(2) + "\n";
}

std::optional<std::string> read_file_text(const std::string& path, std::string& error) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        error = "cannot read " + path + ": " + ec.message();
        return std::nullopt;
    }
    // Refuses a large file by its reported size before the buffer is allocated.
    if (size > kPermissionsFileMaxBytes) {
        error = path + ": larger than 1 MiB";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    // One byte more than the limit is asked for. A file of exactly the limit still reaches its
    // end, while one that grew after the size check fills the buffer and is refused.
    std::string text(static_cast<std::size_t>(kPermissionsFileMaxBytes) + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad() || !in.eof()) {
        error = in.bad() ? "cannot read " + path : path + ": larger than 1 MiB";
        return std::nullopt;
    }
    // Cuts off the unused zero bytes, which the JSON reader would otherwise meet after the
    // document.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// A type of its own, so that the catch in parse_document cannot mistake a syntax error for it.
struct DepthExceeded {};

// The groups of the file's text; throws FileFault, or a parse error with the reader's own line.
std::vector<PermissionGroup> parse_document(const std::string& text) {
    const Json::parser_callback_t limit = [](int depth, Json::parse_event_t, Json&) {
        // Throws because returning false would only discard the value and let the reader go on
        // through the rest.
        if (depth > kMaxDocumentDepth) throw DepthExceeded{};
        return true;
    };
    Json document;
    try {
        document = Json::parse(text, limit, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const DepthExceeded&) {
        fault("(document)", "nested deeper than " + std::to_string(kMaxDocumentDepth) + " levels", "");
    }
    return groups_from_document(document);
}

}  // namespace

// The names are string literals, so data() ends in a zero byte and can serve as a C string.
const char* principal_kind_name(PrincipalKind kind) { return kKindNames[static_cast<std::size_t>(kind)].data(); }

// Splits the text at its first colon and checks the name by the rules of its kind. On refusal the
// reason goes to `why`, which may be null.
std::optional<Principal> parse_principal(std::string_view text, std::string* why) {
    const auto refuse = [why](const char* reason) -> std::optional<Principal> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    if (text == "console") return refuse("console holds every right and is never listed");
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return refuse("not a principal (kind:name)");
    const std::string_view kind = text.substr(0, colon);
    const std::string_view name = text.substr(colon + 1);
    Principal principal;
    if (kind == "rcon") principal.kind = PrincipalKind::rcon;
    else if (kind == "player") principal.kind = PrincipalKind::player;
    else if (kind == "resource") principal.kind = PrincipalKind::resource;
    else if (kind == "web") principal.kind = PrincipalKind::web;
    else return refuse("unknown principal kind (rcon, player, resource, web)");
    principal.name = name;
    // Taken before the name rules, since '*' would fail them; it stands for every principal of the
    // kind.
    if (name == "*") return principal;
    switch (principal.kind) {
        case PrincipalKind::rcon:
            if (!is_key_name(name)) return refuse("not a key name (1 to 32 of a-z, 0-9, '_', '-')");
            break;
        case PrincipalKind::player:
            // Both letter cases pass here; member_text brings the serial to lowercase before it is
            // stored.
            if (name.size() != kSerialDigits || !all_of_text(name, is_hex_digit))
                return refuse("not a client serial (32 hexadecimal digits)");
            break;
        case PrincipalKind::resource:
            if (!is_resource_name(name)) return refuse("not a resource name");
            break;
        case PrincipalKind::web:
            if (!is_web_account_name(name)) return refuse("not an account name (1 to 32 of a-z, 0-9, '_', '-')");
            break;
        // Not reached, because the chain above never sets this kind; it is listed to complete the
        // switch.
        case PrincipalKind::console: break;
    }
    return principal;
}

bool is_right_name(std::string_view right) {
    return !right.empty() && right.size() <= kMaxRightBytes && all_of_text(right, is_right_byte);
}

bool is_right_pattern(std::string_view pattern) {
    if (pattern == "*") return true;
    // Only the part before ".*" must be a right name, so "command.*" is checked as "command". A
    // bare ".*" is too short for this branch and fails below on its star.
    if (pattern.size() > 2 && pattern.ends_with(".*")) return is_right_name(pattern.substr(0, pattern.size() - 2));
    return is_right_name(pattern);
}

bool is_group_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxGroupNameBytes &&
           all_of_text(name, [](char c) { return is_lower_or_digit(c) || c == '_' || c == '-'; });
}

bool is_key_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxKeyNameBytes &&
           all_of_text(name, [](char c) { return is_lower_or_digit(c) || c == '_' || c == '-'; });
}

// In force while no file exists: the default rcon key may do everything, and every resource holds
// the rights below "function.".
std::vector<PermissionGroup> default_permission_groups() {
    return {
        PermissionGroup{"admin", {"*"}, {}, {"rcon:" + std::string(kDefaultRconKeyName)}},
        PermissionGroup{"resources", {"function.*"}, {}, {"resource:*"}},
    };
}

struct Permissions::Impl {
    std::string path;
    bool fromFile = false;
    std::vector<PermissionGroup> groups = default_permission_groups();
    // Must stay declared after `groups`, because members are initialized in order of declaration
    // and this one reads that list.
    Index index = build_index(groups);

    // The pointer goes into the vector, so it is good only until a group is added or removed. Null
    // when there is no such group.
    PermissionGroup* find(std::string_view name) {
        const auto found =
            std::find_if(groups.begin(), groups.end(), [&](const PermissionGroup& g) { return g.name == name; });
        return found == groups.end() ? nullptr : &*found;
    }

    bool save(std::string& error) {
        AtomicWriteError failure;
        const std::string text = document_text(groups);
        std::error_code ec;
        const fs::path folder = fs::path(path).parent_path();
        // An error here is not reported on its own; without the folder the write below fails and
        // gives the message.
        if (!folder.empty()) fs::create_directories(folder, ec);
        if (replace_file_contents(path, text, 0600, failure)) return true;
        error = "cannot write " + path + ": " + failure.code.message();
        return false;
    }

    // Applies a change, writes it and rebuilds the index; puts the groups back when the write fails.
    template <class Change>
    bool change(std::string& error, Change&& apply) {
        // `apply` edits the list in place, so the copy is taken first. A change that returns false
        // must not have touched the groups, as only a failed write puts the copy back.
        std::vector<PermissionGroup> previous = groups;
        if (!apply()) return false;
        if (!save(error)) {
            groups = std::move(previous);
            return false;
        }
        fromFile = true;
        // Comes after the write, so a failed one leaves the check answering from the old index,
        // which still fits the restored groups.
        index = build_index(groups);
        return true;
    }
};

// Does not read the file; the default groups apply until load() is called.
Permissions::Permissions(std::string file_path) : impl_(std::make_unique<Impl>()) {
    impl_->path = std::move(file_path);
}

// Defined here because the unique_ptr needs the complete Impl to destroy it.
Permissions::~Permissions() = default;

const std::string& Permissions::file_path() const { return impl_->path; }
bool Permissions::from_file() const { return impl_->fromFile; }
const std::vector<PermissionGroup>& Permissions::groups() const { return impl_->groups; }

bool Permissions::load(std::string& error) {
    Impl& s = *impl_;
    std::error_code ec;
    // A missing file is no error: the defaults come back, even when groups from a file were in
    // force before.
    if (!fs::exists(s.path, ec)) {
        s.groups = default_permission_groups();
        s.index = build_index(s.groups);
        s.fromFile = false;
        return true;
    }
    const std::optional<std::string> text = read_file_text(s.path, error);
    if (!text) return false;
    try {
        // Parsed into a local list, so a faulty file leaves the groups and index in force as they
        // were.
        std::vector<PermissionGroup> groups = parse_document(*text);
        s.index = build_index(groups);
        s.groups = std::move(groups);
        s.fromFile = true;
        return true;
    } catch (const FileFault& bad) {
        const std::optional<std::size_t> line = line_of(*text, bad.locator);
        error = s.path + ": " + (line ? "line " + std::to_string(*line) + ", " : std::string()) + "field " + bad.field +
                " " + bad.message;
    } catch (const Json::parse_error& bad) {
        // The reader's message names the line and column.
        error = s.path + ": not valid JSON: " + bad.what();
    } catch (const std::exception& bad) {
        // Has to stay behind the parse_error handler, since that type also derives from
        // std::exception.
        error = s.path + ": " + bad.what();
    }
    return false;
}

// A right is held when at least one of the principal's groups allows it and none denies it; with
// no matching pattern the answer is no. For a group with allow "command.*" and deny "command.ban",
// "command.kick" is held and "command.ban" is not.
bool Permissions::holds(Principal principal, std::string_view right) const {
    if (principal.kind == PrincipalKind::console) return true;
    const Index& index = impl_->index;
    const auto kind = static_cast<std::size_t>(principal.kind);
    bool allowed = false;
    const auto visit = [&](const std::vector<std::uint16_t>& list) {
        for (const std::uint16_t g : list) {
            const CompiledGroup& group = index.groups[g];
            // A deny ends the whole check, whatever other groups allow, so the order of the groups
            // has no effect on the answer.
            if (group.deny.matches(right)) return false;
            // No early return on an allow, because a later group may still deny.
            allowed = allowed || group.allow.matches(right);
        }
        return true;
    };
    if (!visit(index.everyone[kind])) return false;
    const auto& members = index.members[kind];
    // An exact lookup, so a player's serial has to come in lowercase, the form in which members
    // are stored.
    const auto found = members.find(principal.name);
    if (found != members.end() && !visit(found->second)) return false;
    return allowed;
}

bool Permissions::holds(std::string_view principal, std::string_view right) const {
    // Tested before parsing, because parse_principal refuses "console".
    if (principal == "console") return true;
    const std::optional<Principal> parsed = parse_principal(principal);
    // "kind:*" is valid in a member list but names no single principal, so it holds nothing here.
    return parsed && parsed->name != "*" && holds(*parsed, right);
}

// Walks the plain list and not the index, which keeps no group names. The result follows the order
// of the list and is empty for the console.
std::vector<std::string> Permissions::groups_of(Principal principal) const {
    std::vector<std::string> names;
    const std::string exact = std::string(principal_kind_name(principal.kind)) + ":" + std::string(principal.name);
    const std::string every = std::string(principal_kind_name(principal.kind)) + ":*";
    for (const PermissionGroup& group : impl_->groups) {
        for (const std::string& member : group.members) {
            if (member == exact || member == every) {
                names.push_back(group.name);
                // A group that lists both the name and "kind:*" is still reported once.
                break;
            }
        }
    }
    return names;
}

bool Permissions::create_group(std::string_view group, std::string& error) {
    if (!is_group_name(group)) {
        error = "not a group name (1 to 64 of a-z, 0-9, '_', '-')";
        return false;
    }
    return impl_->change(error, [&] {
        if (impl_->find(group) != nullptr) {
            error = "group " + std::string(group) + " exists";
            return false;
        }
        // The same limit as for the file, tested before adding so that the new position fits into
        // 16 bits.
        if (impl_->groups.size() >= 0xFFFF) {
            error = "too many groups";
            return false;
        }
        impl_->groups.push_back(PermissionGroup{std::string(group), {}, {}, {}});
        return true;
    });
}

// The group's patterns and members go with it. Removing a default group lasts, because the change
// writes a file and load() then no longer uses the defaults.
bool Permissions::delete_group(std::string_view group, std::string& error) {
    return impl_->change(error, [&] {
        const auto removed = std::erase_if(impl_->groups, [&](const PermissionGroup& g) { return g.name == group; });
        if (removed == 0) error = "no group " + std::string(group);
        return removed != 0;
    });
}

namespace {

// Shared by allow and deny; `list` is a pointer to member that selects which of the two is edited.
// Both refusals come before any edit, as Impl::change requires.
bool add_pattern(PermissionGroup* group, std::vector<std::string> PermissionGroup::*list, std::string_view name,
                 std::string_view pattern, std::string& error) {
    if (group == nullptr) {
        error = "no group " + std::string(name);
        return false;
    }
    if (!is_right_pattern(pattern)) {
        error = "not a right, \"prefix.*\" or \"*\": " + std::string(pattern);
        return false;
    }
    std::vector<std::string>& patterns = group->*list;
    // A pattern already present counts as success, and the file is written again.
    if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) patterns.emplace_back(pattern);
    return true;
}

}  // namespace

bool Permissions::allow(std::string_view group, std::string_view pattern, std::string& error) {
    return impl_->change(error, [&] {
        return add_pattern(impl_->find(group), &PermissionGroup::allow, group, pattern, error);
    });
}

bool Permissions::deny(std::string_view group, std::string_view pattern, std::string& error) {
    return impl_->change(error, [&] {
        return add_pattern(impl_->find(group), &PermissionGroup::deny, group, pattern, error);
    });
}

bool Permissions::clear(std::string_view group, std::string_view pattern, std::string& error) {
    return impl_->change(error, [&] {
        PermissionGroup* found = impl_->find(group);
        if (found == nullptr) {
            error = "no group " + std::string(group);
            return false;
        }
        // Removes the pattern from both lists, by its exact text: clearing "command.ban" leaves
        // "command.*" in place.
        const auto removed = std::erase(found->allow, pattern) + std::erase(found->deny, pattern);
        if (removed == 0) error = "group " + std::string(group) + " does not name " + std::string(pattern);
        return removed != 0;
    });
}

bool Permissions::grant(std::string_view principal, std::string_view group, std::string& error) {
    std::string why;
    if (!parse_principal(principal, &why)) {
        error = why + ": " + std::string(principal);
        return false;
    }
    // Stored in the normal form, so the duplicate test below and the later lookup compare like
    // with like.
    const std::string member = member_text(principal);
    return impl_->change(error, [&] {
        PermissionGroup* found = impl_->find(group);
        if (found == nullptr) {
            error = "no group " + std::string(group);
            return false;
        }
        // Unlike a repeated pattern, a repeated member is reported as an error, and nothing is
        // written.
        if (std::find(found->members.begin(), found->members.end(), member) != found->members.end()) {
            error = member + " is already in " + std::string(group);
            return false;
        }
        found->members.push_back(member);
        return true;
    });
}

bool Permissions::revoke(std::string_view principal, std::string_view group, std::string& error) {
    // Lowercased as in grant, so a serial can be revoked in either letter case. The text is not
    // parsed; one that is no principal just matches no member.
    const std::string member = member_text(principal);
    return impl_->change(error, [&] {
        PermissionGroup* found = impl_->find(group);
        if (found == nullptr) {
            error = "no group " + std::string(group);
            return false;
        }
        if (std::erase(found->members, member) == 0) {
            error = member + " is not in " + std::string(group);
            return false;
        }
        return true;
    });
}

}  // namespace QELMP::Server
