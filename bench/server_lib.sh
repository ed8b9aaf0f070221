# shellcheck shell=bash
# What the benchmarks that drive havrel-server processes share: building the server, starting any
# number of named servers side by side (each with its own flags, folder and log), signing a user
# in, one wrk round against a server with its figures appended to a results file, medians, and the
# check of a server's access log. Source it after `set -euo pipefail`; it sources the shared
# baseline helpers (need, die, log, stop_pid, cpu_ticks, BENCH_HOST) itself.
#
#   . "$root/bench/server_lib.sh"
#   bench_setup my-bench                      # temp dir $tmp, cleanup of everything on exit
#   build_targets havrel-server               # in BUILD_DIR (default ./build); sets $build_dir
#   start_server a --store memory --email-verification off
#   tok=$(sign_in a bench@example.com bench-password-1)
#   wrk_round a 1 -H "Authorization: Bearer $tok" /api/auth/session
#   stop_server a
#   access_log_check a GET /api/auth/session "session reads"
#
# State it keeps, for the scripts to read: $tmp (the run's folder under /tmp), $build_dir, and the
# associative arrays pid[NAME] and port[NAME] of the servers started. Everything talks to
# $BENCH_HOST (127.0.0.1); every wrk run and every curl is bounded in time.

bench_lib_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=/dev/null
. "${HAVREL_SHARED_BENCH:-$bench_lib_root/../shared/bench}/lib.sh"

declare -A pid=() port=()
tmp=
build_dir=
wrk_pid=
# PIDs of wrk runs started by wrk_start, stopped with the rest on exit.
wrk_pids=()
wrk_rcs=()
wrk_rps='' wrk_reqs='' wrk_p99='' wrk_max=''
# Extra cmake flags for a build folder that build_targets configures (none by default).
build_cmake_flags=()

# bench_setup NAME: checks the tools, makes the run's folder /tmp/havrel-NAME.XXXXXX ($tmp) and
# arms the cleanup: on any exit every server started and a running wrk (wrk_round's or wrk_start's)
# are stopped by their PIDs and the folder is removed.
bench_setup() {
  need wrk wrk
  need curl curl
  need timeout coreutils
  tmp=$(mktemp -d "/tmp/havrel-$1.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

bench_cleanup() {
  local name
  [ -z "${wrk_pid:-}" ] || stop_pid "$wrk_pid"
  for name in "${wrk_pids[@]}"; do stop_pid "$name"; done
  for name in "${!pid[@]}"; do stop_pid "${pid[$name]}"; done
  [ -z "${tmp:-}" ] || rm -rf "$tmp"
}

# start_watchdog SECONDS SERVER_EXE: past SECONDS from now it sends this script SIGTERM (its trap
# stops everything). If the script vanishes without its cleanup (SIGKILL), it stops what the
# script listed in $tmp/started itself, one "server PID" or "pg DIR" a line: a server only while
# its PID still runs SERVER_EXE, a PostgreSQL folder of scripts/pg. Sets $watchdog_pid.
start_watchdog() {
  local main_pid=$$ limit=$1 server_exe=$2
  local deadline=$(($(date +%s) + limit))
  : >"$tmp/started"
  (
    set +e
    while kill -0 "$main_pid" 2>/dev/null; do
      if [ "$(date +%s)" -ge "$deadline" ]; then
        echo "error: the run took longer than RUN_TIMEOUT=$limit s; stopping it" >&2
        kill -TERM "$main_pid"
        exit 0
      fi
      sleep 1
    done
    while read -r what id; do
      case $what in
        server) [ "$(readlink "/proc/$id/exe" 2>/dev/null)" != "$server_exe" ] || kill -TERM "$id" ;;
        pg) timeout -k 5 90 "$bench_lib_root/scripts/pg" stop "$id" >/dev/null 2>&1 ;;
      esac
    done <"$tmp/started"
    rm -rf "$tmp"
  ) </dev/null &
  # shellcheck disable=SC2034  # for the caller's cleanup
  watchdog_pid=$!
}

