#!/usr/bin/env bash
# Load on loopback with wrk: what a login and a permission check cost per request. One server (the
# authentication test server, on a SQLite file) answers, in one run, "/hello" (open) and
# "/guarded/report" (a Bearer token verified, the user's state and the revocations read from memory,
# the permission checked by the policy enforcer; no database work), then "/hello" again. Target: the
# guarded route keeps at least 70% of the requests/s of "/hello".
#
#   bench/auth/load.sh [BUILD_DIR]      (default: build; needs bin/taloran-auth-e2e-server)
#   env: THREADS server loops (2), DURATION seconds per run (10), CONNECTIONS (64), WRK_THREADS (2)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BIN=$ROOT/${1:-build}/bin
THREADS=${THREADS:-2}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}

command -v wrk >/dev/null || { echo "load.sh: wrk is not installed (Debian package wrk)" >&2; exit 2; }
[ -x "$BIN/taloran-auth-e2e-server" ] || { echo "load.sh: $BIN/taloran-auth-e2e-server is missing; build it first" >&2; exit 2; }

WORK=$(mktemp -d)
SERVER=""
cleanup() { [ -n "$SERVER" ] && kill -TERM "$SERVER" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
mkdir -p "$WORK/casbin"
cp examples/demo/config/casbin/model.conf "$WORK/casbin/"
cat > "$WORK/app.yaml" <<YAML
webapp: {name: AuthLoad, version: "1"}
environment: {model: bench, is_prod: false, logging_level: WARNING}
auth:
  tenant: {enabled: false, default_tenant_id: 1}
  rebuild_auth_rule: true
  default_admin_users: [boss]
  default_admin_roles: [auditor]
  access_token_expire_minutes: 60
  refresh_token_expire_minutes: 120
databases: {Auth: "sqlite:///$WORK/auth.db"}
server: {host: 127.0.0.1, port: $port, workers: $THREADS}
YAML
SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
start_server() {
  TALORAN_JWT_SECRET=$SECRET "$BIN/taloran-auth-e2e-server" --config-dir "$WORK" 2>>"$WORK/server.log" &
  SERVER=$!
  for _ in $(seq 100); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/hello', timeout=1)" 2>/dev/null && break
    sleep 0.1
  done
}
auth_post() {
  python3 - "$port" "$1" "$2" <<'PY'
import json, sys, urllib.request
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}{sys.argv[2]}", sys.argv[3].encode(),
                             {"content-type": "application/json"})
print(json.dumps(json.load(urllib.request.urlopen(req))))
PY
}

# The user registers first; the next start gives it the role "member" (registration refuses a name that
# a stored policy already binds).
start_server
auth_post /auth/register '{"username": "loader", "password": "load-pass-123"}' >/dev/null
kill -TERM "$SERVER"; wait "$SERVER" || true
echo "test: {members: [loader]}" >>"$WORK/app.yaml"
start_server
token=$(auth_post /auth/login '{"username": "loader", "password": "load-pass-123"}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["access_token"])')
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "http://127.0.0.1:$port/guarded/report")
[ "$status" = 200 ] || { echo "load.sh: the guarded route answered $status" >&2; exit 1; }

# One wrk run; prints "requests/s p99 non-2xx".
run_wrk() {
  local out
  out=$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$@")
  local rps p99 bad
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk -F': ' '/Non-2xx or 3xx responses/ {print $2}' <<<"$out")
  echo "$rps $p99 ${bad:-0}"
}

wrk -t1 -c8 -d2s "http://127.0.0.1:$port/hello" >/dev/null
wrk -t1 -c8 -d2s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/guarded/report" >/dev/null
hello1=$(run_wrk "http://127.0.0.1:$port/hello")
guarded=$(run_wrk -H "Authorization: Bearer $token" "http://127.0.0.1:$port/guarded/report")
hello2=$(run_wrk "http://127.0.0.1:$port/hello")

echo "threads=$THREADS connections=$CONNECTIONS wrk_threads=$WRK_THREADS duration=${DURATION}s"
printf '%-34s %12s %10s %8s\n' route "requests/s" p99 non-2xx
printf '%-34s %12s %10s %8s\n' "/hello" $hello1
printf '%-34s %12s %10s %8s\n' "/guarded/report (login+permission)" $guarded
printf '%-34s %12s %10s %8s\n' "/hello (again)" $hello2
python3 - "$hello1" "$guarded" "$hello2" <<'PY'
import sys
h1, g, h2 = (float(a.split()[0]) for a in sys.argv[1:4])
ratio = g / ((h1 + h2) / 2)
print(f"guarded / hello = {ratio:.1%} (target: at least 70%) -> {'met' if ratio >= 0.7 else 'MISSED'}")
PY
