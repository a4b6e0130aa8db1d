#pragma once
// The reads of the bans, permissions and schedule pages. Each is a JSON view of a service,
// run on the main thread after the panel has checked the account's right for it; every change
// those pages make goes through the command executor as the other pages' do.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "admission/webadmin/WebAdmin.h"

namespace QELMP::Server {

// The most bans one read lists; the page says how many matched in all.
inline constexpr std::size_t kWebAdminBanRows = 500;

// A read given the request's search text ("q", empty when none).
using WebAdminRead = std::function<nlohmann::json(const std::string& search)>;
// Registers one read at `path`, needing `right`.
using AddWebAdminRead = std::function<void(const char* path, const char* right, WebAdminRead read)>;

void add_web_admin_page_reads(const WebAdminViews& views, const AddWebAdminRead& add);

}  // namespace QELMP::Server
