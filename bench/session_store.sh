#!/usr/bin/env bash
# The price of keeping sessions in SQLite: GET /api/auth/session under wrk against havrel-server
# with the SQLite store next to the same with the in-memory store, in one run, then what the
# SQLite store takes on disk per user and per session (build/store_footprint).
#
# Both servers run side by side for the whole run, each with one registered user signed in, and
# the rounds alternate between them (memory, sqlite, memory, sqlite, ...), so a machine whose speed
# drifts weighs on both alike. Keeping both up costs nothing measurable: the idle one uses no CPU
# while the other is loaded (each round prints the idle server's CPU to show it), and each server
# is measured warm, as it runs in production, instead of paying its start-up inside a round.
#
#   bench/session_store.sh                    # 3 rounds each of wrk -t2 -c64 -d10s, build dir ./build
#   ROUNDS=5 WRK_DURATION=5s BUILD_DIR=build-bench bench/session_store.sh
#   FOOTPRINT_USERS=10000 FOOTPRINT_SESSIONS=100000 bench/session_store.sh   # smaller disk load
#   FOOTPRINT=off bench/session_store.sh      # only the HTTP rounds
#
# On the 2-core machine the HTTP rounds take about a minute and the disk load of the defaults
# (100,000 users, 1,000,000 sessions, one transaction each) three to six more, depending on what
# else the machine is doing.
#
# Everything talks to 127.0.0.1 and runs in a temp folder (store file, server logs); the servers
# are stopped by their PIDs on any exit. It fails when any response is not 2xx: wrk's count of
# 4xx/5xx after each round, and at the end every request line of both servers' access logs. The
# last line is the ratio of median requests per second, sqlite / memory.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
shared=${HAVREL_SHARED_BENCH:-$root/../shared/bench}
. "$shared/lib.sh"

need wrk wrk
need curl curl
need sqlite3 sqlite3
need timeout coreutils

rounds=${ROUNDS:-3}
threads=${WRK_THREADS:-2}
conns=${WRK_CONNS:-64}
duration=${WRK_DURATION:-10s}
footprint=${FOOTPRINT:-on}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive number, not '$rounds'"
# wrk's -d in seconds, to bound each run: wrk stops by itself after -d; the guard is for a wrk
# that does not.
case $duration in
  *[0-9]s) dur_s=${duration%s} ;;
  *[0-9]m) dur_s=$(( ${duration%m} * 60 )) ;;
  *[0-9]) dur_s=$duration ;;
  *) die "WRK_DURATION must be like 10s or 1m, not '$duration'" ;;
esac
[[ $dur_s =~ ^[1-9][0-9]*$ ]] || die "WRK_DURATION must be a whole number of seconds or minutes"

build_dir=${BUILD_DIR:-$root/build}
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
tmp=$(mktemp -d /tmp/havrel-session-store.XXXXXX)
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja >"$tmp/cmake.log" 2>&1 \
    || { cat "$tmp/cmake.log" >&2; die "cmake configure failed"; }
fi
targets=(havrel-server)
[ "$footprint" = off ] || targets+=(store_footprint)
log "building ${targets[*]} in $build_dir"
cmake --build "$build_dir" --target "${targets[@]}" >"$tmp/build.log" 2>&1 \
  || { tail -n 40 "$tmp/build.log" >&2; die "build failed"; }

