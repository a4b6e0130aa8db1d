/*
 * Holds the process-wide figures, the list of script resource records and the label texts for
 * counter slots. Both holders are function statics, built on first use. The registry and a
 * resource's runtime share each record, and for_each_script_resource drops those that only the
 * registry still holds.
 */
#include "core/foundation/Metrics.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace QELMP::Server::Metrics {

namespace {

struct ScriptRegistry {
    std::mutex mutex;
    std::vector<std::shared_ptr<ScriptResourceFigures>> records;
};

ScriptRegistry& script_registry() {
    static ScriptRegistry registry;
    return registry;
}

}  // namespace

// Keeps a view, not a copy, so the bounds must outlive the histogram. Bounds past kMaxBounds are
// cut off, which leaves the last bucket free for +Inf.
Histogram::Histogram(std::span<const std::uint64_t> bounds)
    : bounds_(bounds.first(std::min(bounds.size(), kMaxBounds))) {}

const char* reject_reason_label(std::size_t reason) {
    static constexpr const char* kLabels[kRejectReasons] = {
        "other",  "client_incompatible", "handshake_failed", "banned",
        "kicked", "server_full",         "wrong_password",   "shutting_down"};
    return reason < kRejectReasons ? kLabels[reason] : "other";
}

const char* disconnect_reason_label(std::size_t reason) {
    if (reason == 0) return "client_left";
    if (reason == kDisconnectTimeout) return "timeout";
    if (reason == kDisconnectOther) return "other";
    // Here 1 to 7 are left, plus values past the table, which come back as "other".
    return reject_reason_label(reason);
}

const char* database_driver_label(std::size_t driver) { return driver == 1 ? "sqlite" : "mysql"; }

const char* http_server_label(HttpServerName name) {
    switch (name) {
        case HttpServerName::resources: return "resources";
        case HttpServerName::rcon: return "rcon";
        case HttpServerName::metrics: return "metrics";
        case HttpServerName::webadmin: return "webadmin";
        case HttpServerName::count: break;
    }
    return "other";
}

void HttpServerFigures::record_status(int status) {
    const auto* end = std::end(kHttpStatusCodes);
    const auto* found = std::find(std::begin(kHttpStatusCodes), end, status);
    // An unlisted status leaves `found` at the end, which is the extra last slot: 404 counts in
    // slot 7, 418 in slot 17.
    bump(requests[static_cast<std::size_t>(found - std::begin(kHttpStatusCodes))]);
}

std::shared_ptr<ScriptResourceFigures> register_script_resource(const std::string& resource) {
    auto record = std::make_shared<ScriptResourceFigures>(resource);
    ScriptRegistry& registry = script_registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.records.push_back(record);
    return record;
}

void for_each_script_resource(const std::function<void(const ScriptResourceFigures&)>& visit) {
    ScriptRegistry& registry = script_registry();
    // Held through the visits, so `visit` must not register a resource or start another walk: the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::erase_if(registry.records, [](const auto& record) { return record.use_count() == 1; });
    // A resource restarted while its old runtime is still held shows its newest record only.
    std::vector<const std::string*> seen;
    // Records are appended as they register, so walking backwards meets the newest of a name
    // first.
    for (auto it = registry.records.rbegin(); it != registry.records.rend(); ++it) {
        const std::string& name = (*it)->resource;
        if (std::any_of(seen.begin(), seen.end(), [&](const std::string* s) { return *s == name; })) continue;
        seen.push_back(&name);
        visit(**it);
    }
}

ServerFigures& figures() {
    static ServerFigures record;
    return record;
}

}  // namespace QELMP::Server::Metrics
