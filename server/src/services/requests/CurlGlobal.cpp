/*
 * Keeps libcurl's global setup alive while at least one caller holds a reference.
 */
#include "services/requests/CurlGlobal.h"

#include <curl/curl.h>

#include <cstdint>
#include <mutex>

namespace QELMP::Server {

namespace {

std::mutex& curl_global_mutex() {
    // Built on first use, so callers need not care about static initialisation order.
    static std::mutex mutex;
    return mutex;
}

std::uint64_t curl_global_references = 0;

}  // namespace

bool acquire_curl_global_reference() {
    std::lock_guard lock(curl_global_mutex());
    // The count stays 0 on failure, so the next caller tries again.
    if (curl_global_references == 0 && curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return false;
    ++curl_global_references;
    return true;
}

void release_curl_global_reference() {
    std::lock_guard lock(curl_global_mutex());
    if (curl_global_references == 0) return;
    if (--curl_global_references == 0) curl_global_cleanup();
}

}  // namespace QELMP::Server
