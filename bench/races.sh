#!/usr/bin/env bash
# Lost updates under real concurrency: an administrator's change of an account raced against the
# account's own change, over HTTP against havrel-server processes, on each store: memory, SQLite
# (a file) and PostgreSQL with two instances on one database (the administrator's request goes to
# the first, the user's to the second). Each race runs ROUNDS rounds, each on a fresh user:
#
#   pause-reset   root pauses U      while U confirms a password reset (token from the mail)
#   role-reset    root makes U operator                 "
#   uuid-reset    root renews U's proxy UUID            "
#   pause-totp    root pauses U      while U verifies a TOTP code it just provisioned
#
# A round lost a write when both requests answered 2xx and U's final state misses one of the two
# changes (still active, role not operator, a proxy UUID other than the renewal answered, MFA
# off). bench/races_probe.py runs the rounds and says how each race is judged; the state is read
# after the race, so a request of the user that a pause refuses (403) is fine. A store that keeps
# every change shows lost=0 in every row.
#
#   bench/races.sh                                    # builds ./build's havrel-server (Release)
#   HAVREL_SERVER=/path/to/havrel-server bench/races.sh --expect-none
#   ROUNDS=10 STORES="memory sqlite" bench/races.sh
#
# --expect-none: exit 1 when any write was lost (without it the exit is 0 whenever the run
# completed). Knobs: ROUNDS (50), STORES ("memory sqlite postgres"), HAVREL_SERVER (a havrel-server
# binary to run instead of building one), BUILD_DIR (./build; configured as a Release build when it
# has no build.ninja yet), RUN_TIMEOUT (seconds from the end of the build, default 600).
#
# Every server runs with --rate-limits off: a round registers a user, asks for a reset mail and
# signs in from one address, which the default limits (10 registrations an hour per client and 20
# mails) would refuse after a few rounds. --email-verification off lets a user register without a
# code; the root account comes from --root-email and --root-password-file. With the defaults a run
# takes two to four minutes here, most of it bcrypt (a registration and a reset each hash).
#
# Everything talks to 127.0.0.1 and lives in temp folders; PostgreSQL is a throw-away cluster from
# scripts/pg. Every request has a timeout, each probe run and scripts/pg too; a watchdog stops the
# run past RUN_TIMEOUT, and on any exit the servers and PostgreSQL are stopped by their PIDs (if
# this script is killed outright, the watchdog stops what it left).
#
# Output: one line per store and race, then per store the lost total, and as the last line:
#
#   races lost=N memory=N sqlite=N postgres=N
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=SCRIPTDIR/server_lib.sh
. "$root/bench/server_lib.sh"

expect_none=
for arg in "$@"; do
  case $arg in
    --expect-none) expect_none=yes ;;
    -h | --help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$arg' (see --help)" ;;
  esac
done

