// The database service brackets its backend library: initialised once at start, ended once at
// stop, and a failed initialisation fails the start.
#include <gtest/gtest.h>

#include <string>

#include "services/DatabaseService.h"

using namespace QELMP::Server;

namespace {

struct Calls {
    int init = 0;
    int end = 0;
};

DatabaseBackendProvider counting_provider(Calls& calls, bool init_ok) {
    DatabaseBackendProvider provider = make_mysql_backend_provider();
    provider.library_init = [&calls, init_ok](std::string& error) {
        ++calls.init;
        if (!init_ok) error = "no library here";
        return init_ok;
    };
    provider.library_end = [&calls] { ++calls.end; };
    return provider;
}

}  // namespace

TEST(DatabaseServiceBackend, StartAndStopBracketTheLibraryOnce) {
    Calls calls;
    {
        DatabaseService service(DatabaseServiceConfig{}, counting_provider(calls, true));
        ASSERT_TRUE(service.start());
        EXPECT_TRUE(service.start());
        EXPECT_EQ(calls.init, 1);
        service.stop();
        service.stop();
        EXPECT_EQ(calls.end, 1);
        ASSERT_TRUE(service.start());
    }
    EXPECT_EQ(calls.init, 2);
    EXPECT_EQ(calls.end, 2);  // the destructor stops a running service
}

TEST(DatabaseServiceBackend, FailedInitialisationFailsTheStartAndOwesNoEnd) {
    Calls calls;
    DatabaseService service(DatabaseServiceConfig{}, counting_provider(calls, false));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(service.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[database] initialization failed: no library here\n");
    service.stop();
    EXPECT_EQ(calls.end, 0);

    DatabaseServiceConfig disabled;
    disabled.enabled = false;
    Calls untouched;
    DatabaseService off(disabled, counting_provider(untouched, false));
    EXPECT_TRUE(off.start());
    EXPECT_EQ(untouched.init, 0);
}

TEST(DatabaseServiceBackend, TheMySqlBackendInitialisesForReal) {
    DatabaseService service(DatabaseServiceConfig{});
    EXPECT_TRUE(service.start());
    service.stop();
}
