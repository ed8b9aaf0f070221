#!/usr/bin/env bash
# Validates the document havrel-server answers at /api/openapi.json with an OpenAPI 3.1 validator
# from the npm registry (@seriousme/openapi-schema-validator, which scripts/setup installs outside
# the clone): starts the server on a free loopback port, fetches the document, validates it and
# stops the server. A missing validator or node fails the test; it never skips.
#
#   tests/ops/validate_openapi.sh PATH/TO/havrel-server
set -euo pipefail

server=$(realpath "$1")
npm_dir=${HAVREL_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/havrel/npm}
validator=$npm_dir/node_modules/@seriousme/openapi-schema-validator/bin/validate-api-cli.js
if ! command -v node >/dev/null || [[ ! -f $validator ]]; then
  echo "validate_openapi: node or the OpenAPI validator ($validator) is missing; run scripts/setup" >&2
  exit 1
fi

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
"$server" --listen 127.0.0.1:0 --store memory --ui off >server.log 2>&1 &
pid=$!
address=""
for _ in $(seq 100); do
  address=$(grep -o 'listening address=[^ ]*' server.log | head -1 | cut -d= -f2 || true)
  [[ -n $address ]] && break
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ -z $address ]]; then
  echo "validate_openapi: havrel-server did not start:" >&2
  cat server.log >&2
  exit 1
fi

curl -fsS --max-time 10 -o openapi.json "http://$address/api/openapi.json"
if ! timeout 120 node "$validator" openapi.json >result.json; then
  echo "validate_openapi: the document is not valid OpenAPI:" >&2
  cat result.json >&2
  exit 1
fi
grep -q '"valid": true' result.json
echo "validate_openapi: $(wc -c <openapi.json) bytes of OpenAPI from http://$address are valid"
