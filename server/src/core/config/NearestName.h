#pragma once
// The known name nearest to a misspelt one, for messages that say "did you mean ...?".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QELMP::Server {

// The edit distance of two names without regard to ASCII case: insertions, deletions,
// substitutions and swaps of two neighbouring characters count one each.
std::size_t name_distance(std::string_view a, std::string_view b);

// The candidate nearest to `name`, when it is near enough to be the one meant: at most one edit
// for names of up to four characters, two up to eight, three beyond. The first of equally near
// candidates wins; an exact match (ignoring case) is not offered.
std::optional<std::string> nearest_name(std::string_view name, const std::vector<std::string>& candidates);

}  // namespace QELMP::Server
