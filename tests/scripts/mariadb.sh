#!/usr/bin/env bash
# Starts or stops a throwaway MariaDB server for the tests, in DIR, on a free loopback port.
#   mariadb.sh start DIR   → DIR/port holds the port, DIR/sock is the socket; user root, no password
#   mariadb.sh stop DIR
# Nothing under /etc is read or written (--no-defaults everywhere). The server speaks utf8mb4 with
# the binary collation, and standard SQL quoting (ANSI_QUOTES, NO_BACKSLASH_ESCAPES,
# PIPES_AS_CONCAT) so that the fixture SQL shared with the other engines means the same here.
set -euo pipefail
action=$1
dir=$2

# Startup speed over durability: the data lives for one test run.
fast_io=(--innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --innodb-flush-method=nosync
  --sync-frm=0 --innodb-buffer-pool-size=32M)
sql_mode=STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION,ANSI_QUOTES,NO_BACKSLASH_ESCAPES,PIPES_AS_CONCAT

# mariadbd refuses to run as root unless told to; as root it switches to the mysql user itself,
# or stays root when that user cannot reach DIR (a build tree under a private home folder).
run_as=()
choose_user() {
  [ "$(id -u)" = 0 ] || return 0
  chown mysql "$dir"
  if su mysql -s /bin/sh -c "test -w '$dir' && test -x '$dir'" 2>/dev/null; then
    run_as=(--user=mysql)
  else
    run_as=(--user=root)
  fi
}

# shellcheck source=free_port.sh
. "$(dirname "$0")/free_port.sh"

answers() {
  mariadb-admin --no-defaults --socket="$dir/sock" --user=root --connect-timeout=2 ping \
    >/dev/null 2>&1
}

server_pid() { cat "$dir/mariadbd.pid" 2>/dev/null || true; }

# Starts the server on `port` in the background, detached from the caller's output (CTest waits
# for it to close); true once it answers, false when it died first.
start_server() {
  local port=$1 pid
  : >"$dir/error.log"
  /usr/sbin/mariadbd --no-defaults "${run_as[@]}" --datadir="$dir/data" \
    --socket="$dir/sock" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
    --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_bin --sql-mode="$sql_mode" \
    "${fast_io[@]}" </dev/null >>"$dir/mariadbd.out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    answers && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  echo "MariaDB did not answer within 60 s" >&2
  kill -TERM "$pid" 2>/dev/null || true
  return 1
}

case "$action" in
  start)
    if [ -n "$(server_pid)" ]; then "$0" stop "$dir"; fi
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 755 "$dir"
    choose_user
    # root@localhost and root@127.0.0.1 without a password; no test database.
    mariadb-install-db --no-defaults "${run_as[@]}" --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
      "${fast_io[@]}" >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; exit 1; }
    # A port found free can still be taken before the server binds it: try another.
    for _ in 1 2 3 4 5; do
      port=$(free_port)
      if start_server "$port"; then
        echo "$port" >"$dir/port"
        echo "MariaDB on 127.0.0.1:$port"
        exit 0
      fi
      grep -q 'already in use' "$dir/error.log" || break
    done
    cat "$dir/error.log" >&2
    exit 1
    ;;
  stop)
    pid=$(server_pid)
    [ -n "$pid" ] || exit 0
    mariadb-admin --no-defaults --socket="$dir/sock" --user=root shutdown >/dev/null 2>&1 ||
      kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 300); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
