#!/usr/bin/env bash
# havrel-server against a client that guesses e-mailed codes and one that asks for mail to many
# addresses: 10,000 wrong codes against one registration (none may be accepted, nor the right code
# after them), then 100,000 code requests for random addresses from one client, with the server's
# resident memory before and after (the limiter must refuse them without keeping a record of each
# address). Each probe gets a fresh server on the in-memory store with mail written to a folder.
#
#   bench/abuse.sh                       # build dir ./build
#   TRIES=1000 SENDS=10000 bench/abuse.sh
#
# Everything talks to 127.0.0.1; the server is stopped by its PID on any exit. The lines that start
# with "probe" are the results.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
shared=${HAVREL_SHARED_BENCH:-$root/../shared/bench}
. "$shared/lib.sh"

need python3 python3

build_dir=${BUILD_DIR:-$root/build}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
fi
cmake --build "$build_dir" --target havrel-server >/dev/null

tmp=$(mktemp -d /tmp/havrel-abuse.XXXXXX)
server_pid=
cleanup() {
  stop_pid "$server_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a fresh server; sets server_pid and port.
start_server() {
  stop_pid "$server_pid"
  rm -rf "$tmp/mail" && mkdir -p "$tmp/mail"
  "$build_dir/havrel-server" --listen "$BENCH_HOST:0" --store memory --mail "dir:$tmp/mail" \
    2>"$tmp/server.log" &
  server_pid=$!
  port=
  for _ in $(seq 1 100); do
    port=$(sed -n 's/.*havrel-server listening address=[^ ]*:\([0-9]*\) .*/\1/p' "$tmp/server.log")
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "havrel-server exited"; }
    sleep 0.1
  done
  [ -n "$port" ] || die "havrel-server did not report its address"
}

log "$(nproc) cpus"
start_server
timeout 600 python3 "$root/bench/abuse_probe.py" codes --port "$port" --mail "$tmp/mail" \
  --tries "${TRIES:-10000}"
start_server
timeout 900 python3 "$root/bench/abuse_probe.py" sends --port "$port" --pid "$server_pid" \
  --count "${SENDS:-100000}"
