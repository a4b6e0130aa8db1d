#pragma once
// Who may do what: named rights held by principals through groups. A group allows and denies
// rights (exact names, `prefix.*` or `*`); a principal may be in several groups, and a deny in
// any of them beats every allow. The standard-input console holds every right, always.
//
// The groups live in one JSON file beside the ban list, replaced whole on every change (as the
// ban list is) and read at start; without the file the built-in defaults apply: the remote
// console's `default` key holds every right and every resource every `function.*` right.
// Main thread only: there is no lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QELMP::Server {

enum class PrincipalKind : std::uint8_t { console, rcon, player, resource, web };
inline constexpr std::size_t kPrincipalKinds = 5;

// "console", "rcon:<key name>", "player:<serial>", "resource:<name>" or "web:<account>"; the name is a view into
// the text it was parsed from.
struct Principal {
    PrincipalKind kind = PrincipalKind::console;
    std::string_view name;
};

// The file, beside the ban list.
inline constexpr std::string_view kPermissionsFileName = "permissions.json";
inline constexpr std::string_view kDefaultRconKeyName = "default";
inline constexpr std::size_t kMaxRightBytes = 128;
inline constexpr std::size_t kMaxGroupNameBytes = 64;
inline constexpr std::size_t kMaxPrincipalNameBytes = 64;
inline constexpr std::uintmax_t kPermissionsFileMaxBytes = 1024 * 1024;

const char* principal_kind_name(PrincipalKind kind);
// A principal a group may list: a known kind and a valid name, `*` standing for every principal
// of the kind; "console" is never one. Nothing when the text is none; `why` says what is wrong.
std::optional<Principal> parse_principal(std::string_view text, std::string* why = nullptr);
// A right a script or a command may ask for: 1 to 128 bytes of letters, digits, '_', '-', '.'
// and ':'.
bool is_right_name(std::string_view right);
// A right as a group names it: a right, `prefix.*` or `*`.
bool is_right_pattern(std::string_view pattern);
bool is_group_name(std::string_view name);
// The key name of a remote-console key: 1 to 32 bytes of a-z, 0-9, '_' and '-'.
bool is_key_name(std::string_view name);
// A web admin account's name: as a key name.
inline bool is_web_account_name(std::string_view name) { return is_key_name(name); }

struct PermissionGroup {
    std::string name;
    std::vector<std::string> allow;    // patterns, in the order added
    std::vector<std::string> deny;     // patterns, in the order added
    std::vector<std::string> members;  // principal texts, in the order added
};

class Permissions {
public:
    // Binds the groups to their file and starts with the defaults; nothing is read until load.
    explicit Permissions(std::string file_path);
    ~Permissions();
    Permissions(const Permissions&) = delete;
    Permissions& operator=(const Permissions&) = delete;

    const std::string& file_path() const;
    // Whether the groups came from the file (or were written to it) rather than the defaults.
    bool from_file() const;

    // Replaces the groups by the file's content, or by the defaults when there is no file. On
    // failure nothing changes and `error` names the line and the field at fault.
    bool load(std::string& error);

    // Whether the principal holds the right: console always; anyone else when a group of theirs
    // allows it and none denies it. Allocates nothing.
    bool holds(Principal principal, std::string_view right) const;
    // The same for a principal text; false for a text that names none.
    bool holds(std::string_view principal, std::string_view right) const;

    const std::vector<PermissionGroup>& groups() const;
    // The names of the groups that list the principal, by name or through its kind's `*`.
    std::vector<std::string> groups_of(Principal principal) const;

    // Each change is written to the file before it returns; on a failed write the change is
    // undone and `error` says why. The texts are checked as the file's are.
    bool create_group(std::string_view group, std::string& error);
    bool delete_group(std::string_view group, std::string& error);
    bool allow(std::string_view group, std::string_view pattern, std::string& error);
    bool deny(std::string_view group, std::string_view pattern, std::string& error);
    // Drops the pattern from the group's allow and deny lists.
    bool clear(std::string_view group, std::string_view pattern, std::string& error);
    bool grant(std::string_view principal, std::string_view group, std::string& error);
    bool revoke(std::string_view principal, std::string_view group, std::string& error);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The groups that apply while no permissions file exists.
std::vector<PermissionGroup> default_permission_groups();

}  // namespace QELMP::Server
