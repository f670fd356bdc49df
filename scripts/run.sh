#!/usr/bin/env bash
# Sets up, builds, starts the bundled test pool and mines against it for a short demo
# (easy share target, so accepted shares show up within seconds), then stops with Ctrl-C.
#   VZO_DEMO_SECONDS  how long to mine (default 20)
#   VZO_DEMO_THREADS  mining threads (default: all usable processors)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target ve-zud-odode ve-zud-odode-test-pool

seconds=${VZO_DEMO_SECONDS:-20}
pool_log=$(mktemp)
build/release/tools/test-pool/ve-zud-odode-test-pool --port 0 --share-difficulty 2000000 \
  --rotate-ms 8000 >"$pool_log" 2>&1 &
pool_pid=$!
trap 'kill "$pool_pid" 2>/dev/null || true; rm -f "$pool_log"' EXIT

url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^test pool listening on \(http:[^ ]*\)$/\1/p' "$pool_log")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the test pool did not start:"; cat "$pool_log"; exit 1; }

threads_opt=()
[ -n "${VZO_DEMO_THREADS:-}" ] && threads_opt=(--threads "$VZO_DEMO_THREADS")

# Demo addresses: the pool accepts any address text.
build/release/src/main/ve-zud-odode mine --pool "$url" \
  --address 5DemoUserAddressForTheLocalTestPool00000000000000 \
  --dev-address 5DemoDevAddressForTheLocalTestPool000000000000000 \
  --stats-every 5 "${threads_opt[@]}" &
miner_pid=$!
sleep "$seconds"
kill -INT "$miner_pid"
status=0
wait "$miner_pid" || status=$?
kill -INT "$pool_pid" 2>/dev/null || true
wait "$pool_pid" 2>/dev/null || true
cat "$pool_log"
exit "$status"
