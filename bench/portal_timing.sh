#!/usr/bin/env bash
# The portal's first visit: what a browser with an empty cache downloads and how soon the sign-in
# page is usable, served by havrel-server and, as the yardstick, by a private nginx serving a
# static copy of the same page measured in the same run.
#
# havrel-server runs with --store memory and --rate-limits off. The copy is made with curl from
# that server: /signin saved as index.html, then every file it loads (the src of its scripts and
# images and the href of its <link> elements, module imports, url() and @import in style sheets,
# followed through the files they load) at the same path under nginx's root. nginx (own config and prefix in the run's folder, a free port on
# 127.0.0.1, gzip on for text types at level 6) answers /, /signin, /signup, /reset and /account
# with that index.html and 404 under /api/, which the page takes as signed out.
#
# Then ROUNDS rounds (10), alternating the two servers: each a fresh headless Chromium (empty
# cache, fresh profile, 1280x800) loading /signin, read in the page: the bytes on the wire (the
# transferSize of the navigation and of every resource entry: compressed bodies and headers),
# the time from the start of the navigation to the "havrel-ready" mark, DOMContentLoaded and
# loadEventEnd. Prints every round, the medians and the ratios ours/nginx; the goal for the
# first visit is at most 60 KB on the wire. The last line is the ratio of the time to usable.
#
#   bench/portal_timing.sh              # 10 rounds
#   bench/portal_timing.sh -n 4         # or ROUNDS=4
#   VERBOSE=1 bench/portal_timing.sh    # also each entry's sizes on the wire, encoded, decoded
#
# Everything talks to 127.0.0.1; the servers, nginx and every browser are stopped on any exit;
# the run stops itself after RUN_TIMEOUT seconds (600).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/server_lib.sh"

rounds=${ROUNDS:-10}
while getopts 'n:' opt; do
  case $opt in
    n) rounds=$OPTARG ;;
    *) die "usage: bench/portal_timing.sh [-n ROUNDS]" ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a whole number above 0, not '$rounds'"

bench_setup portal-timing
need nginx nginx
need chromium chromium
need chromedriver chromium-driver
/usr/bin/python3 -c 'import selenium' 2>/dev/null \
  || need_file /usr/lib/python3/dist-packages/selenium/__init__.py python3-selenium

nginx_pid=
probe_pid=
watchdog_pid=
cleanup() {
  stop_pid "$probe_pid"
  stop_pid "$nginx_pid"
  [ -z "$watchdog_pid" ] || stop_pid "$watchdog_pid"
  bench_cleanup
}
trap cleanup EXIT

build_targets havrel-server
start_watchdog "${RUN_TIMEOUT:-600}" "$build_dir/havrel-server"
start_server ours --store memory --rate-limits off
echo "server ${pid[ours]}" >>"$tmp/started"
server_reports ours store=memory rateLimits=off ui=on

# The static copy: the page and what it references, file by file, until nothing new turns up.
www=$tmp/www
mkdir -p "$www"
chmod 755 "$tmp" "$www"  # nginx workers drop to an unprivileged user
fetch() {  # URL_PATH FILE
  local status
  mkdir -p "$(dirname "$2")"
  status=$(curl -sS --max-time 10 -o "$2" -w '%{http_code}' "$(server_url ours "$1")") \
    || die "GET $1 from havrel-server failed"
  [ "$status" = 200 ] || die "GET $1 from havrel-server answered $status"
}
fetch /signin "$www/index.html"
declare -A copied=([/signin]=1)
queue=("/signin $www/index.html")
while ((${#queue[@]} > 0)); do
  read -r url file <<<"${queue[0]}"
  queue=("${queue[@]:1}")
  while read -r ref; do
    [ -n "$ref" ] && [ -z "${copied[$ref]:-}" ] || continue
    case $ref in *..* | *[!A-Za-z0-9/._~-]*) die "refusing to copy the path $ref" ;; esac
    copied[$ref]=1
    fetch "$ref" "$www$ref"
    queue+=("$ref $www$ref")
  done < <(/usr/bin/python3 "$root/bench/portal_probe.py" refs "$file" "$url")
done
chmod -R a+rX "$www"
copy_bytes=$(find "$www" -type f -printf '%s\n' | awk '{n += $1} END {print n}')
log "static copy: ${#copied[@]} files, $copy_bytes bytes: ${!copied[*]}"

write_conf() {  # PORT
  cat >"$tmp/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
events { worker_connections 256; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path $tmp/client_body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  gzip on;
  gzip_comp_level 6;
  gzip_vary on;
  gzip_types text/css application/javascript text/javascript application/json image/svg+xml;
  server {
    listen $BENCH_HOST:$1;
    root $www;
    location = / { try_files /index.html =404; }
    location ~ ^/(signin|signup|reset|account)$ { try_files /index.html =404; }
    location /api/ { return 404; }
    location / { try_files \$uri =404; }
  }
}
EOF
}

# As the nginx baseline does: nginx in the foreground as our child; its pid file means it holds
# the port, and a lost race for the port shows as nginx exiting, then another port is tried.
nginx_port=
for attempt in 1 2 3 4 5; do
  nginx_port=$(free_port)
  write_conf "$nginx_port"
  rm -f "$tmp/nginx.pid"
  nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" &
  nginx_pid=$!
  for _ in $(seq 1 100); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    [ "$(cat "$tmp/nginx.pid" 2>/dev/null)" = "$nginx_pid" ] && break
    sleep 0.1
  done
  kill -0 "$nginx_pid" 2>/dev/null && [ "$(cat "$tmp/nginx.pid" 2>/dev/null)" = "$nginx_pid" ] \
    && break
  echo "# nginx did not start on port $nginx_port (attempt $attempt):" >&2
  tail -n 5 "$tmp/nginx-error.log" >&2 2>/dev/null || true
  stop_pid "$nginx_pid"
  nginx_pid=
done
[ -n "$nginx_pid" ] || die "nginx would not start"
log "nginx $(nginx -v 2>&1 | sed 's/.*\///') on port $nginx_port," \
  "havrel-server on port ${port[ours]}"

# Both answer the page alike (the bytes, once decompressed), and nginx gzips it.
for path in /signin /signup; do
  curl -sS --max-time 10 --compressed -o "$tmp/nginx-page" "http://$BENCH_HOST:$nginx_port$path" \
    || die "nginx: GET $path failed"
  cmp -s "$tmp/nginx-page" "$www/index.html" || die "nginx does not answer $path with the copy"
done
curl -sS --max-time 10 -H 'Accept-Encoding: gzip' -D - -o /dev/null \
  "http://$BENCH_HOST:$nginx_port/signin" | grep -qi '^content-encoding: gzip' \
  || die "nginx does not gzip the page"

# The times are a browser's first load, which the rest of the machine's work slows as much as
# either server: the load average goes with them.
log "loadavg before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
/usr/bin/python3 "$root/bench/portal_probe.py" measure --rounds "$rounds" ${VERBOSE:+--verbose} \
  --ours "$(server_url ours '')" --nginx "http://$BENCH_HOST:$nginx_port" &
probe_pid=$!
status=0
wait "$probe_pid" || status=$?
probe_pid=
log "loadavg after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2  # the ratio stays the last line
exit "$status"
