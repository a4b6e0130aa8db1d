#pragma once
// Asking a server that is still starting: repeats a GET until it is answered, for about 3 s.
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace QELMP::TestSupport {

inline httplib::Result get_when_listening(httplib::Client& client, const std::string& path) {
    auto result = client.Get(path);
    for (int i = 0; i < 300 && !result; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        result = client.Get(path);
    }
    return result;
}

}  // namespace QELMP::TestSupport