# stop_pg DIR: stops the PostgreSQL server scripts/pg runs in DIR and removes DIR; a failure is
# shown with the server's words and warned about, never fatal (it runs in cleanups).
stop_pg() {
  timeout -k 5 90 "$bench_lib_root/scripts/pg" stop "$1" >"$tmp/pg-stop.log" 2>&1 \
    || { cat "$tmp/pg-stop.log" >&2; echo "# warning: scripts/pg stop $1 failed" >&2; }
  rmdir "$1" 2>/dev/null || true
}

# build_targets TARGET...: configures BUILD_DIR (default ./build of the repository; a relative
# path is taken from the repository) when it has no build.ninja yet, with $build_cmake_flags, and
# builds the targets, at most BUILD_JOBS (default 2) compile jobs at once. Sets $build_dir.
build_targets() {
  build_dir=${BUILD_DIR:-$bench_lib_root/build}
  case $build_dir in /*) ;; *) build_dir=$bench_lib_root/$build_dir ;; esac
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S "$bench_lib_root" -B "$build_dir" -G Ninja "${build_cmake_flags[@]}" >"$tmp/cmake.log" 2>&1 \
      || { cat "$tmp/cmake.log" >&2; die "cmake configure failed"; }
  fi
  log "building $* in $build_dir"
  cmake --build "$build_dir" -j "${BUILD_JOBS:-2}" --target "$@" >"$tmp/build.log" 2>&1 \
    || { tail -n 40 "$tmp/build.log" >&2; die "build failed"; }
}

# wrk_seconds DURATION [KNOB]: wrk's -d (10s, 1m or a bare number of seconds) in whole seconds;
# fails on anything else, naming KNOB (the variable it came from). A script calls it on its knobs
# before it builds, so a typo fails at once.
wrk_seconds() {
  local d=$1 knob=${2:-the wrk duration} s
  case $d in
    *[0-9]s) s=${d%s} ;;
    *[0-9]m) s=${d%m}; [[ $s =~ ^[0-9]+$ ]] && s=$(( s * 60 )) ;;
    *[0-9]) s=$d ;;
    *) die "$knob must be like 10s or 1m, not '$d'" ;;
  esac
  [[ $s =~ ^[1-9][0-9]*$ ]] || die "$knob must be a whole number of seconds or minutes, not '$d'"
  echo "$s"
}

# start_server NAME FLAG...: havrel-server on $BENCH_HOST, a port of its own choosing, with these
# flags, run in its own folder $tmp/NAME (so nothing it writes by default lands in the working
# directory) with its log in $tmp/NAME.log. Waits for the "havrel-server listening" line and sets
# pid[NAME] and port[NAME].
start_server() {
  local name=$1 p=; shift
  [ -z "${pid[$name]:-}" ] || die "a server named $name is already running"
  mkdir -p "$tmp/$name"
  (cd "$tmp/$name" && exec "$build_dir/havrel-server" --listen "$BENCH_HOST:0" "$@") \
    2>"$tmp/$name.log" &
  pid[$name]=$!
  for _ in $(seq 1 100); do
    p=$(sed -n 's/.*havrel-server listening address=[^ ]*:\([0-9]*\) .*/\1/p' "$tmp/$name.log")
    [ -n "$p" ] && break
    kill -0 "${pid[$name]}" 2>/dev/null || { cat "$tmp/$name.log" >&2; die "$name server exited"; }
    sleep 0.1
  done
  [ -n "$p" ] || die "$name server did not report its address"
  port[$name]=$p
}

# server_reports NAME KEY=VALUE...: the server's "havrel-server listening" line shows each of these
# settings, or we stop (a flag that did not take would make the comparison meaningless).
server_reports() {
  local name=$1 kv; shift
  for kv in "$@"; do
    grep -q "havrel-server listening .* $kv " "$tmp/$name.log" \
      || { cat "$tmp/$name.log" >&2; die "$name server does not report $kv"; }
  done
}

# stop_server NAME: stops it (SIGTERM, then SIGKILL after ~5 s); its access log is complete after.
stop_server() {
  stop_pid "${pid[$1]:-}"
  unset "pid[$1]"
}

# wait_idle NAME [SECONDS]: waits until the server used no CPU for 0.3 s, at most SECONDS (10):
# requests still in flight when a wrk run stops (a sign-in hashing, say) then do not run into the
# next round.
wait_idle() {
  local name=$1 limit=${2:-10} a b
  b=$(cpu_ticks "${pid[$name]}")
  for _ in $(seq 1 $((limit * 10 / 3))); do
    sleep 0.3
    a=$b; b=$(cpu_ticks "${pid[$name]}")
    [ "$a" != "$b" ] || return 0
  done
  echo "# warning: $name server still busy after ${limit}s" >&2
}

