#pragma once
// The panel's pages (plain HTML, CSS and JavaScript modules from server/webadmin), built into the
// binary so that the server needs no files of its own at run time and the operator no build step.
#include <span>
#include <string_view>

namespace QELMP::Server {

struct WebAdminAsset {
    std::string_view path;  // relative to the panel's root, e.g. "app.js"
    std::string_view contentType;
    std::string_view content;
};

std::span<const WebAdminAsset> web_admin_assets();

}  // namespace QELMP::Server
