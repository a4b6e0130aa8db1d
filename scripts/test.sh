#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite twice: first sanitized (clang, after each fuzz
# target's short run), then as the server ships (g++).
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
(cd "$root/build-ci-sanitized" && ctest -L fuzz --output-on-failure -j "$(nproc)")
# The crowd test is a load test with time bounds that an instrumented server on a small machine
# cannot be relied on to meet; the plain suite below runs it.
(cd "$root/build-ci-sanitized" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  "$root/scripts/test-mariadb.sh" ctest --output-on-failure -j "$(nproc)" --timeout 300 -LE fuzz -E '^CrowdProcess\.')
# The whole suite as the server ships, last, so that its summary closes the output. Optimised
# without debug information, which costs a third of the compile time and nothing a test run reads.
"$root/scripts/build.sh" "$root/build-ci" -DQELMP_BUILD_TESTS=ON -DQELMP_MASTER_URL="$master" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
# The database tests need the private MariaDB servers that test-mariadb.sh runs around ctest.
(cd "$root/build-ci" && "$root/scripts/test-mariadb.sh" ctest --output-on-failure -j "$(nproc)" --timeout 300)
