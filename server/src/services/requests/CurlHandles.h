#pragma once
// Owning handles for libcurl transfers and header lists, shared by the services that use libcurl.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace QELMP::Server {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlStringList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Appends one line; false when the list could not grow (the list is then left as it was).
inline bool append_curl_line(CurlStringList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    list.release();
    list.reset(grown);
    return true;
}

}  // namespace QELMP::Server
