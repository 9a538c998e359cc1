#!/usr/bin/env bash
# Side-by-side load of two or more builds of the demo in one window, alternated A B A B, on SQLite and then
# on PostgreSQL when a server is given. Each build in each round gets a fresh server on fresh data (1,000
# notes in each of two tenants) and is loaded with wrk on loopback: "/hello", the notes list
# (GET /api/notes?limit=20) and the insert (POST /api/notes) by a logged-in editor, at each connection count.
# The server runs pinned to SERVER_CPUS and wrk to WRK_CPUS, so the two do not take each other's cores.
# Prints a line per run, then one table: per route, connection count and database, for each build the
# median requests/s (min-max over the rounds), the median p99, the server's own CPU time as a share of its
# cores (user and system) and how busy those cores were by anyone, the ratios of each build to the first,
# and each build's ratio of its largest to its smallest connection count. It checks that every insert answered 2xx is stored. With PROFILE=1 it also
# samples the server with perf during one extra list and one extra insert run per build and database, and
# prints the top entries.
#
#   bench/demo/ab.sh BUILD_DIR BUILD_DIR [BUILD_DIR...]     (the first is the one the others are set against)
#   env: ROUNDS (2), DURATION seconds measured per run (8), WARMUP seconds of load before each run (2),
#        CONNECTIONS ("16 128"), ROUTES ("hello list insert"), LOOPS server loops (4),
#        SERVER_CPUS (0-3), WRK_CPUS (4-7), WRK_THREADS (4), NOTES notes per tenant (1000),
#        PG_URL  a PostgreSQL server (postgresql://user@127.0.0.1:PORT/postgres) for the second pass,
#        DB_KINDS which passes ("sqlite", "postgres"; default: sqlite, and postgres with PG_URL),
#        PROFILE=1 the perf profiles, PROFILE_TOP entries shown (12), PROFILE_CONNECTIONS (the largest count)
# A build runs with the demo configuration of the source tree it was configured from, so a build that
# brings its own settings is measured with them.
set -euo pipefail
BENCH_NAME=ab.sh
(($# >= 2)) || { sed -n '14,20p' "$0" >&2; exit 2; }
BUILDS=()
for b in "$@"; do BUILDS+=("$(realpath "$b")"); done
cd "$(dirname "$0")/../.."
ROOT=$PWD
. "$ROOT/bench/demo/common.sh"

ROUNDS=${ROUNDS:-2}
DURATION=${DURATION:-8}
WARMUP=${WARMUP:-2}
CONNECTIONS=${CONNECTIONS:-16 128}
ROUTES=${ROUTES:-hello list insert}
LOOPS=${LOOPS:-4}
SERVER_CPUS=${SERVER_CPUS:-0-3}
WRK_CPUS=${WRK_CPUS:-4-7}
WRK_THREADS=${WRK_THREADS:-4}
NOTES=${NOTES:-1000}
PROFILE=${PROFILE:-0}
PROFILE_TOP=${PROFILE_TOP:-12}
PROFILE_CONNECTIONS=${PROFILE_CONNECTIONS:-$(tr ' ' '\n' <<<"$CONNECTIONS" | sort -n | tail -1)}

command -v wrk >/dev/null || { echo "ab.sh: wrk is not installed (Debian package wrk)" >&2; exit 2; }
command -v taskset >/dev/null || { echo "ab.sh: taskset is not installed (Debian package util-linux)" >&2; exit 2; }
if [ "$PROFILE" = 1 ]; then
  command -v perf >/dev/null || { echo "ab.sh: PROFILE=1 needs perf (Debian package linux-perf)" >&2; exit 2; }
fi
DEMO_DIRS=()
for b in "${BUILDS[@]}"; do
  [ -x "$b/bin/taloran-demo" ] || { echo "ab.sh: $b/bin/taloran-demo is missing; build it first" >&2; exit 2; }
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$b/CMakeCache.txt" 2>/dev/null || true)
  if [ -n "$src" ] && [ -f "$src/examples/demo/config/app.yaml" ]; then
    DEMO_DIRS+=("$src/examples/demo")
  else
    DEMO_DIRS+=("$ROOT/examples/demo")
  fi
done

# The cores as numbers ("0-3,6" gives "0 1 2 3 6"), and the ticks they spent, summed over them:
# "total idle user system" (nice counts as user, irq and softirq as system, iowait as idle).
expand_cpus() {
  python3 -c 'import sys; print(" ".join(str(c) for p in sys.argv[1].split(",") for c in
    (range(int(p.split("-")[0]), int(p.split("-")[-1]) + 1))))' "$1"
}
SERVER_CPU_LIST=$(expand_cpus "$SERVER_CPUS")
WRK_CPU_LIST=$(expand_cpus "$WRK_CPUS")
cpu_ticks() {  # "cpu numbers"
  awk -v want=" $1 " '$1 ~ /^cpu[0-9]+$/ && index(want, " " substr($1, 4) " ") {
      t += $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9; i += $5 + $6; u += $2 + $3; s += $4 + $7 + $8 }
    END { print t, i, u, s }' /proc/stat
}
# CPU time of one process, all its threads: "user system" in clock ticks.
proc_ticks() { awk '{print $14, $15}' /proc/"$1"/stat; }
CLK_TCK=$(getconf CLK_TCK)
N_SERVER_CPUS=$(wc -w <<<"$SERVER_CPU_LIST")
# The share of the server's cores that the process used between two proc_ticks samples taken SECONDS
# apart: "total user system" in percent.
proc_use() {  # "before" "after" seconds
  awk -v a="$1" -v b="$2" -v secs="$3" -v hz="$CLK_TCK" -v n="$N_SERVER_CPUS" 'BEGIN { split(a, x); split(b, y)
    f = 100 / (hz * secs * n); u = (y[1] - x[1]) * f; s = (y[2] - x[2]) * f
    printf "%.0f %.0f %.0f", u + s, u, s }'
}
# Percent busy, user and system between two cpu_ticks samples.
cpu_use() {  # "before" "after"
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x); split(b, y); t = y[1] - x[1]; if (t <= 0) t = 1
    printf "%.0f %.0f %.0f", 100 * (t - (y[2] - x[2])) / t, 100 * (y[3] - x[3]) / t, 100 * (y[4] - x[4]) / t }'
}

