#include "protocol/clientevents/ClientJson.h"

#include <exception>

#include <nlohmann/json.hpp>

namespace QELMP::Net {

bool parse_client_json(std::string_view text, std::size_t max_bytes, nlohmann::json& out) {
    out = nullptr;
    if (text.size() > max_bytes) return false;
    bool too_deep = false;
    // The callback's depth counts from 0 at the outermost value; a container that starts deeper
    // than the limit is discarded and marks the text as refused.
    const auto limit_depth = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (opens && static_cast<std::size_t>(depth) >= kClientJsonMaxDepth) {
            too_deep = true;
            return false;
        }
        return true;
    };
    try {
        nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), limit_depth, false);
        if (parsed.is_discarded() || too_deep) return false;
        out = std::move(parsed);
        return true;
    } catch (const std::exception&) {
        // Only running out of memory can get here.
        out = nullptr;
        return false;
    }
}

}  // namespace QELMP::Net
