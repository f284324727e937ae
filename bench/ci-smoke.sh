#!/usr/bin/env bash
# CI: every benchmark once at a tiny size, to keep them working (no figure is checked). Given the
# build directory as $1; builds the benchmark targets first. Takes well under two minutes.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
cmake --build "$BUILD" --target rasr-micro-bench rasr-load rasr-bench-emulator rasr-loopback-rtt
WORK=$(mktemp -d /tmp/rasr-bench-ci-XXXXXX)
EMU=""
cleanup() {
  if [[ -n "$EMU" ]]; then kill "$EMU" 2>/dev/null || true; wait "$EMU" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK"

echo "==> micro-benchmarks"
"$BUILD/bench/rasr-micro-bench" --benchmark_min_time=0.01
echo "==> loopback round trip"
"$BUILD/bench/rasr-loopback-rtt" --count 200
echo "==> rasr-load (private emulator)"
timeout 60 "$BUILD/bench/rasr-load" -n 2 -d 1
# Two of the cores this job may use (a CI container's set need not start at 0).
read -r CPU_A CPU_B < <(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(c[0], c[-1])')
if [[ "$CPU_A" != "$CPU_B" ]]; then
  echo "==> rasr-load, 20 ms pieces, client and private emulator pinned apart"
  timeout 60 "$BUILD/bench/rasr-load" -n 2 -d 1 --piece-ms 20 --client-cpus "$CPU_A" \
    --emulator-cpus "$CPU_B"
fi

RASR_BENCH_PASSWORD=$(openssl rand -hex 16)
export RASR_BENCH_PASSWORD
mkdir emu
"$BUILD/bench/rasr-bench-emulator" --dir "$WORK/emu" > emu/ready 2> emu/log &
EMU=$!
for _ in $(seq 100); do grep -q '^ready port=' emu/ready 2>/dev/null && break; sleep 0.1; done
HOST="wss://127.0.0.1:$(sed -n 's/^ready port=//p' emu/ready)"
echo "==> rasr-load against $HOST"
timeout 60 "$BUILD/bench/rasr-load" -n 2 -d 1 --service-host "$HOST" --ca emu/ca.pem
echo "==> rasr-load on one shared runtime, full TLS handshakes"
timeout 60 "$BUILD/bench/rasr-load" -n 3 -d 1 --runtime 2 --no-resumption --service-host "$HOST" \
  --ca emu/ca.pem
# compare.py refuses a client it cannot run: the tiny compare asks only for the peers installed.
CLIENTS=library,library-shared
if /usr/bin/python3 -c 'import websockets' 2>/dev/null; then
  CLIENTS+=,python
  echo "==> Python peer"
  timeout 60 /usr/bin/python3 "$HERE/peers/python/rasr_peer.py" -n 2 -d 1 --piece-ms 20 \
    --service-host "$HOST" --ca emu/ca.pem
else
  echo "==> Python peer skipped: python3-websockets is not installed"
fi
if command -v node >/dev/null && [[ -d "$HERE/peers/node/node_modules/ws" ]]; then
  CLIENTS+=,node
  echo "==> Node.js peer"
  timeout 60 node "$HERE/peers/node/rasr_peer.js" -n 2 -d 1 --piece-ms 20 --service-host "$HOST" \
    --ca emu/ca.pem
else
  echo "==> Node.js peer skipped: run 'npm ci --prefix bench/peers/node' first"
fi
echo "==> compare (tiny)"
timeout 150 /usr/bin/python3 "$HERE/compare.py" --build "$BUILD" --sizes 2 --shared-sizes 3 \
  --small-pieces-sizes 2 --seconds 1 --reps 1 --clients "$CLIENTS" --svg "$WORK/compare.svg"