declare -A pid port
wrk_pid=
cleanup() {
  [ -z "${wrk_pid:-}" ] || stop_pid "$wrk_pid"
  stop_pid "${pid[memory]:-}"
  stop_pid "${pid[sqlite]:-}"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start NAME STORE: havrel-server with that store in its own folder of the temp dir, so nothing
# it writes by default lands in the working directory.
start() {
  local name=$1 store=$2 p=
  mkdir -p "$tmp/$name"
  (cd "$tmp/$name" && exec "$build_dir/havrel-server" --listen "$BENCH_HOST:0" --store "$store" \
     --email-verification off) 2>"$tmp/$name.log" &
  pid[$name]=$!
  for _ in $(seq 1 100); do
    p=$(sed -n 's/.*havrel-server listening address=[^ ]*:\([0-9]*\) .*/\1/p' "$tmp/$name.log")
    [ -n "$p" ] && break
    kill -0 "${pid[$name]}" 2>/dev/null || { cat "$tmp/$name.log" >&2; die "$name server exited"; }
    sleep 0.1
  done
  [ -n "$p" ] || die "$name server did not report its address"
  grep -q "havrel-server listening .* store=$store " "$tmp/$name.log" \
    || { cat "$tmp/$name.log" >&2; die "$name server does not report store=$store"; }
  port[$name]=$p
  log "$name: havrel-server pid ${pid[$name]}, port $p, --store $store"
}

# post NAME PATH JSON WANT_STATUS: the reply body on stdout; fails on any other status.
post() {
  local name=$1 path=$2 body=$3 want=$4 status
  status=$(curl -sS --max-time 20 -o "$tmp/reply" -w '%{http_code}' \
    -H 'Content-Type: application/json' --data "$body" "http://$BENCH_HOST:${port[$name]}$path") \
    || die "$name: POST $path failed"
  [ "$status" = "$want" ] || die "$name: POST $path answered $status, not $want: $(cat "$tmp/reply")"
  cat "$tmp/reply"
}

# session_check NAME TOKEN EMAIL: the session endpoint answers 200 with this user, or we stop.
session_check() {
  local name=$1 token=$2 email=$3 status
  status=$(curl -sS --max-time 10 -o "$tmp/reply" -w '%{http_code}' \
    -H "Authorization: Bearer $token" "http://$BENCH_HOST:${port[$name]}/api/auth/session") \
    || die "$name: GET /api/auth/session failed"
  [ "$status" = 200 ] || die "$name: GET /api/auth/session answered $status: $(cat "$tmp/reply")"
  grep -qF "\"email\":\"$email\"" "$tmp/reply" \
    || die "$name: the session reply is not the signed-in user's: $(cat "$tmp/reply")"
}

declare -A token
email=bench@example.com
password=bench-password-1
for name in memory sqlite; do
  case $name in
    memory) start memory memory ;;
    sqlite) start sqlite "sqlite:$tmp/sqlite/havrel.db" ;;
  esac
  post "$name" /api/auth/register \
    "{\"name\":\"bench\",\"email\":\"$email\",\"password\":\"$password\"}" 201 >/dev/null
  reply=$(post "$name" /api/auth/login "{\"identifier\":\"$email\",\"password\":\"$password\"}" 200)
  token[$name]=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$reply")
  [ -n "${token[$name]}" ] || die "$name: no token in the login reply: $reply"
  session_check "$name" "${token[$name]}" "$email"
  log "$name: registered $email, session answers 200"
done
# The SQLite server must really keep its accounts in the file, or we would compare memory with
# memory. Read-only, in WAL mode beside the running server.
in_file=$(sqlite3 -readonly "$tmp/sqlite/havrel.db" \
  "SELECT count(*) FROM users WHERE email = '$email'; SELECT count(*) FROM sessions;" \
  2>&1 | tr '\n' ' ') || die "cannot read the SQLite store: $in_file"
[[ $in_file =~ ^1\ [1-9][0-9]*\ $ ]] || die "the SQLite store file does not hold the user and session: '$in_file'"
log "sqlite: the store file holds the user and its session"

p99_ms() {
  awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000
    printf "%.2f\n", v
  }'
}

# load NAME ROUND: one wrk run against that server; appends "rps p99 req-per-server-cpu-s" to
# $tmp/NAME.results.
load() {
  local name=$1 round=$2 other out rc=0 t0 t1 ticks0 ticks1 idle0 idle1
  other=memory; [ "$name" = memory ] && other=sqlite
  local url="http://$BENCH_HOST:${port[$name]}/api/auth/session"
  log "round $round, $name: wrk -t$threads -c$conns -d$duration --latency $url (loadavg $(cut -d' ' -f1-3 /proc/loadavg))"
  ticks0=$(cpu_ticks "${pid[$name]}"); idle0=$(cpu_ticks "${pid[$other]}")
  t0=$(date +%s.%N)
  timeout -k 5 $((dur_s + 30)) wrk -t"$threads" -c"$conns" -d"$duration" --latency \
    -H "Authorization: Bearer ${token[$name]}" "$url" >"$tmp/wrk.out" 2>&1 &
  wrk_pid=$!
  wait "$wrk_pid" || rc=$?
  wrk_pid=
  t1=$(date +%s.%N)
  ticks1=$(cpu_ticks "${pid[$name]}"); idle1=$(cpu_ticks "${pid[$other]}")
  out=$(cat "$tmp/wrk.out")
  printf '%s\n' "$out"
  [ "$rc" = 0 ] || die "wrk failed (exit $rc)"
  ! grep -q 'Non-2xx or 3xx responses' <<<"$out" || die "$name answered non-2xx during the run"
  ! grep -q 'Socket errors' <<<"$out" || echo "# warning: wrk reported socket errors" >&2
  local rps reqs p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  reqs=$(awk '/ requests in / {print $1}' <<<"$out")
  p99=$(p99_ms <<<"$out")
  if [ -z "$rps" ] || [ -z "$reqs" ]; then die "could not read wrk's figures"; fi
  kill -0 "${pid[$name]}" 2>/dev/null || die "$name server died during the run"
  session_check "$name" "${token[$name]}" "$email"
  awk -v n="$name" -v r="$round" -v rps="$rps" -v p99="$p99" -v reqs="$reqs" \
      -v d=$((ticks1 - ticks0)) -v idle=$((idle1 - idle0)) -v hz="$(getconf CLK_TCK)" \
      -v t0="$t0" -v t1="$t1" 'BEGIN {
    cpu = d / hz; wall = t1 - t0
    printf "# round %d %-6s req/s %9.0f  p99 %6.2f ms  server cpu %.2f cores  req/server-cpu-s %6.0f  (idle server: %.2f cpu-s)\n",
      r, n, rps, p99, cpu / wall, (cpu > 0 ? reqs / cpu : 0), idle / hz
  }'
  awk -v rps="$rps" -v p99="$p99" -v reqs="$reqs" -v d=$((ticks1 - ticks0)) \
      -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "%s %s %.0f\n", rps, p99, (d > 0 ? reqs / (d / hz) : 0) }' >>"$tmp/$name.results"
}