WORK=$(mktemp -d -t taloran-ab.XXXXXX)
RESULTS=$WORK/results.tsv
SERVER_PID=""  # the server and the perf recorder running now, if any: only they are stopped on the way out
PERF_PID=""
DBS=()
cleanup() {
  if [ -n "$PERF_PID" ]; then kill -INT "$PERF_PID" 2>/dev/null || true; fi
  if [ -n "$SERVER_PID" ]; then kill -TERM "$SERVER_PID" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  for d in "${DBS[@]}"; do pg_drop_db "$d" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

route_name() {
  case $1 in
    hello) echo "GET /hello" ;;
    list) echo "GET /api/notes?limit=20" ;;
    insert) echo "POST /api/notes" ;;
  esac
}
load() {  # seconds connections route port [wrk options...]
  local url=http://127.0.0.1:$4 script=()
  case $3 in
    hello) url=$url/hello ;;
    list) script=(-s "$ROOT/bench/demo/notes_list.lua") ;;
    insert) script=(-s "$ROOT/bench/demo/notes_insert.lua") ;;
  esac
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$2" -d"$1s" "${@:5}" "${script[@]}" "$url"
}

# One measured run: a warm-up of the same load, then the run, with the cores' use around it. Appends a
# line to RESULTS and prints it.
measure() {  # kind build_index round route connections port pid demo_url
  local kind=$1 bi=$2 round=$3 route=$4 conns=$5 port=$6 pid=$7 demo_url=$8
  load "$WARMUP" "$conns" "$route" "$port" >/dev/null
  local before=0 s0 w0 p0 t0 s1 w1 p1 t1 fields
  [ "$route" = insert ] && before=$(count_notes "$kind" "$demo_url")
  s0=$(cpu_ticks "$SERVER_CPU_LIST"); w0=$(cpu_ticks "$WRK_CPU_LIST"); p0=$(proc_ticks "$pid"); t0=$(date +%s.%N)
  fields=$(load "$DURATION" "$conns" "$route" "$port" --latency | wrk_fields)
  s1=$(cpu_ticks "$SERVER_CPU_LIST"); w1=$(cpu_ticks "$WRK_CPU_LIST"); p1=$(proc_ticks "$pid"); t1=$(date +%s.%N)
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "ab.sh: the server of build ${BUILDS[$bi]} stopped; its log:" >&2
    cat "$WORK/demo.log" >&2
    exit 1
  fi
  local rps p99 bad ok errs stored=- busy usr sys wbusy pcpu pusr psys
  read -r rps p99 bad ok errs <<<"$fields"
  [ "$route" = insert ] && stored=$(($(count_notes "$kind" "$demo_url") - before))
  read -r busy usr sys <<<"$(cpu_use "$s0" "$s1")"
  read -r wbusy _ <<<"$(cpu_use "$w0" "$w1")"
  read -r pcpu pusr psys <<<"$(proc_use "$p0" "$p1" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$route" "$conns" "$bi" \
    "$round" "$rps" "$(to_ms "$p99")" "$bad" "$ok" "$stored" "$pcpu" "$pusr" "$psys" "$busy" "$usr" "$sys" "$wbusy" \
    "${errs:--}" >>"$RESULTS"
  printf '%-8s round %s  %-2s %-24s c=%-4s %10s req/s  p99 %9s  non-2xx %s' \
    "$kind" "$round" "$(label "$bi")" "$(route_name "$route")" "$conns" "$rps" "$p99" "$bad"
  printf '  server %3s%% (usr %s, sys %s)  its cores busy %s%% (usr %s, sys %s)  wrk cores %s%%%s%s\n' \
    "$pcpu" "$pusr" "$psys" "$busy" "$usr" "$sys" "$wbusy" \
    "$([ "$route" = insert ] && echo "  answered 2xx $ok, stored $stored")" "${errs:+  $errs}"
}

