#!/usr/bin/env bash
# Builds a release package: a tarball that installs on a machine without a compiler.
#
#   scripts/package.sh [--master-url URL] [--binary FILE] [--output DIR]
#
#   --master-url URL  the official server list's endpoint built into the binary (the build's
#                     default, the official list); tests give their local stand-in's
#   --binary FILE     pack this server binary instead of building one (it was built with its own
#                     endpoint)
#   --output DIR      where the tarball and its .sha256 go (dist/)
#
# The tarball qelmp-server-<version>-linux-<arch>.tar.gz holds one folder of that name:
#   install.sh                    installs it for systemd, as scripts/install.sh does from a build
#   bin/qelmp-server, scripts/rcon, scripts/qelmp-server.service, scripts/install.sh
#   server/serverconf.cfg, server/resources/, server/navigation/   the defaults
#   docs/, README.md, packaging/  the guides and the hosting panel's egg
# A panel or a script checks the .sha256 before it unpacks the package.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
master_url=""
binary=""
output="$root/dist"

usage() {
  sed -n '4,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --master-url) [ $# -ge 2 ] || usage; master_url=$2; shift 2 ;;
    --binary) [ $# -ge 2 ] || usage; binary=$2; shift 2 ;;
    --output) [ $# -ge 2 ] || usage; output=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "package.sh: unknown argument: $1" >&2; usage ;;
  esac
done

if [ -z "$binary" ]; then
  args=()
  [ -n "$master_url" ] && args=("-DQELMP_MASTER_URL=$master_url")
  BUILD_TARGETS=qelmp-server "$root/scripts/build.sh" "$root/build-release" "${args[@]}"
  binary="$root/build-release/server/qelmp-server"
fi
[ -x "$binary" ] || { echo "package.sh: no server binary at $binary" >&2; exit 1; }

# "qelmp-server 0.1.9 (game protocol 42)"
version=$("$binary" --version | awk 'NR == 1 { print $2 }')
case "$version" in
  ""|*[!0-9A-Za-z.+-]*) echo "package.sh: cannot read the version from $binary --version" >&2; exit 1 ;;
esac
name="qelmp-server-$version-linux-$(uname -m)"
mkdir -p "$output"
output=$(cd "$output" && pwd)
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
pkg="$staging/$name"

install -d "$pkg/bin" "$pkg/scripts" "$pkg/server" "$pkg/packaging"
install -m 0755 "$binary" "$pkg/bin/qelmp-server"
install -m 0755 "$root/scripts/rcon" "$root/scripts/install.sh" "$pkg/scripts/"
install -m 0644 "$root/scripts/qelmp-server.service" "$pkg/scripts/"
install -m 0644 "$root/server/serverconf.cfg" "$pkg/server/"
# What scripts stored in a developer's tree is not part of a release.
tar -C "$root/server" --exclude=.storage -cf - resources navigation | tar -C "$pkg/server" -xf -
cp -R "$root/docs" "$pkg/docs"
install -m 0644 "$root/README.md" "$pkg/"
install -m 0644 "$root/packaging/"*.json "$pkg/packaging/"
cat >"$pkg/install.sh" <<'SH'
#!/usr/bin/env bash
# Installs this package for systemd (as root): see docs/operators.md, "Running in production".
exec bash "$(cd "$(dirname "$0")" && pwd)/scripts/install.sh" "$@"
SH
chmod 0755 "$pkg/install.sh"

tarball="$output/$name.tar.gz"
# Owners and times of the builder's files do not travel.
tar -C "$staging" --owner=0 --group=0 --numeric-owner -czf "$tarball" "$name"
(cd "$output" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
echo "package.sh: $tarball"
