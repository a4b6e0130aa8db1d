#!/usr/bin/env bash
# Installs a built server for production under systemd, as docs/operators.md ("Running in
# production") describes step by step:
#
#   scripts/install.sh [--prefix DIR] [--user NAME] [--build DIR]
#
#   --prefix DIR  install below DIR instead of / (a staging or test tree); the unit and the
#                 folders keep the paths they will have at /, and systemd is left alone
#   --user NAME   the system user the server runs as (qelmp); created when missing
#   --build DIR   the build tree holding server/qelmp-server (build-release, else build; in a
#                 release package, its own bin/qelmp-server)
#
# What it puts where (paths at /):
#   /opt/qelmp/                 the server folder, root:NAME mode 1770: the user may add files
#                               (its key files, bans.json, the ban cache), but the sticky bit keeps
#                               it from renaming, replacing or removing what root put there
#   /opt/qelmp/bin/             the binary and rcon, owned by root: the user cannot replace them
#   /opt/qelmp/serverconf.cfg   the configuration (kept when present), root:NAME 0640
#   /opt/qelmp/logs/            the user's, made as the user
#   /opt/qelmp/resources/       the shipped resources (their .storage/ folders kept), the user's and
#                               written as the user: scripts' data and SQLite files go below them
#   /opt/qelmp/navigation/      the navigation artifact, root's, read-only to the user
#   /etc/qelmp/environment      the "env:" passwords (kept when present), root:NAME 0640
#   /etc/systemd/system/qelmp-server.service   the hardened unit
# Run it again after a new build: it replaces the binary, the resources' files and the unit and
# keeps the configuration, the keys, the bans and what the scripts stored. Root never follows,
# chowns or chmods anything the user can change: what the user owns is written as the user, and
# a link or a folder of the wrong owner where root writes stops the script.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=""
user="qelmp"
build=""
readonly server_dir="/opt/qelmp"
readonly unit_path="/etc/systemd/system/qelmp-server.service"
readonly environment_path="/etc/qelmp/environment"

