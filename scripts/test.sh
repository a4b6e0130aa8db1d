#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite twice: first sanitized (clang, after each fuzz
# target's short run), then against the server binary optimised by g++.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# The house rules first, since they take seconds: the tree is clang-format clean.
"$root/scripts/check-house.sh" format
# Test builds point the built-in master-list endpoint at a closed loopback port.
master="http://127.0.0.1:9/lista/"
# The second pass's server binary: optimised by g++ (-O2, without debug information, which costs a
# third of the compile time and nothing a test run reads) and built as a test build, so with the
# test-only [testing] section and the pose-mark check. Only that binary and the crowd test's are
# built, in a tree of their own: with the library in unity batches it is not a developer's plain
# test tree, whose cached options it would otherwise change. They build beside the sanitized tree and its tests, at the lowest priority: they take the processor
# time those leave (the build's serial steps, the tests' waits on a server or a timer), not theirs.
# In a process group of its own (job control), so that a failing step ends the whole build with
# this script; in the same session, since the kernel weighs nice only within one session's group.
# Both trees compile the library in batches of 16 files (a unity build): the files share most of
# their headers and template instances, and a batch compiles those once, which takes about two
# fifths off the library's compile time, the larger part of a build from a clean clone.
unity=-DQELMP_LIBRARY_UNITY_BATCH=16
# Both trees fail on a compiler warning: g++ 12 in one, clang 14 in the other.
werror=-DQELMP_WARNINGS_AS_ERRORS=ON
server_log=$(mktemp)
set -m
# After that build, in the same low-priority job, the checks a unity build and the compiler leave
# out: every library header compiles on its own (a batch would hide a missing include), and the
# files changed since .ci/naming-base keep the naming rule.
(renice -n 19 -p "$BASHPID" >/dev/null
  BUILD_TARGETS="qelmp-server relay_tests" "$root/scripts/build.sh" "$root/build-ci-server" -DQELMP_BUILD_TESTS=ON \
  -DQELMP_MASTER_URL="$master" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" "$unity" "$werror" &&
  "$root/scripts/check-house.sh" headers "$root/build-ci-server" &&
  "$root/scripts/check-house.sh" naming "$root/build-ci-server") >"$server_log" 2>&1 &
server_build=$!
set +m
trap 'kill -- -"$server_build" 2>/dev/null || true; rm -f "$server_log"' EXIT
# One clang tree carries AddressSanitizer and UndefinedBehaviorSanitizer for the fuzz targets and
# every test binary. -O1 with line tables only: a fifth less compile time than -O2 -g, and a
# sanitizer report still names file and line. The test files themselves are not optimised: that
# halves their instrumented compile, and the code they test is the library's.
"$root/scripts/build.sh" "$root/build-ci-sanitized" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQELMP_BUILD_FUZZ=ON -DQELMP_BUILD_TESTS=ON \
  -DQELMP_MASTER_URL="$master" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DQELMP_TEST_OPTIMIZATION=-O0 "$unity" "$werror"
sanitizers=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1)
# The first run notes every test suite that starts the server; the second runs only those.
server_suites="$root/build-ci-sanitized/server-test-suites.txt"
rm -f "$server_suites"
# The crowd test is a load test with time bounds that an instrumented server on a small machine
# cannot be relied on to meet; the second pass runs it. The database tests need the private
# MariaDB servers that test-mariadb.sh runs around ctest.
status=0
(cd "$root/build-ci-sanitized" && ctest -L fuzz --output-on-failure -j "$(nproc)" &&
  env "${sanitizers[@]}" QELMP_SERVER_TESTS_FILE="$server_suites" "$root/scripts/test-mariadb.sh" \
    ctest --output-on-failure -j "$(nproc)" --timeout 300 -LE fuzz -E '^CrowdProcess\.') || status=$?
server_status=0
wait "$server_build" || server_status=$?
cat "$server_log"
[ "$status" -eq 0 ] || exit "$status"
[ "$server_status" -eq 0 ] || exit "$server_status"
# The second pass, against the optimised server. First the crowd test, a load test whose clients
# must not be the sanitized test client either, from the plain tree and one case at a time. Then
# the tests that start the server again from the sanitized tree, each starting the optimised server
# (QELMP_SERVER_BINARY), so no other test file is compiled twice; last, so that its summary closes the
# output.
(cd "$root/build-ci-server" && ctest --output-on-failure -j 1 --timeout 300 -R '^CrowdProcess\.')
# The resource test runner starts the server without the test suite's help, so it is named here.
suites=$(sort -u "$server_suites" | paste -sd'|')
[ -n "$suites" ] || { echo "no test suite started the server" >&2; exit 1; }
(cd "$root/build-ci-sanitized" && env "${sanitizers[@]}" QELMP_SERVER_BINARY="$root/build-ci-server/server/qelmp-server" \
  "$root/scripts/test-mariadb.sh" ctest --output-on-failure -j "$(nproc)" --timeout 300 -LE fuzz \
  -R "^(ExampleGameModeBots\$|($suites)\.)" -E '^CrowdProcess\.')
