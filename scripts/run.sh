#!/usr/bin/env bash
# Sets up, builds and runs the server on the repository's default configuration.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
cd "$root"
exec "$root/build/server/qelmp-server" --config "$root/server/serverconf.cfg" "$@"
