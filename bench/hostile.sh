#!/usr/bin/env bash
# havrel-server against hostile clients: what it answers and how much memory it takes when one
# connection streams an endless chunk extension or trailer section, when Transfer-Encoding is
# not plain "chunked", when idle sockets hold every connection slot, how slow a session read gets
# during a flood of wrong-password logins (next to the same read without the flood), and when
# many clients send 1 MiB bodies slowly. Each probe gets a server of its own, so each peak
# resident memory (VmHWM) is that probe's; the idle RSS stands beside it.
#
# The abuse probes, each printing the figure that tells whether the door is shut:
#   shard-fill          fill the limiter's counter shard of one account with chosen mail keys
#                       from 1,000 client addresses, then wrong passwords judged without a 429
#                       (of 60) and TOTP-only sign-in guesses judged in 20 s
#   parallel-signins    200 parallel wrong sign-ins on one account: how many were judged
#   parallel-signins-pg the same on two instances sharing a PostgreSQL database (scripts/pg)
#   header-flood        64 connections announce 1 MiB bodies and send none: other clients'
#                       requests with a body served
#   byte-flood          thousands of one-byte connections from one client (server under
#                       `ulimit -n 4096`): other clients served
#   signin-flood        a client over its sign-in limit floods login: other clients' sign-ins
#                       answered 503
#   pending-mfa         one user's TOTP provisioning flood, then another user's enrolment and
#                       sign-in (MFA token or not)
#   pending-codes       5,000 client addresses ask for registration codes, then a fresh one
#   owner-lockout       a stranger's 10 wrong passwords, then the owner's sign-in
#   data-subscriptions  1 MB metas written by one user, three lists at once: memory, database
#   data-sessions       one user's TOTP-only and password sign-ins: sessions kept, memory
#   data-agents         agent reports with new IDs, then one user's node list and /healthz
#   mfa-status          MFA status lookups per second from one client, and before the first 429
#   totp-replay         one valid TOTP code sent to the sign-in five times: how many accepted
#   at-rest             the TOTP secret in the database files, and the modes of the files
#   feed-guess          one client fetches random well-formed feed links (/sub/<token>) on 4
#                       conns as fast as it can, under the server's default limits: the 404s it
#                       gets before the first 429 and in all against the limit on unknown links
#                       per client (read from --help; ratio goal exactly 1.0), the Retry-After,
#                       then a real link fetched from that client (refused) and from another
#                       client address (served, with the links of XRAY_PROXY_NODES)
# Client addresses other than 127.0.0.1 are sockets bound to 127.x.y.z before they connect
# (Linux routes 127.0.0.0/8 to the loopback device), so the server runs with its defaults.
#
#   bench/hostile.sh                    # build dir ./build-h3
#   BUILD_DIR=build-x bench/hostile.sh
#   bench/hostile.sh smuggle login-flood    # only these probes
#   SOURCE_DIR=/tmp/old-export BUILD_DIR=/tmp/old-build bench/hostile.sh   # another tree
#
# Probes: chunk-ext trailers smuggle idle-silent idle-keepalive login-flood slow-bodies and the
# abuse probes above; without names, all of them.
# Flags the server may not have yet (--max-connections, --body-budget, --hash-queue) are looked
# up in its --help and used when listed; without --max-connections the slot probes run the
# server under `ulimit -n 256`, so the open-file limit is the cap. Everything talks to 127.0.0.1;
# each probe is bounded in time, stops attacking once the server passes about 3 GiB, and the
# server is stopped by its PID on any exit. The lines that start with "probe" are the results.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
shared=${HAVREL_SHARED_BENCH:-$root/../shared/bench}
. "$shared/lib.sh"

need python3 python3
need curl curl

# SOURCE_DIR builds another tree, e.g. an export of an older commit to get its figures.
source_dir=$(cd "${SOURCE_DIR:-$root}" && pwd)
build_dir=${BUILD_DIR:-$root/build-h3}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$source_dir" -B "$build_dir" -G Ninja >/dev/null
fi
configured=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build_dir/CMakeCache.txt")
[ "$configured" = "$source_dir" ] ||
  die "$build_dir is configured for $configured, not $source_dir; remove it or set BUILD_DIR"
cmake --build "$build_dir" --target havrel-server >"$build_dir/hostile-build.log" 2>&1 ||
  { tail -n 20 "$build_dir/hostile-build.log" >&2; die "havrel-server did not build"; }
server=$build_dir/havrel-server
probe_py=$root/bench/hostile_probe.py

# Below the default cap, so the probes fill it quickly; the budget is well under 200 bodies.
max_connections=64
body_budget=$((64 * 1024 * 1024))
nofile=256

