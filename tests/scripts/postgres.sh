#!/usr/bin/env bash
# Starts or stops a throwaway PostgreSQL cluster for the tests, in DIR, on a free loopback port.
#   postgres.sh start DIR   → DIR/port holds the port, DIR/sock the socket folder
#   postgres.sh stop DIR
#   postgres.sh halt DIR / resume DIR: stops the server and starts it again, data and port kept
#   postgres.sh standby DIR PRIMARY_DIR → a streaming hot standby of the running primary in DIR
# max_connections is 200: the FastCGI variant of the suites keeps a pool per settings file, two
# connections per worker, beside the tests' own pools; it peaks at about 95, too near the default.
set -euo pipefail
action=$1
dir=$2
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)

as_postgres() {
  if [ "$(id -un)" = postgres ]; then sh -c "$1"; else su postgres -s /bin/sh -c "$1"; fi
}

# shellcheck source=free_port.sh
. "$(dirname "$0")/free_port.sh"

case "$action" in
  start)
    [ -f "$dir/pgdata/postmaster.pid" ] && "$0" stop "$dir" || true
    rm -rf "$dir"
    mkdir -p "$dir/sock"
    chmod 755 "$dir"
    [ "$(id -un)" = postgres ] || chown -R postgres "$dir"
    port=$(free_port)
    as_postgres "$bin/initdb -D '$dir/pgdata' -U postgres -E UTF8 --locale=C.UTF-8 -A trust --no-sync" >"$dir/initdb.log" 2>&1
    as_postgres "$bin/pg_ctl -D '$dir/pgdata' -l '$dir/pg.log' -w -o \"-k $dir/sock -p $port -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off\" start" >/dev/null
    echo "$port" > "$dir/port"
    echo "PostgreSQL on 127.0.0.1:$port"
    ;;
  standby)
    primary=$3
    rm -rf "$dir"
    mkdir -p "$dir/sock"
    chmod 755 "$dir"
    [ "$(id -un)" = postgres ] || chown -R postgres "$dir"
    port=$(free_port)
    # -R writes the primary's address into the copy and marks it as a standby.
    as_postgres "$bin/pg_basebackup -h '$primary/sock' -p $(cat "$primary/port") -U postgres -D '$dir/pgdata' -R -X stream -c fast" >"$dir/basebackup.log" 2>&1
    as_postgres "$bin/pg_ctl -D '$dir/pgdata' -l '$dir/pg.log' -w -o \"-k $dir/sock -p $port -c listen_addresses=127.0.0.1 -c max_connections=200 -c hot_standby=on\" start" >/dev/null
    echo "$port" > "$dir/port"
    echo "PostgreSQL standby on 127.0.0.1:$port"
    ;;
  halt)
    as_postgres "$bin/pg_ctl -D '$dir/pgdata' -m fast -w stop" >/dev/null
    ;;
  resume)
    port=$(cat "$dir/port")
    as_postgres "$bin/pg_ctl -D '$dir/pgdata' -l '$dir/pg.log' -w -o \"-k $dir/sock -p $port -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off\" start" >/dev/null
    ;;
  stop)
    if [ -d "$dir/pgdata" ]; then
      as_postgres "$bin/pg_ctl -D '$dir/pgdata' -m immediate stop" >/dev/null 2>&1 || true
    fi
    ;;
  *) echo "usage: $0 start|stop|halt|resume DIR | standby DIR PRIMARY_DIR" >&2; exit 2 ;;
esac
