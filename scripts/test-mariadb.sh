#!/usr/bin/env bash
# Runs one command beside two private MariaDB servers on free loopback ports: one with TLS
# (a self-signed certificate for IP 127.0.0.1) and one without. Both share one test database
# and one user with a random password. The servers stop when the command ends, also when it
# or the start-up fails; the command's exit status is kept.
#
#   scripts/test-mariadb.sh ctest --output-on-failure
#
# The command sees:
#   QELMP_TEST_MYSQL_HOST        127.0.0.1
#   QELMP_TEST_MYSQL_PORT        port of the TLS server
#   QELMP_TEST_MYSQL_PLAIN_PORT  port of the server without TLS
#   QELMP_TEST_MYSQL_DATABASE    the test database
#   QELMP_TEST_MYSQL_USER        its user
#   QELMP_TEST_MYSQL_PASSWORD    the user's password
#   QELMP_TEST_MYSQL_CA          the CA file that verifies the TLS server
#   QELMP_TEST_MYSQL_OTHER_CA    an unrelated CA file that must not verify it
#   QELMP_TEST_MYSQL_ADMIN_USER  a user with every right on both servers (KILL, accounts),
#   QELMP_TEST_MYSQL_ADMIN_PASSWORD  and its password, for tests that break links on purpose
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qelmp-mariadb.XXXXXX")
pids=()
stop_servers() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_servers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

user_flag=()
if [ "$(id -u)" -eq 0 ]; then user_flag=(--user=root); fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

make_certificate() {  # NAME: a self-signed certificate that is its own CA
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=qelmp-test-$1" \
    -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$work/$1.key" -out "$work/$1.crt" >/dev/null 2>&1
}

# NAME [mariadbd options...]: starts a server on a free port, retrying when another process
# took the port first; sets started_port and adds the server to pids.
start_server() {
  local name=$1 dir=$work/$1 attempt port pid i
  shift
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    mariadbd --no-defaults "${user_flag[@]}" --datadir="$dir/data" --socket="$dir/mysqld.sock" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$dir/mysqld.pid" \
      --log-error="$dir/error.log" --innodb-buffer-pool-size=32M --skip-log-bin "$@" \
      >/dev/null 2>&1 &
    pid=$!
    for i in $(seq 1 300); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot ping >/dev/null 2>&1; then
        pids+=("$pid")
        started_port=$port
        return 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "MariaDB server $name did not start; its log:" >&2
  cat "$dir/error.log" >&2 || true
  return 1
}

mkdir -p "$work/tls" "$work/plain"
mariadb-install-db --no-defaults "${user_flag[@]}" --datadir="$work/tls/data" \
  --auth-root-authentication-method=socket --skip-test-db >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; exit 1; }
cp -a "$work/tls/data" "$work/plain/data"
make_certificate server
make_certificate other

start_server tls --ssl-cert="$work/server.crt" --ssl-key="$work/server.key" \
  --ssl-ca="$work/server.crt"
tls_port=$started_port
start_server plain --skip-ssl
plain_port=$started_port

database=qelmp_test
user=qelmp_test
password=$(openssl rand -hex 24)
admin_user=qelmp_admin
admin_password=$(openssl rand -hex 24)
for name in tls plain; do
  mariadb --no-defaults --socket="$work/$name/mysqld.sock" -uroot -e "
    CREATE DATABASE $database;
    CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
    GRANT ALL ON $database.* TO '$user'@'127.0.0.1';
    CREATE USER '$admin_user'@'127.0.0.1' IDENTIFIED BY '$admin_password';
    GRANT ALL ON *.* TO '$admin_user'@'127.0.0.1' WITH GRANT OPTION;"
done

export QELMP_TEST_MYSQL_HOST=127.0.0.1
export QELMP_TEST_MYSQL_PORT=$tls_port
export QELMP_TEST_MYSQL_PLAIN_PORT=$plain_port
export QELMP_TEST_MYSQL_DATABASE=$database
export QELMP_TEST_MYSQL_USER=$user
export QELMP_TEST_MYSQL_PASSWORD=$password
export QELMP_TEST_MYSQL_CA=$work/server.crt
export QELMP_TEST_MYSQL_OTHER_CA=$work/other.crt
export QELMP_TEST_MYSQL_ADMIN_USER=$admin_user
export QELMP_TEST_MYSQL_ADMIN_PASSWORD=$admin_password
status=0
"$@" || status=$?
exit "$status"