# A perf profile of the server during one extra run (not in the table); its top entries go to a file.
profile() {  # kind build_index route port pid
  local kind=$1 bi=$2 route=$3 port=$4 pid=$5 data=$WORK/perf.data
  # Call chains only to tell the kernel's share apart by system call: a timer-sampled kernel, as in a
  # virtual machine without counters, puts most of its samples where interrupts come back on.
  perf record -q -g -e cpu-clock -F 999 --no-buildid-cache -p "$pid" -o "$data" 2>>"$WORK/perf.log" &
  PERF_PID=$!
  sleep 0.3
  load "$DURATION" "$PROFILE_CONNECTIONS" "$route" "$port" >/dev/null
  kill -INT "$PERF_PID"; wait "$PERF_PID" || true
  PERF_PID=""
  {
    echo "== profile: $kind, build $(label "$bi"), $(route_name "$route") c=$PROFILE_CONNECTIONS," \
      "self % by object and symbol"
    perf report -i "$data" --stdio --no-children -g none --sort dso,sym 2>/dev/null | top_lines "$PROFILE_TOP"
    echo "   by object:"
    perf report -i "$data" --stdio --no-children -g none --sort dso 2>/dev/null | top_lines 6
    echo "   kernel samples by system call (and the user-space function that made it), share of all samples:"
    perf script -i "$data" -F comm,ip,sym,dso 2>/dev/null | kernel_by_syscall 8
  } >>"$WORK/profiles.txt"
  rm -f "$data"
}

# The first N entries of a perf report; reads to the end, so the report is not cut off mid-write.
top_lines() { awk -v n="$1" '!/^#/ && NF && c++ < n'; }

# Sorts the kernel samples of a perf script text by the system call they are in, with the first
# user-space frame, and marks those inside a task switch. A sample whose chain shows no call of its own
# ("(system call)") was either taken on the way back from one or, in a guest whose timer interrupt waits
# until interrupts are back on, held back from anywhere inside it: the user-space frame still names it.
kernel_by_syscall() {  # top
  awk 'BEGIN { RS = "" } {
      total++; k = split($0, line, "\n")
      if (line[2] !~ /\[kernel\.kallsyms\]\)$/) next
      call = ""; sc = 0; fault = 0; sw = 0; user = ""
      for (j = 2; j <= k; j++) {
        if (line[j] !~ /\[kernel\.kallsyms\]\)$/) { split(line[j], f, " "); user = f[2]; break }
        if (call == "" && match(line[j], /__(x64|ia32)_sys_[a-z0-9_]+/)) call = substr(line[j], RSTART, RLENGTH)
        if (line[j] ~ / do_syscall_64 /) sc = 1
        if (line[j] ~ / exc_page_fault /) fault = 1
        if (line[j] ~ / __schedule /) sw = 1
      }
      sub(/^__(x64|ia32)_sys_/, "", call)
      if (call == "") call = sc ? "(system call)" : fault ? "(page fault)" : "(interrupt)"
      if (sw) call = call ", task switch"
      seen[call (user != "" && user != "[unknown]" ? " <- " user : "")]++ }
    END { for (c in seen) printf "%8.2f%%  %s\n", 100 * seen[c] / total, c }' | sort -rn | top_lines "$1"
}

