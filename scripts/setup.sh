#!/usr/bin/env bash
# Installs the Debian packages the server builds and tests against; quick when all are present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache
  libenet-dev libluajit-5.1-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev
  libcurl4-openssl-dev libmariadb-dev libsqlite3-dev sqlite3 libargon2-dev libtinyxml2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev mariadb-server python3-enet openssl
  clang libclang-rt-dev lld clang-format clang-tidy
  espeak-ng vorbis-tools prometheus
  lua-check luajit
  chromium chromium-driver python3-selenium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