rounds=${ROUNDS:-50}
stores=${STORES:-memory sqlite postgres}
run_timeout=${RUN_TIMEOUT:-600}
for knob in ROUNDS:"$rounds" RUN_TIMEOUT:"$run_timeout"; do
  [[ ${knob#*:} =~ ^[1-9][0-9]*$ ]] || die "${knob%%:*} must be a positive number, not '${knob#*:}'"
done
for store in $stores; do
  case $store in
    memory | sqlite | postgres) ;;
    *) die "STORES holds '$store': memory, sqlite or postgres" ;;
  esac
done
[ -n "${stores// /}" ] || die "STORES is empty"

need curl curl
need timeout coreutils
need python3 python3
# server_lib's bench_setup without its wrk check: these races send no wrk load.
tmp=$(mktemp -d /tmp/havrel-races.XXXXXX)
pgdir=
watchdog_pid=
probe_pid=
races_cleanup() {
  [ -z "$watchdog_pid" ] || stop_pid "$watchdog_pid"
  [ -z "$probe_pid" ] || stop_pid "$probe_pid"
  for name in "${!pid[@]}"; do stop_pid "${pid[$name]}"; done
  if [ -n "$pgdir" ]; then
    stop_pg "$pgdir"
  fi
  bench_cleanup
}
trap races_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log "bench/races.sh: ROUNDS=$rounds STORES=\"$stores\", $(nproc) cpus," \
  "loadavg $(cut -d' ' -f1-3 /proc/loadavg)"
t_start=$(date +%s)

# start_server runs $build_dir/havrel-server: a given binary gets that name through a link.
if [ -n "${HAVREL_SERVER:-}" ]; then
  [ -x "$HAVREL_SERVER" ] || die "HAVREL_SERVER=$HAVREL_SERVER is not an executable file"
  build_dir=$tmp/bin
  mkdir -p "$build_dir"
  ln -s "$(realpath "$HAVREL_SERVER")" "$build_dir/havrel-server"
else
  build_cmake_flags=(-DCMAKE_BUILD_TYPE=Release)
  build_targets havrel-server
fi
server_exe=$(realpath "$build_dir/havrel-server")
log "havrel-server: $server_exe"

# Past RUN_TIMEOUT the watchdog stops the run, and what a vanished run left behind.
start_watchdog "$run_timeout" "$server_exe"

root_email=root@races.example.com
head -c 18 /dev/urandom | base64 | tr '+/' '-_' >"$tmp/root-password"
flags=(--rate-limits off --email-verification off --root-email "$root_email"
  --root-password-file "$tmp/root-password")

# serve NAME STORE_FLAG...: a server with its own mail folder $tmp/NAME.mail.
serve() {
  local name=$1; shift
  mkdir -p "$tmp/$name.mail"
  start_server "$name" "$@" --mail "dir:$tmp/$name.mail" "${flags[@]}"
  echo "server ${pid[$name]}" >>"$tmp/started"
  server_reports "$name" rateLimits=off emailVerification=off
}

# probe STORE ADMIN USER: runs every race, the administrator's requests to server ADMIN and the
# user's to server USER; appends the race lines to $tmp/results.
probe() {
  local store=$1 admin=$2 user=$3 rc=0 t0=$SECONDS
  local mail=(--mail "$tmp/$admin.mail")
  [ "$admin" = "$user" ] || mail+=(--mail "$tmp/$user.mail")
  log "$store: $rounds rounds of each race, admin requests to $admin, the user's to $user"
  # A background child we wait for, so a signal to this script runs the cleanup at once.
  timeout -k 5 $((60 + rounds * 20)) python3 "$root/bench/races_probe.py" --store "$store" \
    --admin-url "$(server_url "$admin" '')" --user-url "$(server_url "$user" '')" "${mail[@]}" \
    --root-email "$root_email" --root-password-file "$tmp/root-password" --rounds "$rounds" \
    >"$tmp/probe.out" &
  probe_pid=$!
  wait "$probe_pid" || rc=$?
  probe_pid=
  cat "$tmp/probe.out"
  cat "$tmp/probe.out" >>"$tmp/results"
  [ "$rc" = 0 ] || die "$store: the probe failed (exit $rc)"
  log "$store: the races took $((SECONDS - t0)) s"
  for name in "$admin" "$user"; do
    kill -0 "${pid[$name]}" 2>/dev/null || die "$store: server $name died during the races"
  done
}

: >"$tmp/results"
for store in $stores; do
  case $store in
    memory)
      serve memory --store memory
      probe memory memory memory
      stop_server memory
      ;;
    sqlite)
      serve sqlite --store "sqlite:$tmp/sqlite/havrel.db"
      probe sqlite sqlite sqlite
      stop_server sqlite
      ;;
    postgres)
      # Its folder is not under $tmp: the server runs as nobody under root and must reach it.
      pgdir=$(mktemp -d /tmp/havrel-races-pg.XXXXXX)
      echo "pg $pgdir" >>"$tmp/started"
      log "starting PostgreSQL in $pgdir"
      pg_env=$(timeout -k 5 120 "$root/scripts/pg" start "$pgdir" 2>"$tmp/pg-start.log") \
        || { cat "$tmp/pg-start.log" >&2; die "scripts/pg start failed"; }
      eval "$pg_env"
      if [ -z "${HAVREL_TEST_POSTGRES:-}" ] || [ -z "${PGPASSFILE:-}" ]; then
        die "scripts/pg printed no server: $pg_env"
      fi
      export PGPASSFILE
      pg_uri=$HAVREL_TEST_POSTGRES
      unset HAVREL_TEST_POSTGRES
      # One after the other: the second finds the schema and the root account the first made.
      serve pg1 --store "$pg_uri"
      serve pg2 --store "$pg_uri"
      probe postgres pg1 pg2
      stop_server pg1
      stop_server pg2
      timeout -k 5 90 "$root/scripts/pg" stop "$pgdir" >"$tmp/pg-stop.log" 2>&1 \
        || { cat "$tmp/pg-stop.log" >&2; die "scripts/pg stop $pgdir failed"; }
      pgdir=
      ;;
  esac
done

echo
# field_sum KEY [STORE]: the sum of KEY=N over the race lines (of STORE, else of all).
field_sum() {
  awk -v k="$1=" -v s="${2:-}" '$1 == "race" && (s == "" || $2 == s) {
    for (i = 4; i <= NF; i++) if (index($i, k) == 1) n += substr($i, length(k) + 1)
  } END { print n + 0 }' "$tmp/results"
}
summary=() total=0 empty=()
for store in $stores; do
  lost=$(field_sum lost "$store")
  log "$store: $lost writes lost in all"
  summary+=("$store=$lost")
  total=$((total + lost))
done
unjudged=$(field_sum unjudged)
mapfile -t empty < <(awk '$1 == "race" && $5 == "both_2xx=0" { print $2 " " $3 }' "$tmp/results")
for row in "${empty[@]}"; do
  echo "# warning: $row: no round had both requests answered 2xx, so it shows nothing" >&2
done
log "run took $(($(date +%s) - t_start)) s; loadavg at end $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# columns: races lost=TOTAL STORE=LOST..."
echo "races lost=$total ${summary[*]}"
[ "$unjudged" = 0 ] \
  || die "$unjudged rounds with both requests 2xx could not be judged (see unjudged=)"
if [ -n "$expect_none" ] && [ "$total" != 0 ]; then
  echo "error: $total writes lost" >&2
  exit 1
fi