tmp=$(mktemp -d /tmp/havrel-hostile.XXXXXX)
# The store (accounts, sessions, the permission matrix) goes into the scratch folder, not the
# working directory; run_probe gives each probe a database of its own.
export HAVREL_STORE="sqlite:$tmp/havrel.db"
server_pid=
# Where the server's mail goes (run_probe sets it per probe), and extra environment for it.
server_mail=
server_env=()
# The first of two instances, and the PostgreSQL folder they share (parallel-signins-pg).
first_pid=
pgdir=
cleanup() {
  stop_pid "$server_pid"
  stop_pid "$first_pid"
  if [ -n "$pgdir" ]; then
    timeout -k 5 90 "$root/scripts/pg" stop "$pgdir" >/dev/null 2>&1 ||
      echo "# warning: scripts/pg stop $pgdir failed" >&2
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

help_text=$("$server" --help)
has_flag() { grep -q -- "--$1\b" <<<"$help_text"; }
flags_seen=()
for f in max-connections body-budget hash-queue secret-key-file max-requests-per-client; do
  has_flag "$f" && flags_seen+=("--$f")
done
if [ "$source_dir" = "$root" ]; then
  log "havrel-server from the work tree at $(git -C "$root" log -1 --format='%h %s' | cut -c1-80)"
  [ -z "$(git -C "$root" status --porcelain -- src CMakeLists.txt)" ] ||
    log "note: src/ or CMakeLists.txt has uncommitted changes, and they are built in"
else
  log "havrel-server built from $source_dir"
fi
log "build dir $build_dir; $(nproc) cpus; loadavg $(cut -d' ' -f1-3 /proc/loadavg)"
log "flags listed by --help: ${flags_seen[*]:-none of --max-connections --body-budget --hash-queue}"

# start_server NOFILE [FLAGS...]: start a fresh server on a free port (NOFILE empty: the shell's
# open-file limit), wait until /healthz answers; sets server_pid and port.
start_server() {
  local nofile_limit=$1 logf
  shift
  local extra=("$@")
  if has_flag hash-queue && [ -n "${HOSTILE_HASH_QUEUE:-}" ]; then
    extra+=(--hash-queue "$HOSTILE_HASH_QUEUE")
  fi
  local mail=${server_mail:-dir:$tmp/mail}
  [ "$mail" != "dir:$tmp/mail" ] || mkdir -p "$tmp/mail"
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    logf=$tmp/server.$port.log
    if [ -n "$nofile_limit" ]; then
      (ulimit -n "$nofile_limit" && exec env "${server_env[@]}" "$server" \
        --listen "$BENCH_HOST:$port" --mail "$mail" --email-verification off "${extra[@]}") \
        2>"$logf" &
    else
      env "${server_env[@]}" "$server" --listen "$BENCH_HOST:$port" --mail "$mail" \
        --email-verification off "${extra[@]}" 2>"$logf" &
    fi
    server_pid=$!
    for _ in $(seq 1 100); do
      grep -q 'havrel-server listening' "$logf" && break
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.05
    done
    if grep -q 'havrel-server listening' "$logf"; then
      check_healthz "$port" >/dev/null || die "havrel-server /healthz check failed"
      return 0
    fi
    stop_pid "$server_pid"
    server_pid=
    # Lost the race for the port to someone else: try another; any other failure is final.
    grep -qi 'address already in use' "$logf" || { cat "$logf" >&2; die "havrel-server did not start"; }
  done
  die "havrel-server found no free port"
}

# run_pg_probe: parallel-signins against two instances on one throw-away PostgreSQL database,
# half of the attempts to each.
run_pg_probe() {
  local pg_env first_port flags=()
  ! has_flag hash-queue || flags=(--hash-queue 256)
  ! has_flag max-requests-per-client || flags+=(--max-requests-per-client 0)
  # Not under $tmp: as root, scripts/pg runs PostgreSQL as nobody, who must reach its folder.
  pgdir=$(mktemp -d /tmp/havrel-hostile-pg.XXXXXX)
  if ! pg_env=$(timeout -k 5 120 "$root/scripts/pg" start "$pgdir" 2>"$tmp/pg-start.log"); then
    tail -n 5 "$tmp/pg-start.log" >&2
    echo "probe parallel-signins-pg: PostgreSQL did not start"
    rm -rf "$pgdir"
    pgdir=
    return 0
  fi
  eval "$pg_env"
  export PGPASSFILE
  export HAVREL_STORE=$HAVREL_TEST_POSTGRES
  unset HAVREL_TEST_POSTGRES
  server_mail=
  server_env=()
  # One after the other: the second finds the schema the first made.
  start_server "" "${flags[@]}"
  first_pid=$server_pid first_port=$port
  start_server "" "${flags[@]}"
  timeout 150 python3 "$probe_py" parallel-signins --port "$first_port" --pid "$first_pid" \
    --second-port "$port" || echo "probe parallel-signins-pg: the probe itself failed (exit $?)"
  stop_pid "$server_pid"
  stop_pid "$first_pid"
  server_pid=
  first_pid=
  timeout -k 5 90 "$root/scripts/pg" stop "$pgdir" >"$tmp/pg-stop.log" 2>&1 ||
    { cat "$tmp/pg-stop.log" >&2; echo "# warning: scripts/pg stop $pgdir failed" >&2; }
  pgdir=
}

run_probe() {
  local name=$1 nofile_limit="" args=() probe_nofile="" old_umask
  [ "$name" != parallel-signins-pg ] || { run_pg_probe; return 0; }
  local server_flags=()
  local db=$tmp/$name.db
  export HAVREL_STORE="sqlite:$db"
  server_mail=
  server_env=()
  old_umask=$(umask)
  case $name in
    idle-silent | idle-keepalive)
      if has_flag max-connections; then
        server_flags=(--max-connections "$max_connections")
        args=(--flag --cap "$max_connections")
      else
        nofile_limit=$nofile
        args=(--nofile "$nofile" --cap 300)
      fi
      ;;
    slow-bodies)
      if has_flag body-budget; then
        server_flags=(--body-budget "$body_budget")
        args=(--budget "$body_budget")
      fi
      ;;
    # No mail goes out for the floods of code requests: the server still issues and counts.
    shard-fill) server_mail=noop; args=(--seconds 20 --fill-clients 1000) ;;
    # A hashing queue that takes every attempt, and no share of requests in flight per client,
    # so the count is the limiter's alone.
    parallel-signins)
      ! has_flag hash-queue || server_flags=(--hash-queue 256)
      ! has_flag max-requests-per-client || server_flags+=(--max-requests-per-client 0)
      ;;
    header-flood) args=(--seconds 5) ;;
    byte-flood)
      # The server's default connection cap follows its open-file limit; the flood's own
      # sockets need a higher one.
      nofile_limit=4096
      probe_nofile=$(ulimit -Hn)
      [ "$probe_nofile" = unlimited ] && probe_nofile=65536
      args=(--seconds 10 --conns "$(( probe_nofile - 200 < 6000 ? probe_nofile - 200 : 6000 ))")
      ;;
    signin-flood) args=(--seconds 8) ;;
    pending-mfa) args=(--seconds 12) ;;
    pending-codes) server_mail=noop; args=(--seconds 40 --fill-clients 5000) ;;
    data-subscriptions | data-sessions) args=(--seconds 20 --db "$db") ;;
    data-agents)
      local service_token
      service_token=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
      server_env=("INTERNAL_SERVICE_TOKEN=$service_token")
      args=(--seconds 20 --service-token "$service_token")
      ;;
    mfa-status) args=(--seconds 5) ;;
    feed-guess)
      # The limit the guesses must meet is the one this server states, not one written here.
      local miss_limit
      miss_limit=$(awk '/--limit-feed-miss-client/ { on = 1 }
        on && match($0, /\(default [0-9]+\/[0-9]+[smhd]\)/) {
          print substr($0, RSTART + 9, RLENGTH - 10); exit }' <<<"$help_text")
      if [ -z "$miss_limit" ]; then
        echo "probe feed-guess: the server lists no --limit-feed-miss-client with a default"
        return 0
      fi
      server_env=("XRAY_PROXY_NODES=hk-1.example.com,sg-2.example.com")
      args=(--seconds 10 --limit "$miss_limit")
      ;;
    at-rest)
      # The server creates the mail folder itself, under the usual umask.
      server_mail="dir:$tmp/at-rest-mail"
      args=(--db "$db" --mail-dir "$tmp/at-rest-mail")
      if has_flag secret-key-file; then
        local key_file=${HOSTILE_SECRET_KEY_FILE:-}
        if [ -z "$key_file" ]; then
          key_file=$tmp/secret.key
          (umask 077 && od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$key_file")
        fi
        server_flags=(--secret-key-file "$key_file")
        args+=(--key-file "$key_file")
      fi
      umask 022
      ;;
  esac
  start_server "$nofile_limit" "${server_flags[@]}"
  umask "$old_umask"
  if [ -n "$probe_nofile" ]; then
    (ulimit -n "$probe_nofile" && exec timeout 150 python3 "$probe_py" "$name" --port "$port" \
      --pid "$server_pid" "${args[@]}") || echo "probe $name: the probe itself failed (exit $?)"
  else
    timeout 150 python3 "$probe_py" "$name" --port "$port" --pid "$server_pid" "${args[@]}" \
      || echo "probe $name: the probe itself failed (exit $?)"
  fi
  if [ "$name" = shard-fill ]; then
    local failures
    failures=$(grep -c 'failed to count a failure' "$tmp/server.$port.log" || true)
    echo "# $name: the server logged \"failed to count a failure\" $failures times"
  fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "# $name: havrel-server died during the probe; its last log lines:"
    tail -n 5 "$tmp/server.$port.log" | sed 's/^/#   /'
  fi
  stop_pid "$server_pid"
  server_pid=
}

probes=("$@")
[ ${#probes[@]} -gt 0 ] ||
  probes=(chunk-ext trailers smuggle idle-silent idle-keepalive login-flood slow-bodies
    shard-fill parallel-signins parallel-signins-pg header-flood byte-flood signin-flood pending-mfa
    pending-codes owner-lockout data-subscriptions data-sessions data-agents mfa-status totp-replay
    at-rest feed-guess)
started=$SECONDS
for p in "${probes[@]}"; do
  run_probe "$p"
done
log "all probes took $((SECONDS - started)) s"
