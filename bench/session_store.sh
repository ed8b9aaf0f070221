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
# shellcheck source=SCRIPTDIR/server_lib.sh
. "$root/bench/server_lib.sh"

need sqlite3 sqlite3

rounds=${ROUNDS:-3}
footprint=${FOOTPRINT:-on}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive number, not '$rounds'"
wrk_seconds "${WRK_DURATION:-10s}" WRK_DURATION >/dev/null

bench_setup session-store
targets=(havrel-server)
[ "$footprint" = off ] || targets+=(store_footprint)
build_targets "${targets[@]}"

declare -A token
email=bench@example.com
password=bench-password-1
for name in memory sqlite; do
  case $name in
    memory) store=memory ;;
    sqlite) store="sqlite:$tmp/sqlite/havrel.db" ;;
  esac
  start_server "$name" --store "$store" --email-verification off
  server_reports "$name" "store=$store"
  log "$name: havrel-server pid ${pid[$name]}, port ${port[$name]}, --store $store"
  token[$name]=$(sign_in "$name" "$email" "$password")
  log "$name: registered $email, session answers 200"
done
# The SQLite server must really keep its accounts in the file, or we would compare memory with
# memory. Read-only, in WAL mode beside the running server.
in_file=$(sqlite3 -readonly "$tmp/sqlite/havrel.db" \
  "SELECT count(*) FROM users WHERE email = '$email'; SELECT count(*) FROM sessions;" \
  2>&1 | tr '\n' ' ') || die "cannot read the SQLite store: $in_file"
[[ $in_file =~ ^1\ [1-9][0-9]*\ $ ]] || die "the SQLite store file does not hold the user and session: '$in_file'"
log "sqlite: the store file holds the user and its session"

for round in $(seq 1 "$rounds"); do
  for name in memory sqlite; do
    wrk_round "$name" "$round" -H "Authorization: Bearer ${token[$name]}" /api/auth/session
    session_check "$name" "${token[$name]}" "$email"
  done
done

# Every request either server logged must have been answered 2xx; the logs are complete once the
# servers have stopped.
db_bytes=$(stat -c %s "$tmp/sqlite/havrel.db")
wal_bytes=$(stat -c %s "$tmp/sqlite/havrel.db-wal" 2>/dev/null || echo 0)
stop_server memory
stop_server sqlite
for name in memory sqlite; do
  access_log_check "$name" GET /api/auth/session "session reads"
done

if [ "$footprint" != off ]; then
  log "store footprint: $build_dir/store_footprint (FOOTPRINT_USERS=${FOOTPRINT_USERS:-100000}, FOOTPRINT_SESSIONS=${FOOTPRINT_SESSIONS:-1000000})"
  TMPDIR=$tmp timeout -k 5 1800 "$build_dir/store_footprint" || die "store_footprint failed"
fi

medians=$(results_medians "$tmp/memory.results"); read -r mem_rps mem_p99 mem_cpu <<<"$medians"
medians=$(results_medians "$tmp/sqlite.results"); read -r sql_rps sql_p99 sql_cpu <<<"$medians"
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
