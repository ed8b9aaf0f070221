#!/usr/bin/env bash
# havrel-server against hostile clients: what it answers and how much memory it takes when one
# connection streams an endless chunk extension or trailer section, when Transfer-Encoding is
# not plain "chunked", when idle sockets hold every connection slot, how slow a session read gets
# during a flood of wrong-password logins (next to the same read without the flood), and when
# many clients send 1 MiB bodies slowly. Each probe gets a server of its own, so each peak
# resident memory (VmHWM) is that probe's; the idle RSS stands beside it.
#
#   bench/hostile.sh                    # build dir ./build-h3
#   BUILD_DIR=build-x bench/hostile.sh
#   bench/hostile.sh smuggle login-flood    # only these probes
#   SOURCE_DIR=/tmp/old-export BUILD_DIR=/tmp/old-build bench/hostile.sh   # another tree
#
# Probes: chunk-ext trailers smuggle idle-silent idle-keepalive login-flood slow-bodies.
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
# working directory.
export HAVREL_STORE="sqlite:$tmp/havrel.db"
server_pid=
cleanup() {
  stop_pid "$server_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

help_text=$("$server" --help)
has_flag() { grep -q -- "--$1\b" <<<"$help_text"; }
flags_seen=()
for f in max-connections body-budget hash-queue; do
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
  mkdir -p "$tmp/mail"
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    logf=$tmp/server.$port.log
    if [ -n "$nofile_limit" ]; then
      (ulimit -n "$nofile_limit" && exec "$server" --listen "$BENCH_HOST:$port" \
        --mail "dir:$tmp/mail" --email-verification off "${extra[@]}") 2>"$logf" &
    else
      "$server" --listen "$BENCH_HOST:$port" --mail "dir:$tmp/mail" --email-verification off \
        "${extra[@]}" 2>"$logf" &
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

run_probe() {
  local name=$1 nofile_limit="" args=()
  local server_flags=()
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
  esac
  start_server "$nofile_limit" "${server_flags[@]}"
  timeout 100 python3 "$probe_py" "$name" --port "$port" --pid "$server_pid" "${args[@]}" \
    || echo "probe $name: the probe itself failed (exit $?)"
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "# $name: havrel-server died during the probe; its last log lines:"
    tail -n 5 "$tmp/server.$port.log" | sed 's/^/#   /'
  fi
  stop_pid "$server_pid"
  server_pid=
}

probes=("$@")
[ ${#probes[@]} -gt 0 ] ||
  probes=(chunk-ext trailers smuggle idle-silent idle-keepalive login-flood slow-bodies)
started=$SECONDS
for p in "${probes[@]}"; do
  run_probe "$p"
done
log "all probes took $((SECONDS - started)) s"
