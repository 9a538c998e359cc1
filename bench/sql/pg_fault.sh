#!/usr/bin/env bash
# Committed inserts on four loops against a throw-away PostgreSQL that is restarted twice meanwhile:
# once with a fast shutdown, once with an immediate one (a crash, recovered at start). Prints what
# bin/pg_fault reports: rows attempted, confirmed and found (no confirmed write may be lost), and the
# failed sessions that started while the server was up (the target is none). Needs root (the server
# runs as user postgres).
#
#   bench/sql/pg_fault.sh [BUILD_DIR]     (default: build)
#   env: PORT (55490), SECONDS_TOTAL (30)
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=$PWD/${1:-build}/bin
PORT=${PORT:-55490}
SECONDS_TOTAL=${SECONDS_TOTAL:-30}
PGBIN=/usr/lib/postgresql/15/bin
[ -x "$BIN/pg_fault" ] || { echo "pg_fault.sh: $BIN/pg_fault is missing; build it first" >&2; exit 2; }

DIR=$(mktemp -d /tmp/taloran-pgfault.XXXXXX)
chown postgres "$DIR"
pgctl() { runuser -u postgres -- "$PGBIN/pg_ctl" -D "$DIR/data" -l "$DIR/log" "$@"; }
stop() { pgctl -m immediate -w stop >/dev/null 2>&1 || true; rm -rf "$DIR"; }
trap stop EXIT
runuser -u postgres -- "$PGBIN/initdb" -D "$DIR/data" -A trust -U postgres >/dev/null
pgctl -o "-k $DIR -p $PORT -c listen_addresses=127.0.0.1 -c max_connections=100" -w start >/dev/null

"$BIN/pg_fault" "postgresql://postgres@127.0.0.1:$PORT/postgres" "$SECONDS_TOTAL" \
  "runuser -u postgres -- $PGBIN/pg_ctl -D $DIR/data -l $DIR/log -m fast -w restart >/dev/null" \
  "runuser -u postgres -- $PGBIN/pg_ctl -D $DIR/data -l $DIR/log -m immediate -w restart >/dev/null"
