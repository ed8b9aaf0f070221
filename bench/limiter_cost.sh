#!/usr/bin/env bash
# What the rate limiter adds to a request: havrel-server with --rate-limits on (the default limits)
# next to the same with --rate-limits off, both on the in-memory store, in one run, under two loads:
# session reads (GET /api/auth/session with a bearer token; the limiter has nothing to do there, so
# this shows any cost it puts on every request) and successful sign-ins (POST /api/auth/login with
# the right password, each a bcrypt verification at the server's cost 10; the limited server reads
# the client's and the account's failure counters before it compares the password).
#
# Both servers run side by side for the whole run, each with one registered user signed in. Each
# round loads the session reads on both servers, then the sign-ins on both; the server that goes
# first alternates from round to round (on, off / off, on / ...), so a machine whose speed drifts
# weighs on both alike. The idle server uses no CPU meanwhile (each round prints it); after a
# round of sign-ins the script waits until the server has hashed the ones still in flight.
#
# The sign-ins run with few connections (wrk -t2 -c8 by default), well below the server's hash
# queue (16 per core by default, 503 past it), and successful sign-ins do not count towards the
# failed-sign-in limits: every reply must be 200, on the limited server too, or the figure would
# be meaningless. After the rounds a probe shows the limiter really is on where it should be:
# wrong passwords for the user, as many as the default per-account limit allows, answer 401 on
# both servers, and one more answers 429 on the limited server and 401 on the other.
#
#   bench/limiter_cost.sh                      # 3 rounds, build dir ./build
#   ROUNDS=5 BUILD_DIR=build-bench bench/limiter_cost.sh
#   WRK_DURATION=5s SIGNIN_DURATION=5s bench/limiter_cost.sh      # shorter rounds
#
# Knobs: ROUNDS (3); the session reads WRK_THREADS (2), WRK_CONNS (64), WRK_DURATION (10s); the
# sign-ins SIGNIN_THREADS (2), SIGNIN_CONNS (8, at most the hash queue), SIGNIN_DURATION (10s);
# BUILD_DIR (./build).
#
# On the 2-core machine the defaults take about three minutes. Everything talks to 127.0.0.1 and
# runs in a temp folder; the servers are stopped by their PIDs on any exit. It fails when a session
# read is not 2xx or a sign-in is not 200: wrk's count of 4xx/5xx (the sign-ins' Lua script counts
# every status) after each round, and at the end every request line of both servers' access logs.
# The last line is the two ratios of median requests per second, on / off: session reads, then
# sign-ins.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=SCRIPTDIR/server_lib.sh
. "$root/bench/server_lib.sh"

rounds=${ROUNDS:-3}
signin_threads=${SIGNIN_THREADS:-2}
signin_conns=${SIGNIN_CONNS:-8}
signin_duration=${SIGNIN_DURATION:-10s}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive number, not '$rounds'"
[[ $signin_threads =~ ^[1-9][0-9]*$ ]] || die "SIGNIN_THREADS must be a positive number"
[[ $signin_conns =~ ^[1-9][0-9]*$ ]] || die "SIGNIN_CONNS must be a positive number"
[ "$signin_conns" -ge "$signin_threads" ] || die "SIGNIN_CONNS must be at least SIGNIN_THREADS"
# The server's hash queue holds 16 waiting sign-ins per core by default; more connections than
# that would get 503s.
[ "$signin_conns" -le $((16 * $(nproc))) ] \
  || die "SIGNIN_CONNS $signin_conns exceeds the server's hash queue ($((16 * $(nproc))))"
wrk_seconds "${WRK_DURATION:-10s}" WRK_DURATION >/dev/null
wrk_seconds "$signin_duration" SIGNIN_DURATION >/dev/null
goal_pct=3