for round in $(seq 1 "$rounds"); do
  load memory "$round"
  load sqlite "$round"
done

# Every request either server logged must have been answered 2xx; the logs are complete once the
# servers have stopped.
db_bytes=$(stat -c %s "$tmp/sqlite/havrel.db")
wal_bytes=$(stat -c %s "$tmp/sqlite/havrel.db-wal" 2>/dev/null || echo 0)
stop_pid "${pid[memory]}"; pid[memory]=
stop_pid "${pid[sqlite]}"; pid[sqlite]=
for name in memory sqlite; do
  counts=$(awk '/ info request method=GET path=\/api\/auth\/session / {
      n++; if (!match($0, / status=2[0-9][0-9] /)) bad++ }
    END { printf "%d %d", n, bad }' "$tmp/$name.log")
  read -r logged bad <<<"$counts"
  [ "$bad" = 0 ] || die "$name: $bad of $logged logged session reads were not 2xx"
  [ "$logged" -gt 0 ] || die "$name: no session read in the server's access log"
  log "$name: $logged session reads in the server's access log, all 2xx"
done

if [ "$footprint" != off ]; then
  log "store footprint: $build_dir/store_footprint (FOOTPRINT_USERS=${FOOTPRINT_USERS:-100000}, FOOTPRINT_SESSIONS=${FOOTPRINT_SESSIONS:-1000000})"
  TMPDIR=$tmp timeout -k 5 1800 "$build_dir/store_footprint" || die "store_footprint failed"
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mem_rps=$(cut -d' ' -f1 "$tmp/memory.results" | median)
sql_rps=$(cut -d' ' -f1 "$tmp/sqlite.results" | median)
mem_p99=$(cut -d' ' -f2 "$tmp/memory.results" | median)
sql_p99=$(cut -d' ' -f2 "$tmp/sqlite.results" | median)
mem_cpu=$(cut -d' ' -f3 "$tmp/memory.results" | median)
sql_cpu=$(cut -d' ' -f3 "$tmp/sqlite.results" | median)
echo "# memory req/s by round: $(cut -d' ' -f1 "$tmp/memory.results" | tr '\n' ' ')"
echo "# sqlite req/s by round: $(cut -d' ' -f1 "$tmp/sqlite.results" | tr '\n' ' ')"
echo "# sqlite server's store after the run: $db_bytes bytes, $wal_bytes in its write-ahead log"
awk -v m="$mem_rps" -v s="$sql_rps" -v mp="$mem_p99" -v sp="$sql_p99" -v mc="$mem_cpu" \
    -v sc="$sql_cpu" 'BEGIN {
  printf "# median req/s: memory %.0f, sqlite %.0f\n", m, s
  printf "# median p99: memory %.2f ms, sqlite %.2f ms\n", mp, sp
  printf "# median req per server cpu-second: memory %.0f, sqlite %.0f (ratio %.3f)\n", mc, sc, sc / mc
  printf "# goal: sqlite / memory at least 0.7: %s\n", (s / m >= 0.7 ? "met" : "NOT met")
  printf "# columns: req/s ratio, sqlite / memory (medians of %d rounds)\n", '"$rounds"'
  printf "%.3f\n", s / m
}'
