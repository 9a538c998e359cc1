#!/usr/bin/env bash
# What slow requests take from the others, for one or more builds of the demo side by side (alternated
# A B A B), each on a fresh server on fresh SQLite files: "/hello" (16 connections) alone and beside 8
# clients that only register new users (each a password hash and an insert), then role grants
# (POST /api/roles, 8 connections, each a new binding written by the policy store) alone and beside the
# same registrations. Prints requests/s, p99, the slowest answer and the non-2xx answers of each, and
# the registrations' own. The server runs pinned to SERVER_CPUS, wrk to WRK_CPUS.
#
#   bench/auth/stall.sh BUILD_DIR [BUILD_DIR...]
#   env: ROUNDS (2), DURATION seconds per run (5), LOOPS server loops (4), SERVER_CPUS (0-3), WRK_CPUS (4-7)
set -euo pipefail
BENCH_NAME=stall.sh
(($# >= 1)) || { sed -n '9,10p' "$0" >&2; exit 2; }
BUILDS=()
for b in "$@"; do BUILDS+=("$(realpath "$b")"); done
cd "$(dirname "$0")/../.."
ROOT=$PWD
. "$ROOT/bench/demo/common.sh"
ROUNDS=${ROUNDS:-2}
DURATION=${DURATION:-5}
LOOPS=${LOOPS:-4}
SERVER_CPUS=${SERVER_CPUS:-0-3}
WRK_CPUS=${WRK_CPUS:-4-7}
command -v wrk >/dev/null || { echo "stall.sh: wrk is not installed (Debian package wrk)" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "stall.sh: sqlite3 is not installed" >&2; exit 2; }

bench_scratch stall

# "requests/s p99 max non-2xx" of a wrk --latency run's text.
figures() {
  awk '/^Requests\/sec/ {r = $2} $1 == "99%" {p = $2} $1 == "Latency" && !m {m = $4}
    /Non-2xx/ {b = $5} END {print r, p, m, b + 0}'
}
load() {  # connections script|"" url [env...]
  local c=$1 script=$2 url=$3
  local s=()
  [ -n "$script" ] && s=(-s "$script")
  taskset -c "$WRK_CPUS" wrk -t"$c" -c"$c" -d"${DURATION}s" --latency "${s[@]}" "$url" | figures
}

one() {  # build round
  local build=$1 round=$2
  local dir; dir=$WORK/$round-$(basename "$(dirname "$build")")
  mkdir -p "$dir"
  local port; port=$(free_port)
  start_demo "$build/bin/taloran-demo" "$ROOT/examples/demo" "$port" "$LOOPS" "sqlite:///$dir/auth.db" \
    "sqlite:///$dir/meta.db" "sqlite:///$dir/demo.db" "$dir/demo.log" "$SERVER_CPUS"
  local pid=$DEMO_PID; PIDS+=("$pid")
  wait_ready "$port"
  local url=http://127.0.0.1:$port
  local token
  token=$(curl -sf -H 'content-type: application/json' -d "{\"username\":\"admin\",\"password\":\"$ADMIN_PASSWORD\"}" \
    "$url/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["access_token"])')
  # Grantees "<set>_<client>_<n>", two sets: copies of one registered user (registering each would take a
  # hash), so that every grant is a new binding, which the policy store writes.
  curl -sf -H 'content-type: application/json' -d '{"username":"grantee_model","password":"grantee-pass-1"}' \
    "$url/auth/register" >/dev/null
  local cols
  cols=$(sqlite3 "$dir/auth.db" "SELECT group_concat(name, ', ') FROM pragma_table_info('t_auth_user') WHERE name NOT IN ('id', 'username')")
  sqlite3 -cmd '.timeout 5000' "$dir/auth.db" "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999)
    INSERT INTO t_auth_user (username, $cols) SELECT (CASE WHEN i < 100000 THEN 'q_' ELSE 'b_' END) || (i % 8) || '_' || (i % 100000 / 8), $cols
    FROM n, t_auth_user WHERE username = 'grantee_model'"
  taskset -c "$WRK_CPUS" wrk -t4 -c16 -d1s "$url/hello" >/dev/null  # warm-up

  local quiet beside grants grants_beside regs
  quiet=$(load 16 "" "$url/hello")
  grants=$(TOKEN=$token GRANTEES=q load 8 "$ROOT/bench/auth/grant.lua" "$url")
  taskset -c "$WRK_CPUS" wrk -t8 -c8 -d"$((2 * DURATION + 4))s" --latency -s "$ROOT/bench/auth/register.lua" \
    "$url" >"$dir/reg.txt" &
  local reg=$!
  sleep 2
  beside=$(load 16 "" "$url/hello")
  grants_beside=$(TOKEN=$token GRANTEES=b load 8 "$ROOT/bench/auth/grant.lua" "$url")
  wait "$reg"
  regs=$(figures <"$dir/reg.txt")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  printf '%s round %s | hello quiet %s | hello beside registrations %s | grants quiet %s | grants beside registrations %s | registrations %s\n' \
    "$build" "$round" "$quiet" "$beside" "$grants" "$grants_beside" "$regs"
}

for ((r = 1; r <= ROUNDS; r++)); do
  for b in "${BUILDS[@]}"; do one "$b" "$r"; done
done
