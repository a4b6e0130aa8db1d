/*
 * Finds a likely intended name by edit distance, filling the distance table row by row so that
 * memory grows with one name only. nearest_name measures the candidates in turn and keeps the
 * closest one within a limit set by the length of the misspelt name.
 */
#include "core/config/NearestName.h"

#include <algorithm>
#include <numeric>

namespace QELMP::Server {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t allowed_edits(std::size_t length) {
    if (length <= 4) return 1;
    if (length <= 8) return 2;
    return 3;
}

}  // namespace

std::size_t name_distance(std::string_view a, std::string_view b) {
    // Three rows of the optimal string alignment table: two back for a swap.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    std::iota(previous.begin(), previous.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // Two neighbouring characters in exchanged order cost one edit, so "prot" and "port"
            // are one apart where substitutions alone would give two.
            if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1])) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // Rotates the rows: the finished row ends up in previous, which is why the result is read
        // from there.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::optional<std::string> nearest_name(std::string_view name, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    // One above the limit, so the strict comparison below accepts a distance equal to the limit.
    std::size_t bestDistance = allowed_edits(name.size()) + 1;
    for (const std::string& candidate : candidates) {
        const std::size_t distance = name_distance(name, candidate);
        if (distance == 0) return std::nullopt;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best;
}

}  // namespace QELMP::Server
