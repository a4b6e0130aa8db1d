// What the load tools (qelmp_crowd_load, qelmp_http_attack) need of the processes they measure:
// a CPU list from the command line, pinning to it, and a process's CPU time from /proc.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace QELMP::Bench {

// "2", "4-7" or "1,3-5".
inline std::vector<int> parse_cpus(const std::string& text) {
    std::vector<int> cpus;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        const auto dash = part.find('-');
        if (dash == std::string::npos) {
            cpus.push_back(std::stoi(part));
        } else {
            for (int c = std::stoi(part.substr(0, dash)); c <= std::stoi(part.substr(dash + 1)); ++c) cpus.push_back(c);
        }
    }
    return cpus;
}

// Pins the calling thread (and what it starts afterwards) to the CPUs; none leaves it free.
inline void pin_to(const std::vector<int>& cpus) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// CPU time (user + system) in ms from a /proc stat file: a process's or one of its threads'.
inline double stat_cpu_ms(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Process CPU time (user + system) in ms.
inline double cpu_ms_of(pid_t pid) { return stat_cpu_ms("/proc/" + std::to_string(pid) + "/stat"); }

// CPU time of one thread of `pid` (ms).
inline double thread_cpu_ms(pid_t pid, const std::string& tid) {
    return stat_cpu_ms("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
}

}  // namespace QELMP::Bench
