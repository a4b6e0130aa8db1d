#!/usr/bin/env bash
# Sets up, builds and runs a development server on the repository's default configuration, beside
# the local stand-in of the official server list (scripts/local-master-list.py) that the build's
# endpoint points at: players on this machine and the LAN are admitted, with the global bans of
# server/global-bans.json (none while the file is absent). A public server is built with the
# official list's endpoint instead (docs/operators.md, "Running in production").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The stand-in's loopback port, built into the server as its endpoint.
master_port=${QELMP_LOCAL_MASTER_PORT:-7790}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DQELMP_MASTER_URL="http://127.0.0.1:$master_port/lista/"
cd "$root"
# The stand-in follows this shell's process id, which the server takes over below, and ends once
# the server has ended (after its last "unregister").
ready_file=$(mktemp)
rm -f "$ready_file"
python3 "$root/scripts/local-master-list.py" --port "$master_port" --bans "$root/server/global-bans.json" \
  --exit-with $$ --ready-file "$ready_file" &
master_pid=$!
# The server's first heartbeat goes out as it starts: wait until the stand-in itself says it
# listens. Something else answering on the port (another stand-in, any other program) is not it,
# and the server would register with whatever that is.
for _ in $(seq 1 100); do
  [ -s "$ready_file" ] && break
  if ! kill -0 "$master_pid" 2>/dev/null; then
    echo "run.sh: the local master list could not start on 127.0.0.1:$master_port (see its line above);" \
      "stop what holds the port or set QELMP_LOCAL_MASTER_PORT to a free one" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$ready_file" ]; then
  echo "run.sh: the local master list did not start listening within 10 s" >&2
  kill "$master_pid" 2>/dev/null || true
  exit 1
fi
rm -f "$ready_file"
# With speech on (tts.enabled), the development speech worker serves both engines on the configured
# addresses and ends with the server, as the stand-in does; the first run makes its token file.
speech=$("$root/scripts/speech-worker" --config "$root/server/serverconf.cfg" --prepare)
if [ "$speech" = on ]; then
  "$root/scripts/speech-worker" --config "$root/server/serverconf.cfg" --exit-with $$ &
fi
exec "$root/build/server/qelmp-server" --config "$root/server/serverconf.cfg" "$@"
