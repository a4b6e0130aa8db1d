/*
 * Builds the JSON that the panel's ban, permission and schedule pages show and registers one read
 * for each through the caller's `add`. The lambdas capture the members of `views` by copy, so
 * `views` itself may be gone by the time a read runs. The ban and permission reads are left out
 * when their service is null, while the schedule read is always registered and looks for its
 * service on each request.
 */
#include "admission/webadmin/WebAdminPages.h"

#include <algorithm>
#include <cctype>

#include "admission/bans/BanList.h"
#include "admission/permissions/Permissions.h"
#include "admission/schedule/ShutdownSchedule.h"
#include "core/foundation/Clock.h"
#include "core/foundation/SteadyClock.h"

namespace QELMP::Server {

namespace {

using PageJson = nlohmann::json;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which the
// bytes of UTF-8 text are where char is signed.
std::string folded_text(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A ban matches a search when its serial, player name, reason or issuer holds the text, in any
// ASCII letter case.
bool ban_matches(const BanEntry& entry, const std::string& foldedSearch) {
    if (foldedSearch.empty()) return true;
    for (const std::string* field : {&entry.serial, &entry.playerName, &entry.reason, &entry.issuer}) {
        if (folded_text(*field).find(foldedSearch) != std::string::npos) return true;
    }
    return false;
}

// The search is folded once here; ban_matches folds each entry's fields and relies on its second
// argument being folded already.
PageJson ban_rows(const BanList& bans, const std::string& search) {
    const std::string folded = folded_text(search);
    PageJson rows = PageJson::array();
    std::size_t matched = 0;
    for (const BanEntry& entry : bans.list_active(unix_time_ms())) {
        if (!ban_matches(entry, folded)) continue;
        // Counting goes on past the cap so that the page can tell how many there are: 700 matches
        // give 500 rows and a `matched` of 700.
        if (++matched > kWebAdminBanRows) continue;
        rows.push_back(PageJson{{"created", entry.createdUnixMs},
                                {"expires", entry.expiresUnixMs},
                                {"issuer", entry.issuer},
                                {"name", entry.playerName},
                                {"reason", entry.reason},
                                {"serial", entry.serial}});
    }
    return PageJson{{"bans", rows}, {"matched", matched}};
}

PageJson group_rows(const Permissions& permissions) {
    PageJson rows = PageJson::array();
    for (const PermissionGroup& group : permissions.groups()) {
        rows.push_back(
            PageJson{{"allow", group.allow}, {"deny", group.deny}, {"members", group.members}, {"name", group.name}});
    }
    return PageJson{{"fromFile", permissions.from_file()}, {"groups", rows}};
}

PageJson schedule_state(const ShutdownSchedule* schedule) {
    // The answer without a schedule has the same two keys as the normal one, so a reader of it
    // needs no special case.
    if (schedule == nullptr)
        return PageJson{{"log", PageJson::array()}, {"state", "Scheduled shutdowns are not available."}};
    return PageJson{{"log", schedule->recent_lines()}, {"state", schedule->describe(steady_now_ms())}};
}

}  // namespace

void add_web_admin_page_reads(const WebAdminViews& views, const AddWebAdminRead& add) {
    if (views.bans != nullptr) {
        add("/api/bans", "command.banlist",
            [bans = views.bans](const std::string& search) { return ban_rows(*bans, search); });
    }
    if (views.permissions != nullptr) {
        add("/api/permissions", "command.perm",
            [permissions = views.permissions](const std::string&) { return group_rows(*permissions); });
    }
    // `schedule` is a callable that may itself be empty, so it is tested before the call; both an
    // empty one and a null result end in the "not available" answer.
    add("/api/schedule", "command.schedule",
        [schedule = views.schedule](const std::string&) { return schedule_state(schedule ? schedule() : nullptr); });
}

}  // namespace QELMP::Server