# server_url NAME PATH
server_url() { echo "http://$BENCH_HOST:${port[$1]}$2"; }

# post NAME PATH JSON WANT_STATUS: the reply body on stdout; fails on any other status.
post() {
  local name=$1 path=$2 body=$3 want=$4 status
  status=$(curl -sS --max-time 20 -o "$tmp/reply" -w '%{http_code}' \
    -H 'Content-Type: application/json' --data "$body" "$(server_url "$name" "$path")") \
    || die "$name: POST $path failed"
  [ "$status" = "$want" ] || die "$name: POST $path answered $status, not $want: $(cat "$tmp/reply")"
  cat "$tmp/reply"
}

# session_check NAME TOKEN EMAIL: the session endpoint answers 200 with this user, or we stop.
session_check() {
  local name=$1 token=$2 email=$3 status
  status=$(curl -sS --max-time 10 -o "$tmp/reply" -w '%{http_code}' \
    -H "Authorization: Bearer $token" "$(server_url "$name" /api/auth/session)") \
    || die "$name: GET /api/auth/session failed"
  [ "$status" = 200 ] || die "$name: GET /api/auth/session answered $status: $(cat "$tmp/reply")"
  grep -qF "\"email\":\"$email\"" "$tmp/reply" \
    || die "$name: the session reply is not the signed-in user's: $(cat "$tmp/reply")"
}

# login_json EMAIL PASSWORD: the body of a sign-in with these credentials.
login_json() { echo "{\"identifier\":\"$1\",\"password\":\"$2\"}"; }

# log_in NAME EMAIL PASSWORD: signs an existing user in (200), checks the session endpoint with
# the token and prints the token. Call it as tok=$(log_in ...) under set -e.
log_in() {
  local name=$1 email=$2 password=$3 reply tok
  reply=$(post "$name" /api/auth/login "$(login_json "$email" "$password")" 200)
  tok=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$reply")
  [ -n "$tok" ] || die "$name: no token in the login reply: $reply"
  session_check "$name" "$tok" "$email"
  echo "$tok"
}

# sign_in NAME EMAIL PASSWORD: registers the user (201; the server must run with
# --email-verification off), then log_in. Call it as tok=$(sign_in ...) under set -e, so a failure
# stops the script.
sign_in() {
  local name=$1 email=$2 password=$3
  post "$name" /api/auth/register \
    "{\"name\":\"bench\",\"email\":\"$email\",\"password\":\"$password\"}" 201 >/dev/null
  log_in "$name" "$email" "$password"
}

# latency_ms WHICH: a latency of a wrk --latency report on stdin, in milliseconds: WHICH is a
# percentile of its distribution (99%) or max, the largest of its thread stats.
latency_ms() {
  awk -v which="$1" '
    which == "max" && $1 == "Latency" && $2 != "Distribution" { v = $4 }
    which != "max" && $1 == which { v = $2 }
    v != "" {
      unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000
      printf "%.2f\n", v
      exit
    }'
}

# p99_ms: the 99th percentile of a wrk --latency report on stdin, in milliseconds.
p99_ms() { latency_ms 99%; }

# median: the median of the numbers on stdin, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# results_medians FILE: the medians of a results file's columns, "rps p99 req-per-server-cpu-s".
results_medians() {
  local col out=()
  [ -s "$1" ] || die "no results in $1"
  for col in 1 2 3; do out+=("$(cut -d' ' -f"$col" "$1" | median)"); done
  echo "${out[*]}"
}

# post_script FILE JSON: writes a wrk Lua script that sends JSON as a POST with
# Content-Type: application/json, counts every reply that is not 2xx and prints
# "non-2xx replies: N (last status S)" when wrk is done.
post_script() {
  [[ $2 != *']==]'* ]] || die "the POST body must not hold ]==]"
  cat >"$1" <<EOF
wrk.method = "POST"
wrk.body = [==[$2]==]
wrk.headers["Content-Type"] = "application/json"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0; last = 0 end
function response(status, headers, body)
  if status < 200 or status > 299 then bad = bad + 1; last = status end
end
function done(summary, latency, requests)
  local n, s = 0, 0
  for _, t in ipairs(threads) do
    n = n + t:get("bad")
    if t:get("last") ~= 0 then s = t:get("last") end
  end
  io.write(string.format("non-2xx replies: %d (last status %d)\n", n, s))
end
EOF
}

