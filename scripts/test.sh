#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite twice: first sanitized (clang, after each fuzz
# target's short run), then against the server binary optimised by g++.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# Test builds point the built-in master-list endpoint at a closed loopback port.
master="http://127.0.0.1:9/lista/"
# One clang tree carries AddressSanitizer and UndefinedBehaviorSanitizer for the fuzz targets and
# every test binary. -O1 with line tables only: a fifth less compile time than -O2 -g, and a
# sanitizer report still names file and line. The test files themselves are not optimised: that
# halves their instrumented compile, and the code they test is the library's.
"$root/scripts/build.sh" "$root/build-ci-sanitized" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQELMP_BUILD_FUZZ=ON -DQELMP_BUILD_TESTS=ON \
  -DQELMP_MASTER_URL="$master" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DQELMP_TEST_OPTIMIZATION=-O0
sanitizers=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1)
(cd "$root/build-ci-sanitized" && ctest -L fuzz --output-on-failure -j "$(nproc)")
# The crowd test is a load test with time bounds that an instrumented server on a small machine
# cannot be relied on to meet; the second pass runs it. The database tests need the private
# MariaDB servers that test-mariadb.sh runs around ctest.
(cd "$root/build-ci-sanitized" && env "${sanitizers[@]}" \
  "$root/scripts/test-mariadb.sh" ctest --output-on-failure -j "$(nproc)" --timeout 300 -LE fuzz -E '^CrowdProcess\.')
# The second pass: the server binary optimised by g++ (-O2, without debug information, which
# costs a third of the compile time and nothing a test run reads), built as a test build, so with
# the test-only [testing] section and the pose-mark check. Only that binary is built: the same
# test binaries run again, pointed at it by QELMP_SERVER_BINARY, so no test file is compiled twice.
# The tree's name and flags are those of the plain test tree, whose compiler cache it shares. Last,
# so that its summary closes the output.
BUILD_TARGETS=qelmp-server "$root/scripts/build.sh" "$root/build-ci" -DQELMP_BUILD_TESTS=ON \
  -DQELMP_MASTER_URL="$master" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
(cd "$root/build-ci-sanitized" && env "${sanitizers[@]}" QELMP_SERVER_BINARY="$root/build-ci/server/qelmp-server" \
  "$root/scripts/test-mariadb.sh" ctest --output-on-failure -j "$(nproc)" --timeout 300 -LE fuzz)
