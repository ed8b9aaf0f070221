#!/usr/bin/env bash
# havrel-server's /healthz under wrk next to the private nginx baseline, measured in the same run:
# a load run against havrel-server, the nginx baseline, a second run against the same
# havrel-server process (it shows whether memory keeps growing), then both request rates, their
# ratio, both p99 latencies and the server's resident memory idle and after each run. The baseline
# sits between the two runs so that a machine whose speed drifts during the run weighs on both
# sides alike.
#
#   bench/load.sh                       # wrk -t2 -c64 -d10s --latency, build dir ./build
#   WRK_DURATION=5s BUILD_DIR=build-server bench/load.sh
#
# Everything talks to 127.0.0.1; the server is stopped by its PID on any exit. The last line is
# ratio of requests per second, havrel-server (mean of its two runs) / nginx.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
shared=${HAVREL_SHARED_BENCH:-$root/../shared/bench}
. "$shared/lib.sh"

need wrk wrk
need curl curl

build_dir=${BUILD_DIR:-$root/build}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
fi
cmake --build "$build_dir" --target havrel-server >/dev/null

tmp=$(mktemp -d /tmp/havrel-load.XXXXXX)
# The store (accounts, sessions, the permission matrix) goes into the scratch folder, not the
# working directory.
export HAVREL_STORE="sqlite:$tmp/havrel.db"
server_pid=
cleanup() {
  wrk_cleanup
  stop_pid "$server_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The 99th percentile of a wrk --latency report, in milliseconds.
p99_ms() {
  awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000
    printf "%.2f\n", v
  }'
}

"$build_dir/havrel-server" --listen "$BENCH_HOST:0" 2>"$tmp/server.log" &
server_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*havrel-server listening address=[^ ]*:\([0-9]*\) .*/\1/p' "$tmp/server.log")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "havrel-server exited"; }
  sleep 0.1
done
[ -n "$port" ] || die "havrel-server did not report its address"
log "havrel-server pid $server_pid, port $port, $(nproc) cpus"
check_healthz "$port" || die "havrel-server /healthz check failed"
rss_idle=$(rss_kib "$server_pid")

runs=()
p99s=()
rss_after=()
for run in 1 2; do
  if [ "$run" = 2 ]; then
    log "nginx baseline"
    nginx_out=$("$shared/nginx-baseline.sh")
    echo "$nginx_out"
    nginx_rps=$(tail -n1 <<<"$nginx_out")
    nginx_p99=$(p99_ms <<<"$nginx_out")
  fi
  log "havrel-server run $run"
  out=$(run_wrk "$port" "$server_pid")
  echo "$out"
  runs+=("$(tail -n1 <<<"$out")")
  p99s+=("$(p99_ms <<<"$out")")
  rss_after+=("$(rss_kib "$server_pid")")
done
stop_pid "$server_pid"
server_pid=

echo "# havrel-server req/s: ${runs[0]} ${runs[1]} (p99 ${p99s[0]} ms, ${p99s[1]} ms)"
echo "# nginx req/s: $nginx_rps (p99 $nginx_p99 ms)"
echo "# havrel-server RSS KiB: idle $rss_idle, after run 1 ${rss_after[0]}, after run 2 ${rss_after[1]}"
awk -v a="${runs[0]}" -v b="${runs[1]}" -v n="$nginx_rps" -v pa="${p99s[0]}" -v pb="${p99s[1]}" \
    -v pn="$nginx_p99" 'BEGIN {
    printf "# p99 ratio havrel-server / nginx: %.2f %.2f\n", pa / pn, pb / pn
    printf "# columns: req/s ratio, havrel-server (mean of its two runs) / nginx\n"
    printf "%.3f\n", (a + b) / 2 / n
  }'
