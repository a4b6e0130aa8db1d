#!/usr/bin/env bash
# Runs a resource's tests/*.lua with bots against the built server (see docs/scripting/guide.md,
# "Testing your resource"): scripts/resource-test.sh RESOURCE_DIR [qelmp-restest options...].
# BUILD_DIR names the build tree (default: build, then build-test).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-}"
if [ -z "$build" ]; then
  for candidate in "$root/build" "$root/build-test"; do
    if [ -x "$candidate/server/qelmp-restest" ]; then build="$candidate"; break; fi
  done
fi
if [ -z "$build" ] || [ ! -x "$build/server/qelmp-restest" ]; then
  echo "resource-test.sh: no built qelmp-restest: build the qelmp-restest target first (BUILD_DIR names the tree)" >&2
  exit 126
fi
if [ "$#" -lt 1 ]; then
  echo "usage: scripts/resource-test.sh RESOURCE_DIR [--with a,b] [--config-extra TEXT] [--verbose]" >&2
  exit 126
fi
resource="$1"
shift
exec "$build/server/qelmp-restest" --server "${QELMP_SERVER_BINARY:-$build/server/qelmp-server}" "$@" "$resource"