usage() {
  sed -n '5,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

fail() {
  echo "install.sh: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    --user) [ $# -ge 2 ] || usage; user=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "install.sh: unknown argument: $1" >&2; usage ;;
  esac
done

[ "$(id -u)" -eq 0 ] || fail "run as root: it creates the user $user and sets the owners of what it installs"
case "$user" in
  ""|*[!a-z0-9_-]*|[!a-z_]*) fail "--user must be a system user name (lower-case letters, digits, - and _)" ;;
esac
if [ -n "$prefix" ]; then
  mkdir -p "$prefix"
  prefix=$(cd "$prefix" && pwd)
  [ "$prefix" != "/" ] || prefix=""
fi
if [ -z "$build" ]; then
  for candidate in "$root/build-release" "$root/build"; do
    [ -x "$candidate/server/qelmp-server" ] && { build=$candidate; break; }
  done
fi
binary="${build:-$root/build-release}/server/qelmp-server"
# A release package (scripts/package.sh) carries its binary beside its scripts.
[ -z "$build" ] && [ -x "$root/bin/qelmp-server" ] && binary="$root/bin/qelmp-server"
[ -x "$binary" ] || fail "no server binary at $binary; build one first (bash scripts/build.sh build-release -DQELMP_MASTER_URL=https://<official list host>/lista/) or name it with --build"

# 1. The system user and its group: no login, no home of its own.
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --user-group --home-dir "$server_dir" --no-create-home --shell /usr/sbin/nologin "$user"
  echo "install.sh: created the system user $user"
fi
group=$(id -gn "$user")

dest="$prefix$server_dir"

# Stops unless `path` is missing or a real folder (not a link) owned by root.
check_root_folder() {
  local path=$1
  if [ -L "$path" ] || { [ -e "$path" ] && [ ! -d "$path" ]; }; then
    fail "$path is not a folder (a link or a file): not followed; remove it and run again"
  fi
  if [ -d "$path" ] && [ "$(stat -c %u "$path")" -ne 0 ]; then
    fail "$path is not root's: it may have been replaced; check it, remove it and run again"
  fi
}

# A folder of root's: made when missing, its own owner and mode set without following a link. A
# new one is made under a name of its own and renamed into place, so a link put there meanwhile
# makes the rename fail instead of being followed.
root_folder() {
  local path=$1 owner=$2 mode=$3 made
  check_root_folder "$path"
  if [ ! -d "$path" ]; then
    made=$(mktemp -d "$(dirname "$path")/.install.XXXXXX")
    chown -h "$owner" "$made"
    chmod "$mode" "$made"
    mv -T "$made" "$path" || { rmdir "$made"; fail "$path appeared while it was made: not followed"; }
    return
  fi
  chown -h "$owner" "$path"
  chmod "$mode" "$path"
}

# A folder of the user's below the server folder: made as the user when missing, else left as it
# is (the user's own business) unless it is a link.
user_folder() {
  local path=$1
  if [ -L "$path" ] || { [ -e "$path" ] && [ ! -d "$path" ]; }; then
    fail "$path is not a folder (a link or a file): not followed; remove it and run again"
  fi
  [ -d "$path" ] || runuser -u "$user" -- mkdir -m 0750 "$path"
}

# 2. The folders. The server folder and what runs and what it reads are root's; the user writes
# its own files beside them and in its own folders.
mkdir -p "$prefix/opt" "$prefix/etc/systemd/system"
[ ! -L "$dest" ] || fail "$dest is a link: not followed"
if [ -d "$dest" ] && [ "$(stat -c %u "$dest")" -ne 0 ]; then
  # An installation of the older layout, whose server folder was the user's: nothing of root's in
  # it may have been swapped.
  for path in "$dest/bin" "$dest/navigation"; do check_root_folder "$path"; done
fi
[ -d "$dest" ] || mkdir "$dest"
chown -h "root:$group" "$dest"
chmod 1770 "$dest"
root_folder "$dest/bin" root:root 0755
root_folder "$dest/navigation" "root:$group" 0750
root_folder "$prefix/etc/qelmp" "root:$group" 0750
user_folder "$dest/logs"
user_folder "$dest/resources"

# 3. The binary and the remote console client.
for name in qelmp-server rcon; do
  [ ! -L "$dest/bin/$name" ] || fail "$dest/bin/$name is a link: not followed"
done
install -o root -g root -m 0755 "$binary" "$dest/bin/qelmp-server"
install -o root -g root -m 0755 "$root/scripts/rcon" "$dest/bin/rcon"

# 4. Resources and navigation: the shipped files replace older copies; what scripts stored
# (.storage/) is neither copied from the repository nor removed from the installation. The
# resources are unpacked as the user, so a link the user made leads nowhere the user could not
# write anyway; still, one on the way of a shipped file stops the script.
(cd "$root/server/resources" && find . -mindepth 1 -not -path '*/.storage*' -print0) |
  while IFS= read -r -d '' path; do
    [ ! -L "$dest/resources/$path" ] || fail "$dest/resources/${path#./} is a link: not followed"
  done
tar -C "$root/server/resources" --exclude=.storage -cf - . |
  runuser -u "$user" -- sh -c 'umask 0027 && exec tar -C "$1" --no-same-owner --no-same-permissions -xf -' \
    sh "$dest/resources"
links=$(find "$dest/navigation" -mindepth 1 -type l -print -quit)
[ -z "$links" ] || fail "$links is a link: not followed; remove it and run again"
tar -C "$root/server/navigation" -cf - . | tar -C "$dest/navigation" --no-same-owner -xf -
find "$dest/navigation" -mindepth 1 ! -type l -exec chown -h "root:$group" {} + \
  -exec chmod u+rwX,g+rX,g-w,o-rwx {} +

# 5. The configuration and the password file, kept when they exist: they are the operator's.
for path in "$dest/serverconf.cfg" "$prefix$environment_path"; do
  if [ -L "$path" ] || { [ -e "$path" ] && [ "$(stat -c %u "$path")" -ne 0 ]; }; then
    fail "$path is a link or not root's: it may have been replaced; check it, make it root's (chown root:$group, chmod 0640) and run again"
  fi
done
if [ -e "$dest/serverconf.cfg" ]; then
  echo "install.sh: kept the existing $server_dir/serverconf.cfg"
else
  install -o root -g "$group" -m 0640 "$root/server/serverconf.cfg" "$dest/serverconf.cfg"
fi
if [ ! -e "$prefix$environment_path" ]; then
  install -o root -g "$group" -m 0640 /dev/null "$prefix$environment_path"
  printf '# "env:NAME" values of serverconf.cfg, one NAME=value a line (read by the unit).\n' \
    >"$prefix$environment_path"
fi

# 6. The unit, for this user.
sed -e "s/^User=.*/User=$user/" -e "s/^Group=.*/Group=$group/" "$root/scripts/qelmp-server.service" \
  >"$prefix$unit_path.tmp"
chmod 0644 "$prefix$unit_path.tmp"
mv "$prefix$unit_path.tmp" "$prefix$unit_path"

# 7. The configuration as the service will see it.
set +e
runuser -u "$user" -- "$dest/bin/qelmp-server" --check-config --config "$dest/serverconf.cfg"
check=$?
set -e
[ "$check" -ne 1 ] || fail "the configuration check failed (above); mend $server_dir/serverconf.cfg and run the check again"

if [ -z "$prefix" ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  echo "install.sh: installed; start it with: systemctl enable --now qelmp-server"
else
  echo "install.sh: installed below ${prefix:-/} (systemd not told: no running systemd or a --prefix)"
fi
cat <<EOF
After every edit of $server_dir/serverconf.cfg check it as the service will read it:
  runuser -u $user -- $server_dir/bin/qelmp-server --check-config --config $server_dir/serverconf.cfg
The remote console key ($server_dir/rcon.key, made on the first start) is readable by $user only,
so run the remote console as that user:
  runuser -u $user -- $server_dir/bin/rcon --config $server_dir/serverconf.cfg status
EOF
