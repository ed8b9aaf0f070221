#!/usr/bin/env bash
# What a second havrel-server on the same PostgreSQL database adds, measured in one run, with one
# table of ratios at the end. Everything runs on this machine: a private PostgreSQL 15 started by
# scripts/pg with fsync on (HAVREL_PG_FSYNC=on; the tests' clusters run with it off), the
# havrel-servers, wrk and whatever else the machine is doing. On 2 cores two instances cannot
# double anything: PostgreSQL, wrk and both servers share the same two cores, so a ratio near 1.0
# is what this machine allows, and what the rows show is how much of the machine one instance
# leaves unused that a second one takes up. Read the CPU columns with the ratios: they say where
# the cores went (the instances, PostgreSQL; the rest is wrk, the kernel and other work).
#
#   session 2/1        GET /api/auth/session with a bearer token of a session created by signing
#                      in, on two instances at once (one wrk on each, -t1 -c WRK_CONNS/2, run side
#                      by side, req/s summed) against one instance (the same two wrk, both on it).
#                      Ratio two / one.
#   signin 2/1         POST /api/auth/login, successful sign-ins, bcrypt at the cost the server
#                      hashed the password with (read from the database), --rate-limits off: two
#                      instances (one wrk each, -t1 -c SIGNIN_CONNS/2) against one (both wrk on
#                      it). Each sign-in writes a session row, a commit that waits for its WAL
#                      flush. Ratio two / one. Every server hashes on one thread per core at nice
#                      10, so other work on the machine at normal priority takes from this row most.
#   session pg/sqlite  the session reads of one instance on PostgreSQL (the "one" side of the first
#                      row) against one instance with --store sqlite:FILE, the same two wrk on it.
#                      Ratio PostgreSQL / SQLite.
#
# Every instance runs with --io-threads IO_THREADS (1) --workers WORKERS (2), the one-instance runs
# included (they are the same processes: the first of the pair, its partner idle meanwhile), and
# the PostgreSQL ones with --store-pool STORE_POOL (8). One I/O thread each gives the pair one per
# core; two workers each, one per core: a worker waits out one PostgreSQL round trip per session
# read, and a short try of 1/2, 1/4, 1/8, 2/2, 2/4 and 2/8 (I/O threads/workers, 5 s of session
# reads on one instance, load averages 3 to 9 from other work) showed none clearly ahead. The pool
# leaves room for the workers, the two hash threads and the sweeper. All of them run
# --email-verification off (a user is registered directly) and --rate-limits off (sign-ins are not
# counted; session reads never are). Both PostgreSQL instances use the schema "bench" of one
# database (?options=-csearch_path%3Dbench): the second finds the tables the first made, and a
# session made through either is read through the other (checked before the rounds).
#
# Each round measures the session reads (one PostgreSQL instance, two, SQLite) and then the
# sign-ins (one, two); even rounds run each group in the reverse order, so a slow drift of the
# machine does not favour one side. The servers and PostgreSQL stay up for the whole run and are
# measured warm. A figure is the median of its rounds; a ratio is the ratio of medians. Each run
# prints its worst p99 and slowest reply (of the two wrk), the instances' CPU (cores, each),
# PostgreSQL's (the postmaster and all its processes, exited ones included) and how busy the whole
# machine was; load averages come at the start and the end: work of others on the machine skews
# every row.
#
#   bench/scale_out.sh                          # 3 rounds of 10 s runs, build dir ./build
#   BUILD_DIR=build-bench ROUNDS=5 bench/scale_out.sh
#
# Knobs: ROUNDS (3); WRK_DURATION (10s, every wrk run); WRK_CONNS (64, session reads, split over
# the two wrk); SIGNIN_CONNS (8, split likewise; each half at most one server's hash queue);
# WRK_TIMEOUT (10s: a reply slower than that is a wrk socket error, which fails the run; wrk's own
# 2 s failed runs here on single session reads of 2 to 4.5 s in two-instance runs, none of it
# PostgreSQL statement time; the "slowest" figures show such stalls instead); IO_THREADS (1),
# WORKERS (2), STORE_POOL (8); BUILD_DIR (./build; configured as a Release build when it has no
# build.ninja yet); RUN_TIMEOUT (seconds the run may take from the end of the build, default
# 300 + ROUNDS * 5 * (WRK_DURATION + 30)).
#
# With the defaults it takes about three minutes here (185 s in one run), a minute per round.
# Everything talks to 127.0.0.1 and runs in temp folders. Each wrk is bounded by a timeout,
# scripts/pg and psql too; a watchdog stops the run past RUN_TIMEOUT, and on any exit the servers,
# wrk and PostgreSQL are stopped by their PIDs (scripts/pg stop for PostgreSQL); if this script is
# killed outright the watchdog stops what it left.
#
# It fails, instead of printing a figure, when a figure would mean nothing: a reply that is not
# 2xx (a sign-in not 200) in wrk's counts or in the servers' access logs afterwards, wrk socket
# errors (a refused or broken connection, a reply not there within WRK_TIMEOUT), a server that
# died, a session made on one instance that the other does not know, a PostgreSQL without fsync,
# or fewer sessions in the database than sign-ins wrk saw answered.
#
# The last line holds the ratios, machine-readable:
#
#   scale_out session.two_vs_one=R signin.two_vs_one=R session.pg_vs_sqlite=R
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=SCRIPTDIR/server_lib.sh
. "$root/bench/server_lib.sh"