label() { local letters=ABCDEFGHIJKLMNOPQRSTUVWXYZ; echo "${letters:$1:1}"; }

# One server start of one build on fresh data, with every route and connection count.
SEQ=0
serve() {  # kind build_index round
  local kind=$1 bi=$2 round=$3 auth_url meta_url demo_url db="" dir=""
  SEQ=$((SEQ + 1))
  if [ "$kind" = sqlite ]; then
    dir=$WORK/data-$SEQ; mkdir "$dir"
    auth_url=sqlite:///$dir/auth.db; meta_url=sqlite:///$dir/meta.db; demo_url=sqlite:///$dir/demo.db
  else
    db=taloran_ab_$$_$SEQ; DBS+=("$db")
    demo_url=$(pg_create_db "$db"); auth_url=$demo_url; meta_url=$demo_url
  fi
  local port; port=$(free_port)
  start_demo "${BUILDS[$bi]}/bin/taloran-demo" "${DEMO_DIRS[$bi]}" "$port" "$LOOPS" "$auth_url" "$meta_url" "$demo_url" \
    "$WORK/demo.log" "$SERVER_CPUS"
  local pid=$DEMO_PID; SERVER_PID=$pid
  wait_ready "$port" || { cat "$WORK/demo.log" >&2; exit 1; }
  local tokens; tokens=$(python3 "$ROOT/bench/demo/notes_setup.py" "$port" "$ADMIN_PASSWORD" "$NOTES")
  export TOKEN; TOKEN=$(sed -n 's/^TOKEN_A=//p' <<<"$tokens")
  for route in $ROUTES; do
    for conns in $CONNECTIONS; do measure "$kind" "$bi" "$round" "$route" "$conns" "$port" "$pid" "$demo_url"; done
  done
  if [ "$PROFILE" = 1 ] && [ "$round" = 1 ]; then
    profile "$kind" "$bi" list "$port" "$pid"
    profile "$kind" "$bi" insert "$port" "$pid"
  fi
  kill -TERM "$pid"; wait "$pid" || true
  SERVER_PID=""
  [ -n "$db" ] && pg_drop_db "$db"
  [ -n "$dir" ] && rm -rf "$dir"
  return 0
}

echo "ab.sh: rounds=$ROUNDS duration=${DURATION}s warm-up=${WARMUP}s connections=\"$CONNECTIONS\" loops=$LOOPS" \
  "server cores $SERVER_CPUS, wrk -t$WRK_THREADS on cores $WRK_CPUS, notes/tenant=$NOTES"
for i in "${!BUILDS[@]}"; do echo "  $(label "$i") = ${BUILDS[$i]}  (config: ${DEMO_DIRS[$i]}/config)"; done
# DB_KINDS="postgres" (with PG_URL) measures only the server's pass.
read -ra KINDS <<<"${DB_KINDS:-sqlite${PG_URL:+ postgres}}"
for kind in "${KINDS[@]}"; do
  for ((round = 1; round <= ROUNDS; round++)); do
    for i in "${!BUILDS[@]}"; do serve "$kind" "$i" "$round"; done
  done
done

echo
python3 - "$RESULTS" "${#BUILDS[@]}" "$ROUNDS" <<'PY'
import collections
import statistics
import sys

path, n_builds, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
names = {"hello": "GET /hello", "list": "GET /api/notes?limit=20", "insert": "POST /api/notes"}
runs = collections.defaultdict(list)  # (kind, route, conns, build) -> rows
order = []
for line in open(path):
    (kind, route, conns, b, rnd, rps, p99, bad, ok, stored, pcpu, pusr, psys, busy, usr, sys_, wbusy,
     errs) = line.rstrip("\n").split("\t")
    key = (kind, route, int(conns))
    if key not in order:
        order.append(key)
    runs[key + (int(b),)].append(dict(rps=float(rps), p99=float(p99), bad=int(bad), ok=ok, stored=stored,
                                      pcpu=int(pcpu), pusr=int(pusr), psys=int(psys), busy=int(busy), errs=errs))
