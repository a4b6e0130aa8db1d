#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# The test build points the built-in master-list endpoint at a closed loopback port.
"$root/scripts/build.sh" "$root/build-test" -DQELMP_BUILD_TESTS=ON \
  -DQELMP_MASTER_URL="http://127.0.0.1:9/lista/"
cd "$root/build-test"
ctest --output-on-failure -j "$(nproc)" --timeout 300
