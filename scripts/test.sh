#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, after running each fuzz target briefly and a
# sanitized subset of the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# Test builds point the built-in master-list endpoint at a closed loopback port.
master="http://127.0.0.1:9/lista/"
# One clang tree carries AddressSanitizer and UndefinedBehaviorSanitizer for the fuzz targets and
# for the test binaries of the Lua runtime, the network paths and the HTTP services (clang builds
# the sanitized code in about a third of g++'s time). The whole suite passes sanitized too, and
# runs in minutes, but building every test binary a second time, sanitized, does not fit CI's
# time budget on two cores. Only these targets are built; the others' placeholders are left out.
sanitized="luabinding_tests luacore_tests runtime_tests scriptevents_tests lifecycle_tests jsonstorage_tests
  handshake_tests receivepath_tests relay_tests clientevents_tests voice_tests
  catalog_tests rcon_tests httpguard_tests listing_tests core_tests"
BUILD_TARGETS="qelmp_fuzzers $sanitized" "$root/scripts/build.sh" "$root/build-ci-sanitized" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQELMP_BUILD_FUZZ=ON -DQELMP_BUILD_TESTS=ON \
  -DQELMP_MASTER_URL="$master"
(cd "$root/build-ci-sanitized" && ctest -L fuzz --output-on-failure -j "$(nproc)")
# The crowd test is a load test with time bounds that an instrumented server cannot meet; the plain
# suite below runs it.
(cd "$root/build-ci-sanitized" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)" --timeout 300 -LE fuzz -E '_NOT_BUILT$|^CrowdProcess\.')
# The whole suite last, so its summary closes the output. Optimised without debug information,
# which costs a third of the compile time and nothing a test run reads.
"$root/scripts/build.sh" "$root/build-ci" -DQELMP_BUILD_TESTS=ON -DQELMP_MASTER_URL="$master" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
# The database tests need the private MariaDB servers that test-mariadb.sh runs around ctest.
(cd "$root/build-ci" && "$root/scripts/test-mariadb.sh" ctest --output-on-failure -j "$(nproc)" --timeout 300)
