#!/usr/bin/env bash
# Sets up, builds and runs a development server on the repository's default configuration, beside
# the local stand-in of the official server list (scripts/local-master-list.py) that the build's
# endpoint points at: players on this machine and the LAN are admitted, with the global bans of
# server/global-bans.json (none while the file is absent). A public server is built with the
# official list's endpoint instead (README, "Running in production").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The stand-in's loopback port, built into the server as its endpoint.
master_port=${QELMP_LOCAL_MASTER_PORT:-7790}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DQELMP_MASTER_URL="http://127.0.0.1:$master_port/lista/"
cd "$root"
# The stand-in follows this shell's process id, which the server takes over below, and ends once
# the server has ended (after its last "unregister").
python3 "$root/scripts/local-master-list.py" --port "$master_port" --bans "$root/server/global-bans.json" \
  --exit-with $$ &
master_pid=$!
# The server's first heartbeat goes out as it starts: wait until the stand-in answers.
for _ in $(seq 1 100); do
  kill -0 "$master_pid" 2>/dev/null || { echo "run.sh: the local master list could not start" >&2; exit 1; }
  (exec 3<>"/dev/tcp/127.0.0.1/$master_port") 2>/dev/null && break
  sleep 0.1
done
# With speech on (tts.enabled), the development speech worker serves both engines on the configured
# addresses and ends with the server, as the stand-in does; the first run makes its token file.
speech=$("$root/scripts/speech-worker" --config "$root/server/serverconf.cfg" --prepare)
if [ "$speech" = on ]; then
  "$root/scripts/speech-worker" --config "$root/server/serverconf.cfg" --exit-with $$ &
fi
exec "$root/build/server/qelmp-server" --config "$root/server/serverconf.cfg" "$@"