bench_setup limiter-cost
build_targets havrel-server
# The per-account limit of failed sign-ins that the probe at the end runs into, as --help states
# the default.
account_limit=$("$build_dir/havrel-server" --help 2>&1 | awk '
  /--limit-signin-account/ { f = 1 }
  f && match($0, /\(default [0-9]+\//) { print substr($0, RSTART + 9, RLENGTH - 10); f = 0 }')
[[ $account_limit =~ ^[1-9][0-9]*$ ]] \
  || die "cannot read the default of --limit-signin-account from havrel-server --help"

declare -A token
email=bench@example.com
password=bench-password-1
sides=(on off)
for side in "${sides[@]}"; do
  start_server "$side" --store memory --email-verification off --rate-limits "$side"
  server_reports "$side" store=memory emailVerification=off "rateLimits=$side"
  log "$side: havrel-server pid ${pid[$side]}, port ${port[$side]}, --rate-limits $side"
  token[$side]=$(sign_in "$side" "$email" "$password")
  log "$side: registered $email, signed in, session answers 200"
done

login=$(login_json "$email" "$password")
for round in $(seq 1 "$rounds"); do
  order=("${sides[@]}")
  [ $((round % 2)) = 1 ] || order=(off on)
  for side in "${order[@]}"; do
    wrk_round "$side" "$round" -l "read $side" -o "$tmp/$side.read.results" \
      -H "Authorization: Bearer ${token[$side]}" /api/auth/session
    session_check "$side" "${token[$side]}" "$email"
  done
  for side in "${order[@]}"; do
    wrk_round "$side" "$round" -l "sign-in $side" -o "$tmp/$side.signin.results" \
      -t "$signin_threads" -c "$signin_conns" -d "$signin_duration" -p "$login" /api/auth/login
    wait_idle "$side"
    session_check "$side" "${token[$side]}" "$email"
  done
done

# The probe: the limited server refuses the wrong password past the per-account limit, the other
# never does. Both answer 401 up to the limit.
wrong=$(login_json "$email" "not-$password")
for side in "${sides[@]}"; do
  for _ in $(seq 1 "$account_limit"); do post "$side" /api/auth/login "$wrong" 401 >/dev/null; done
done
post on /api/auth/login "$wrong" 429 >/dev/null
post off /api/auth/login "$wrong" 401 >/dev/null
log "probe: $account_limit wrong passwords answered 401 on both; one more answered 429 on, 401 off"

# The access logs are complete once the servers have stopped. Every session read was 2xx, every
# sign-in 200 but the probe's: on the limited server exactly the limit of 401 and one 429, on the
# other one 401 more.
stop_server on
stop_server off
for side in "${sides[@]}"; do
  access_log_check "$side" GET /api/auth/session "session reads"
  want="401 $account_limit"
  [ "$side" = on ] && want+=" 429 1" || want="401 $((account_limit + 1))"
  got=$(access_log_statuses "$side" POST /api/auth/login | awk '$1 != 200' | tr '\n' ' ')
  [ "$got" = "$want " ] \
    || die "$side: sign-ins logged other than 200 besides the probe's ($want): $got"
  signins=$(access_log_statuses "$side" POST /api/auth/login | awk '$1 == 200 { print $2 }')
  [ "${signins:-0}" -gt 0 ] || die "$side: no successful sign-in in the server's access log"
  log "$side: $signins sign-ins in the server's access log, all 200 (besides the probe's $want)"
done

for what in read signin; do
  for side in "${sides[@]}"; do
    echo "# $side $what req/s by round: $(cut -d' ' -f1 "$tmp/$side.$what.results" | tr '\n' ' ')"
  done
done
ratios=()
for what in read signin; do
  case $what in read) title="session read" ;; signin) title="sign-in" ;; esac
  medians=$(results_medians "$tmp/on.$what.results"); read -r on_rps on_p99 on_cpu <<<"$medians"
  medians=$(results_medians "$tmp/off.$what.results"); read -r off_rps off_p99 off_cpu <<<"$medians"
  awk -v t="$title" -v n="$on_rps" -v f="$off_rps" -v np="$on_p99" -v fp="$off_p99" \
      -v nc="$on_cpu" -v fc="$off_cpu" -v goal="$goal_pct" 'BEGIN {
    cost = (1 - n / f) * 100
    printf "# %s, median req/s: on %.1f, off %.1f; on / off %.3f, cost %.1f %%\n",
      t, n, f, n / f, cost
    printf "# %s, median p99: on %.2f ms, off %.2f ms\n", t, np, fp
    printf "# %s, median req per server cpu-second: on %.1f, off %.1f (on / off %.3f)\n",
      t, nc, fc, nc / fc
    printf "# %s, goal: cost under %d %%: %s\n", t, goal, (cost < goal ? "met" : "NOT met")
  }'
  ratios+=("$(awk -v n="$on_rps" -v f="$off_rps" 'BEGIN { printf "%.3f", n / f }')")
done
echo "# columns: req/s ratio on / off, session read and sign-in (medians of $rounds rounds)"
echo "${ratios[*]}"
