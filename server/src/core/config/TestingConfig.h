#pragma once
// The "[testing]" section, present only in builds configured with QELMP_TEST_SETTINGS (the test
// build). A release build neither reads these keys nor holds the record, so no configuration file
// can open the script requests to loopback peers there.
#ifdef QELMP_TEST_SETTINGS
#include <cstdint>
#include <string>
#include <vector>

namespace QELMP::Server {

struct TestingConfig {
    // testing.allowLoopbackRequests: the scripts' remote requests may reach 127.0.0.0/8 and ::1
    // (nothing else that is not public). Start-up warns while it is on.
    bool allowLoopbackRequests = false;
    // testing.requestCaFile: the CA file that HTTPS peers of those requests are checked against
    // instead of the system store; empty keeps the system store.
    std::string requestCaFile;
    // testing.startingItems: item codes every admitted player holds once each, so that tests
    // can wear and drop items before scripts can give them.
    std::vector<std::string> startingItems;
    // testing.masterListUrl: replaces the built-in official-list endpoint, so that a test can run
    // the server binary against a local stand-in on a free port; empty keeps the built-in one.
    std::string masterListUrl;
    // testing.scheduleMinuteMs: the length of a minute of the shutdown schedule, so that a test
    // runs a scheduled restart's warnings in moments through the same code.
    std::uint64_t scheduleMinuteMs = 60000;
    // testing.figureSampleMs: the web admin dashboard's sample interval (10 s otherwise), so that
    // a test sees its charts fill in moments.
    std::uint32_t figureSampleMs = 10000;
    // testing.localTime: "HH:MM:SS", the schedule's local clock at start (then it runs on); empty
    // keeps the system's.
    std::string localTime;
    // testing.holdLoopFile: while this file exists the main loop waits at the start of a pass, so a
    // test sees what a hung loop does to the supervisor's watchdog; empty: never.
    std::string holdLoopFile;
    // testing.holdSendFile: while this file exists each game socket sender thread waits before its
    // next send, as a sender that cannot keep up would; empty: never.
    std::string holdSendFile;
    // testing.sendQueueBatches: replaces the batches a sender thread may have queued before the
    // main thread waits, so that a test fills the queue with a few clients; 0 keeps it.
    std::uint64_t sendQueueBatches = 0;
    // testing.positionControlTimeoutMs: replaces the 30 s a position command may wait for its
    // acknowledgement, so that a test can pass that time-out without waiting 30 s; 0 keeps it.
    std::uint64_t positionControlTimeoutMs = 0;
    // testing.idleWaitLimitMs: replaces the longest idle wait of an empty server (100 ms), so that
    // a test shows that a console command, a service result or a datagram ends the wait and a
    // script timer ends it when due, rather than the limit; 0 keeps it.
    std::uint64_t idleWaitLimitMs = 0;
};

}  // namespace QELMP::Server
#endif