label = lambda b: chr(65 + b)
med = lambda rows, f: statistics.median(r[f] for r in rows)


def cell(rows):
    spread = f"({min(r['rps'] for r in rows):,.0f}-{max(r['rps'] for r in rows):,.0f})"
    text = (f"{med(rows, 'rps'):>9,.0f} {spread:19s}"
            f" {med(rows, 'p99'):7.2f} {med(rows, 'pcpu'):6.0f}% {'(%.0f/%.0f)' % (med(rows, 'pusr'), med(rows, 'psys')):9s}"
            f" {med(rows, 'busy'):5.0f}%")
    bad = sum(r["bad"] for r in rows)
    return text + (f" non-2xx {bad}" if bad else "")


cells = {k: cell(v) for k, v in runs.items()}
width = max(len(c) for c in cells.values())
head = f"{'db':8s} {'route':24s} {'conn':>4s} | " + " | ".join(
    f"{label(b) + ': req/s':>9s} {'(min-max)':19s} {'p99 ms':>7s} {'server%':>5s} {'(usr/sys)':9s} {'cores%':>5s}"
    f"{'':{max(width - 62, 0)}s}" for b in range(n_builds))
ratio_head = "".join(f" | {label(b) + '/A req/s':>9s} {'p99':>6s}" for b in range(1, n_builds))
print(f"Medians over {rounds} round(s). server% = the server's own CPU time as a share of its cores (user/system);")
print("cores% = how busy those cores were, by anyone. Ratios: req/s and p99 of each build over build A.")
print(head + ratio_head)
print("-" * len(head + ratio_head))
for kind, route, conns in order:
    per = [runs[(kind, route, conns, b)] for b in range(n_builds)]
    line = f"{kind:8s} {names[route]:24s} {conns:4d} | "
    line += " | ".join(f"{cells[(kind, route, conns, b)]:{width}s}" for b in range(n_builds))
    for b in range(1, n_builds):
        line += f" | {med(per[b], 'rps') / med(per[0], 'rps'):8.2f}x {med(per[b], 'p99') / med(per[0], 'p99'):5.2f}x"
    print(line)

conns_seen = sorted({c for _, _, c in order})
if len(conns_seen) > 1:
    lo, hi = conns_seen[0], conns_seen[-1]
    print(f"\nreq/s at {hi} connections over req/s at {lo} (medians):")
    for kind, route in dict.fromkeys((k, r) for k, r, _ in order):
        ratios = []
        for b in range(n_builds):
            a, z = runs.get((kind, route, lo, b)), runs.get((kind, route, hi, b))
            ratios.append(f"{label(b)} {med(z, 'rps') / med(a, 'rps'):.2f}" if a and z else f"{label(b)} -")
        print(f"{kind:8s} {names[route]:24s} " + "   ".join(ratios))

inserts = [(k, r) for k, v in runs.items() if k[1] == "insert" for r in v]
missing = [(k, r) for k, r in inserts if r["ok"] != "-" and int(r["stored"]) < int(r["ok"])]
if inserts:
    print(f"\ninserts: {'every answered 2xx is stored' if not missing else 'MISSING ROWS'} "
          f"({len(inserts)} runs, {sum(int(r['ok']) for _, r in inserts if r['ok'] != '-'):,} answered 2xx)")
    for (kind, route, conns, b), r in missing:
        print(f"  {kind} c={conns} build {label(b)}: answered 2xx {r['ok']}, stored {r['stored']}")
bad = [(k, r) for k, v in runs.items() for r in v if r["bad"] or r["errs"] != "-"]
for (kind, route, conns, b), r in bad:
    print(f"  {kind} {names[route]} c={conns} build {label(b)}: non-2xx {r['bad']} {r['errs'] if r['errs'] != '-' else ''}")
PY
if [ -f "$WORK/profiles.txt" ]; then echo; cat "$WORK/profiles.txt"; fi