# wrk_round NAME ROUND [-t THREADS] [-c CONNS] [-d DURATION] [-H HEADER]... [-p JSON]
#           [-l LABEL] [-o RESULTS] PATH
# One wrk --latency run against that server: GET PATH with the headers, or with -p a POST of JSON
# through a wrk Lua script. Defaults: WRK_THREADS (2), WRK_CONNS (64), WRK_DURATION (10s), label
# NAME, results file $tmp/NAME.results. Prints wrk's report and a "# round" line (req/s, p99,
# the server's CPU in cores and requests per server CPU-second, and the CPU the other servers used
# meanwhile), and appends "rps p99 req-per-server-cpu-s" to the results file. Fails when wrk
# fails, when any reply was not 2xx (wrk's count of 4xx/5xx, or with -p every status) and when the
# server died.
wrk_round() {
  local name=$1 round=$2; shift 2
  local threads=${WRK_THREADS:-2} conns=${WRK_CONNS:-64} duration=${WRK_DURATION:-10s}
  local label=$name results="$tmp/$name.results" body="" opt
  local headers=()
  OPTIND=1
  while getopts 't:c:d:H:p:l:o:' opt; do
    case $opt in
      t) threads=$OPTARG ;;
      c) conns=$OPTARG ;;
      d) duration=$OPTARG ;;
      H) headers+=(-H "$OPTARG") ;;
      p) body=$OPTARG ;;
      l) label=$OPTARG ;;
      o) results=$OPTARG ;;
      *) die "wrk_round: unknown option" ;;
    esac
  done
  shift $((OPTIND - 1))
  [ $# = 1 ] || die "wrk_round: one PATH expected"
  local url dur_s script=() others=() other rc=0 t0 t1 ticks0 ticks1 idle0=0 idle1=0
  url=$(server_url "$name" "$1")
  dur_s=$(wrk_seconds "$duration")
  if [ -n "$body" ]; then
    post_script "$tmp/post.lua" "$body"
    script=(-s "$tmp/post.lua")
  fi
  for other in "${!pid[@]}"; do [ "$other" = "$name" ] || others+=("${pid[$other]}"); done
  local shown="wrk -t$threads -c$conns -d$duration --latency ${script[*]}${script[*]:+ }$url"
  log "round $round, $label: $shown (loadavg $(cut -d' ' -f1-3 /proc/loadavg))"
  ticks0=$(cpu_ticks "${pid[$name]}")
  [ ${#others[@]} = 0 ] || idle0=$(cpu_ticks "${others[@]}")
  t0=$(date +%s.%N)
  wrk_start "$tmp/wrk.out" "$dur_s" -t"$threads" -c"$conns" -d"$duration" --latency \
    "${script[@]}" "${headers[@]}" "$url"
  wrk_wait
  rc=${wrk_rcs[0]}
  t1=$(date +%s.%N)
  ticks1=$(cpu_ticks "${pid[$name]}")
  [ ${#others[@]} = 0 ] || idle1=$(cpu_ticks "${others[@]}")
  wrk_figures "$name" "$tmp/wrk.out" "$rc" "$body"
  local rps=$wrk_rps reqs=$wrk_reqs p99=$wrk_p99
  awk -v n="$label" -v r="$round" -v rps="$rps" -v p99="$p99" -v reqs="$reqs" \
      -v d=$((ticks1 - ticks0)) -v idle=$((idle1 - idle0)) -v hz="$(getconf CLK_TCK)" \
      -v t0="$t0" -v t1="$t1" 'BEGIN {
    cpu = d / hz; wall = t1 - t0
    printf "# round %d %-6s req/s %9.0f  p99 %6.2f ms  server cpu %.2f cores  req/server-cpu-s %6.0f  (idle server: %.2f cpu-s)\n",
      r, n, rps, p99, cpu / wall, (cpu > 0 ? reqs / cpu : 0), idle / hz
  }'
  awk -v rps="$rps" -v p99="$p99" -v reqs="$reqs" -v d=$((ticks1 - ticks0)) \
      -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "%s %s %.2f\n", rps, p99, (d > 0 ? reqs / (d / hz) : 0) }' >>"$results"
}

# wrk_start OUT SECONDS WRK_ARG...: starts wrk with these arguments (its -d being SECONDS) in the
# background, its report in OUT. wrk stops by itself after -d; a timeout 30 s later stops one that
# does not. Several may run at once; wrk_wait waits for them. They run as background children we
# wait for, so a signal to the script runs the cleanup at once.
wrk_start() {
  local report=$1 seconds=$2; shift 2
  timeout -k 5 $((seconds + 30)) wrk "$@" >"$report" 2>&1 &
  wrk_pids+=("$!")
}

# wrk_wait: waits for every wrk that wrk_start started; their exit statuses, in the order they
# were started, go to the array wrk_rcs.
wrk_wait() {
  local p rc
  wrk_rcs=()
  for p in "${wrk_pids[@]}"; do
    rc=0
    wait "$p" || rc=$?
    wrk_rcs+=("$rc")
  done
  wrk_pids=()
}

# wrk_figures NAME OUT RC [POSTED]: prints the wrk report in OUT (of a run against server NAME that
# exited with RC; POSTED non-empty when it ran post_script's script) and reads its figures into
# wrk_rps, wrk_reqs, wrk_p99 and wrk_max (ms). Fails when wrk failed, when any reply was not 2xx
# (wrk's count of 4xx/5xx, or for a POST every status), when the figures are missing and when the
# server died; warns on socket errors.
wrk_figures() {
  local name=$1 out rc=$3 posted=${4:-}
  out=$(cat "$2")
  printf '%s\n' "$out"
  [ "$rc" = 0 ] || die "wrk failed (exit $rc)"
  ! grep -q 'Non-2xx or 3xx responses' <<<"$out" || die "$name answered non-2xx during the run"
  if [ -n "$posted" ]; then
    grep -q '^non-2xx replies: 0 ' <<<"$out" || die "$name answered non-2xx during the run"
  fi
  ! grep -q 'Socket errors' <<<"$out" || echo "# warning: wrk reported socket errors" >&2
  wrk_rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  wrk_reqs=$(awk '/ requests in / {print $1}' <<<"$out")
  wrk_p99=$(p99_ms <<<"$out")
  # shellcheck disable=SC2034 # read by the scripts that call it
  wrk_max=$(latency_ms max <<<"$out")
  if [ -z "$wrk_rps" ] || [ -z "$wrk_reqs" ]; then die "could not read wrk's figures"; fi
  kill -0 "${pid[$name]}" 2>/dev/null || die "$name server died during the run"
}

# access_log_statuses NAME METHOD PATH: "STATUS COUNT" for every status the server logged for
# requests of that method and path, one a line. Stop the server first: its log is complete then.
access_log_statuses() {
  awk -v m="$2" -v p="$3" '
    index($0, " info request method=" m " path=" p " ") {
      s = "none"; if (match($0, / status=[0-9]+ /)) s = substr($0, RSTART + 8, RLENGTH - 9)
      n[s]++
    }
    END { for (s in n) print s, n[s] }' "$tmp/$1.log" | sort -n
}

# access_log_check NAME METHOD PATH WHAT [WANT]: the server logged at least one such request and
# answered every one WANT: 2xx (the default) or one status. WHAT names them in the messages.
access_log_check() {
  local name=$1 method=$2 path=$3 what=$4 want=${5:-2xx} logged=0 bad=0 s c
  while read -r s c; do
    logged=$((logged + c))
    case $want in
      2xx) [[ $s =~ ^2[0-9][0-9]$ ]] || bad=$((bad + c)) ;;
      *) [ "$s" = "$want" ] || bad=$((bad + c)) ;;
    esac
  done < <(access_log_statuses "$name" "$method" "$path")
  [ "$bad" = 0 ] || die "$name: $bad of $logged logged $what were not $want"
  [ "$logged" -gt 0 ] || die "$name: no ${what%s} in the server's access log"
  log "$name: $logged $what in the server's access log, all $want"
}