rounds=${ROUNDS:-3}
duration=${WRK_DURATION:-10s}
conns=${WRK_CONNS:-64}
reply_timeout=${WRK_TIMEOUT:-10s}
signin_conns=${SIGNIN_CONNS:-8}
io_threads=${IO_THREADS:-1}
workers=${WORKERS:-2}
store_pool=${STORE_POOL:-8}

duration_s=$(wrk_seconds "$duration" WRK_DURATION)
wrk_seconds "$reply_timeout" WRK_TIMEOUT >/dev/null
for knob in ROUNDS:"$rounds" WRK_CONNS:"$conns" SIGNIN_CONNS:"$signin_conns" \
    IO_THREADS:"$io_threads" WORKERS:"$workers" STORE_POOL:"$store_pool" \
    RUN_TIMEOUT:"${RUN_TIMEOUT:-1}"; do
  [[ ${knob#*:} =~ ^[1-9][0-9]*$ ]] || die "${knob%%:*} must be a positive number, not '${knob#*:}'"
done
run_timeout=${RUN_TIMEOUT:-$((300 + rounds * 5 * (duration_s + 30)))}
# Two wrk of one thread each; a wrk needs a connection per thread.
[ "$conns" -ge 2 ] || die "WRK_CONNS must be at least 2 (one per wrk)"
[ "$signin_conns" -ge 2 ] || die "SIGNIN_CONNS must be at least 2 (one per wrk)"
[ $((signin_conns / 2)) -le $((16 * $(nproc))) ] \
  || die "SIGNIN_CONNS/2 exceeds a server's hash queue ($((16 * $(nproc))))"

need psql postgresql-client
bench_setup scale-out
export WRK_DURATION=$duration

# PostgreSQL's folder is not under $tmp: its server runs as nobody under root and must reach it.
pgdir=
watchdog_pid=
scale_cleanup() {
  [ -z "$watchdog_pid" ] || stop_pid "$watchdog_pid"
  for p in "${wrk_pids[@]}"; do stop_pid "$p"; done
  wrk_pids=()
  for name in "${!pid[@]}"; do stop_pid "${pid[$name]}"; done
  if [ -n "$pgdir" ]; then
    stop_pg "$pgdir"
  fi
  bench_cleanup
}
trap scale_cleanup EXIT

loadavg_start=$(cut -d' ' -f1-3 /proc/loadavg)
log "bench/scale_out.sh: ROUNDS=$rounds WRK_DURATION=$duration WRK_TIMEOUT=$reply_timeout" \
  "WRK_CONNS=$conns SIGNIN_CONNS=$signin_conns IO_THREADS=$io_threads WORKERS=$workers" \
  "STORE_POOL=$store_pool, $(nproc) cpus, loadavg $loadavg_start"
t_start=$(date +%s)

export BUILD_DIR=${BUILD_DIR:-$root/build}
build_cmake_flags=(-DCMAKE_BUILD_TYPE=Release)
build_targets havrel-server
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[ "$build_type" = Release ] \
  || echo "# warning: $build_dir is a '${build_type:-default}' build, not Release" >&2

server_exe=$(realpath "$build_dir/havrel-server")
# Past RUN_TIMEOUT the watchdog stops the run, and what a vanished run left behind.
start_watchdog "$run_timeout" "$server_exe"

# --- PostgreSQL
pgdir=$(mktemp -d /tmp/havrel-scale-pg.XXXXXX)
echo "pg $pgdir" >>"$tmp/started"
log "starting PostgreSQL (fsync on) in $pgdir"
pg_env=$(HAVREL_PG_FSYNC=on timeout -k 5 120 "$root/scripts/pg" start "$pgdir" 2>"$tmp/pg-start.log") \
  || { cat "$tmp/pg-start.log" >&2; die "scripts/pg start failed"; }
eval "$pg_env"
if [ -z "${HAVREL_TEST_POSTGRES:-}" ] || [ -z "${PGPASSFILE:-}" ]; then
  die "scripts/pg printed no server: $pg_env"
fi
export PGPASSFILE PGCONNECT_TIMEOUT=10
pg_uri=$HAVREL_TEST_POSTGRES
unset HAVREL_TEST_POSTGRES
postmaster=$(head -n 1 "$pgdir/data/postmaster.pid")
[[ $postmaster =~ ^[0-9]+$ ]] || die "no postmaster PID in $pgdir/data/postmaster.pid"

# sql QUERY: runs it in the benchmark's database, unaligned rows on stdout.
sql() { timeout -k 5 30 psql "$pg_uri" -X -q -At -v ON_ERROR_STOP=1 -c "$1"; }
[ "$(sql 'SHOW fsync')" = on ] || die "PostgreSQL runs without fsync"
log "PostgreSQL: $(sql 'SELECT version()' | cut -d' ' -f1-2), postmaster $postmaster," \
  "fsync $(sql 'SHOW fsync'), synchronous_commit $(sql 'SHOW synchronous_commit')"
sql 'CREATE SCHEMA bench'
store_uri="$pg_uri?options=-csearch_path%3Dbench"

# pg_ticks: CPU clock ticks PostgreSQL has used so far: the postmaster's own, those of its exited
# children it reaped (cutime, cstime) and those of its running children.
pg_ticks() {
  local kids
  kids=$(ps -o pid= --ppid "$postmaster" | tr '\n' ' ')
  # shellcheck disable=SC2086 # one PID a word
  awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$postmaster/stat" 2>/dev/null \
    | { read -r own; echo $(( ${own:-0} + $(cpu_ticks $kids) )); }
}

# machine_ticks: "busy total" clock ticks of all CPUs so far, from /proc/stat.
machine_ticks() { awk '$1 == "cpu" { t = 0; for (i = 2; i <= 9; i++) t += $i; print t - $5 - $6, t }' /proc/stat; }

# --- the servers
email=bench@example.com
password=bench-password-1
flags=(--email-verification off --rate-limits off --io-threads "$io_threads" --workers "$workers")
for name in pg1 pg2; do
  start_server "$name" --store "$store_uri" --store-pool "$store_pool" "${flags[@]}"
  echo "server ${pid[$name]}" >>"$tmp/started"
  server_reports "$name" "store=\"$store_uri\"" emailVerification=off rateLimits=off \
    ioThreads="$io_threads" workers="$workers"
  log "$name: havrel-server pid ${pid[$name]}, port ${port[$name]}"
done
sqlite_file=$tmp/sqlite/havrel.db
start_server sqlite --store "sqlite:$sqlite_file" "${flags[@]}"
echo "server ${pid[sqlite]}" >>"$tmp/started"
server_reports sqlite "store=sqlite:$sqlite_file" emailVerification=off rateLimits=off \
  ioThreads="$io_threads" workers="$workers"
[ -s "$sqlite_file" ] || die "sqlite: no store file at $sqlite_file"
log "sqlite: havrel-server pid ${pid[sqlite]}, port ${port[sqlite]}"

declare -A token=()
token[pg1]=$(sign_in pg1 "$email" "$password")
token[pg2]=$(log_in pg2 "$email" "$password")
token[sqlite]=$(sign_in sqlite "$email" "$password")
# One database behind both: each instance knows the session the other made.
session_check pg2 "${token[pg1]}" "$email"
session_check pg1 "${token[pg2]}" "$email"
in_db=$(sql "SELECT substr(password_hash, 1, 7) FROM bench.users WHERE email = '$email';
  SELECT count(*) FROM bench.sessions" | tr '\n' ' ')
[[ $in_db =~ ^\$2[aby]\$([0-9][0-9])\$\ ([0-9]+)\ $ ]] \
  || die "the database does not hold the user with a bcrypt hash: '$in_db'"
bcrypt_cost=${BASH_REMATCH[1]}
[ "${BASH_REMATCH[2]}" = 2 ] || die "the database holds ${BASH_REMATCH[2]} sessions, not the 2 just made"
log "PostgreSQL holds the user (bcrypt cost $bcrypt_cost) and both sessions; each instance reads the other's"

login=$(login_json "$email" "$password")
post_script "$tmp/login.lua" "$login"

# spread_run ROUND KEY KIND TARGET...: one wrk -t1 per TARGET (a server name; the same name twice
# puts both on it), all at once: KIND session reads (GET with each target's token) or signin
# (POSTs of the sign-in). Prints each report and a "# round" line; appends "req/s worst-p99-ms
# slowest-reply-ms pg1-cores pg2-cores sqlite-cores postgres-cores machine-busy-%" to
# $tmp/KEY.results.
spread_run() {
  local round=$1 key=$2 kind=$3; shift 3
  local targets=("$@") n=$# c total_conns posted='' args=() t i t0 t1 pgt0 pgt1 m0 m1
  local rps=0 p99=0 slowest=0 reqs=0
  case $kind in
    session) total_conns=$conns ;;
    signin) total_conns=$signin_conns posted=yes ;;
  esac
  c=$((total_conns / n))
  declare -A ticks0=() ticks1=()
  log "round $round, $key: ${targets[*]}, wrk -t1 -c$c -d$duration --timeout $reply_timeout each (loadavg $(cut -d' ' -f1-3 /proc/loadavg))"
  for t in "${!pid[@]}"; do ticks0[$t]=$(cpu_ticks "${pid[$t]}"); done
  pgt0=$(pg_ticks)
  m0=$(machine_ticks)
  t0=$(date +%s.%N)
  for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if [ "$kind" = session ]; then
      args=(-H "Authorization: Bearer ${token[$t]}" "$(server_url "$t" /api/auth/session)")
    else
      args=(-s "$tmp/login.lua" "$(server_url "$t" /api/auth/login)")
    fi
    wrk_start "$tmp/wrk.$i.out" "$duration_s" -t1 -c"$c" -d"$duration" --timeout "$reply_timeout" \
      --latency "${args[@]}"
  done
  wrk_wait
  t1=$(date +%s.%N)
  for t in "${!pid[@]}"; do ticks1[$t]=$(cpu_ticks "${pid[$t]}"); done
  pgt1=$(pg_ticks)
  m1=$(machine_ticks)
  for i in "${!targets[@]}"; do
    t=${targets[$i]}
    wrk_figures "$t" "$tmp/wrk.$i.out" "${wrk_rcs[$i]}" "$posted"
    if grep -q 'Socket errors' "$tmp/wrk.$i.out"; then die "$key: wrk reported socket errors"; fi
    rps=$(awk -v a="$rps" -v b="$wrk_rps" 'BEGIN { print a + b }')
    reqs=$((reqs + wrk_reqs))
    p99=$(awk -v a="$p99" -v b="$wrk_p99" 'BEGIN { print (b > a) ? b : a }')
    slowest=$(awk -v a="$slowest" -v b="$wrk_max" 'BEGIN { print (b > a) ? b : a }')
    if [ "$kind" = session ]; then session_check "$t" "${token[$t]}" "$email"; fi
  done
  if [ "$kind" = signin ]; then
    echo "$reqs" >>"$tmp/signins.answered"
    for t in $(printf '%s\n' "${targets[@]}" | sort -u); do wait_idle "$t"; done
  fi
  awk -v r="$round" -v k="$key" -v rps="$rps" -v p99="$p99" -v max="$slowest" -v hz="$(getconf CLK_TCK)" \
      -v wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
      -v a="$((ticks1[pg1] - ticks0[pg1]))" -v b="$((ticks1[pg2] - ticks0[pg2]))" \
      -v s="$((ticks1[sqlite] - ticks0[sqlite]))" -v pg="$((pgt1 - pgt0))" \
      -v m0="$m0" -v m1="$m1" -v out="$tmp/$key.results" 'BEGIN {
    split(m0, x, " "); split(m1, y, " ")
    busy = (y[2] > x[2]) ? 100 * (y[1] - x[1]) / (y[2] - x[2]) : 0
    printf "# round %d %-14s req/s %8.1f  worst p99 %7.2f ms  slowest %7.2f ms  cores: pg1 %.2f pg2 %.2f sqlite %.2f postgres %.2f  machine busy %3.0f%%\n",
      r, k, rps, p99, max, a / hz / wall, b / hz / wall, s / hz / wall, pg / hz / wall, busy
    printf "%s %s %s %.3f %.3f %.3f %.3f %.1f\n", rps, p99, max, a / hz / wall, b / hz / wall,
      s / hz / wall, pg / hz / wall, busy >>out
  }'
}

session_runs=("session.pg.one pg1 pg1" "session.pg.two pg1 pg2" "session.sqlite sqlite sqlite")
signin_runs=("signin.pg.one pg1 pg1" "signin.pg.two pg1 pg2")
: >"$tmp/signins.answered"
for round in $(seq 1 "$rounds"); do
  order=("${session_runs[@]}")
  if [ $((round % 2)) = 0 ]; then order=("${session_runs[2]}" "${session_runs[1]}" "${session_runs[0]}"); fi
  for run in "${order[@]}"; do
    read -ra r <<<"$run"
    spread_run "$round" "${r[0]}" session "${r[@]:1}"
  done
  order=("${signin_runs[@]}")
  if [ $((round % 2)) = 0 ]; then order=("${signin_runs[1]}" "${signin_runs[0]}"); fi
  for run in "${order[@]}"; do
    read -ra r <<<"$run"
    spread_run "$round" "${r[0]}" signin "${r[@]:1}"
  done
done

# Every sign-in wrk saw answered 200 made a session row before its reply; the database must hold
# at least that many besides the two of the setup.
answered=$(awk '{ s += $1 } END { print s + 0 }' "$tmp/signins.answered")
in_db=$(sql 'SELECT count(*) FROM bench.sessions')
[ "$in_db" -ge $((answered + 2)) ] \
  || die "PostgreSQL holds $in_db sessions, fewer than the $answered sign-ins answered plus 2"
log "PostgreSQL holds $in_db sessions for $answered sign-ins answered in the rounds (and 2 before)"

# The servers' access logs are complete once they have stopped.
for name in pg1 pg2 sqlite; do stop_server "$name"; done
for name in pg1 pg2 sqlite; do access_log_check "$name" GET /api/auth/session "session reads"; done
for name in pg1 pg2; do access_log_check "$name" POST /api/auth/login "sign-ins" 200; done

# column KEY N: the Nth column of KEY's results, round by round, on one line.
column_of() { cut -d' ' -f"$2" "$tmp/$1.results" | tr '\n' ' '; }
# med KEY N: the median of that column.
med() { cut -d' ' -f"$2" "$tmp/$1.results" | median; }
# cores KEY: "pg1+pg2 / postgres" medians of that run's CPU in cores (sqlite's for the SQLite run).
cores() {
  if [ "$1" = session.sqlite ]; then
    printf '%.2f / -' "$(med "$1" 6)"
  else
    printf '%.2f / %.2f' "$(awk -v a="$(med "$1" 4)" -v b="$(med "$1" 5)" 'BEGIN { print a + b }')" "$(med "$1" 7)"
  fi
}

echo
for key in session.pg.one session.pg.two session.sqlite signin.pg.one signin.pg.two; do
  echo "# $key by round: req/s $(column_of "$key" 1)| worst p99 ms $(column_of "$key" 2)|" \
    "slowest ms $(column_of "$key" 3)| cores pg1 $(column_of "$key" 4)| pg2 $(column_of "$key" 5)|" \
    "sqlite $(column_of "$key" 6)| postgres $(column_of "$key" 7)|" \
    "machine busy % $(column_of "$key" 8)"
done
loadavg_end=$(cut -d' ' -f1-3 /proc/loadavg)
echo "# run took $(($(date +%s) - t_start)) s; loadavg at start $loadavg_start, at end $loadavg_end"
echo "# bcrypt cost $bcrypt_cost; every instance --io-threads $io_threads --workers $workers;" \
  "PostgreSQL ones --store-pool $store_pool; PostgreSQL fsync on"
echo

ratios=()
rows=("measurement|ours req/s|baseline req/s|ratio|cores ours: havrel / postgres|cores baseline: havrel / postgres")
# row TITLE KEY OURS_RUN BASE_RUN
row() {
  local ours base ratio
  ours=$(med "$3" 1)
  base=$(med "$4" 1)
  ratio=$(awk -v o="$ours" -v b="$base" 'BEGIN { printf "%.3f", o / b }')
  rows+=("$1|$(printf '%.1f' "$ours")|$(printf '%.1f' "$base")|$ratio|$(cores "$3")|$(cores "$4")")
  ratios+=("$2=$ratio")
}
row "GET /api/auth/session, 2 instances vs 1 (PostgreSQL)" session.two_vs_one session.pg.two session.pg.one
row "POST /api/auth/login, 2 instances vs 1 (PostgreSQL)" signin.two_vs_one signin.pg.two signin.pg.one
row "GET /api/auth/session, 1 instance PostgreSQL vs SQLite" session.pg_vs_sqlite session.pg.one session.sqlite
printf '%s\n' "${rows[@]}" | column -t -s '|' -o '  '
echo
echo "# columns: scale_out KEY=RATIO (ours / baseline, per row of the table)"
echo "scale_out ${ratios[*]}"
