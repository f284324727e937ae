#!/usr/bin/env bash
# ./dev bench [micro|load|floor|compare] [args]: the benchmarks of bench/README.md, given the build
# directory as $1. Every run happens in a scratch directory, where the library's run.log lands.
#   (none)    micro-benchmarks, one load run (N=100, 20 s), the floor
#   micro     Google Benchmark, 5 repetitions, medians (extra args go to rasr-micro-bench)
#   load      rasr-load with the given args (default -n 100 -d 20)
#   floor     openssl speed -evp aes-128-gcm and the loopback round trip
#   compare   library (per connection and on a shared runtime) vs Python and Node.js peers at
#             N = 1, 100, 1000 (and 5000 on the runtime); args go to compare.py, run from the
#             caller's directory so that --json and --svg paths are the caller's
set -euo pipefail
BUILD=$(cd "$1" && pwd); shift
HERE=$(cd "$(dirname "$0")" && pwd)
CALLER=$PWD
WORK=$(mktemp -d /tmp/rasr-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

micro() {
  "$BUILD/bench/rasr-micro-bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    "$@" 2>&1 | grep -v '_mean \|_stddev \|_cv ' || true
}
load() {
  if [[ $# -eq 0 ]]; then set -- -n 100 -d 20; fi
  "$BUILD/bench/rasr-load" "$@"
}
floor() {
  echo "== TLS record crypto floor (3200-byte blocks = one 100 ms piece)"
  openssl speed -evp aes-128-gcm -bytes 3200 -seconds 2 2>/dev/null | tail -1
  echo "== loopback round trip"
  "$BUILD/bench/rasr-loopback-rtt"
}

case "${1:-}" in
  micro) shift; micro "$@" ;;
  load) shift; load "$@" ;;
  floor) floor ;;
  compare) shift; cd "$CALLER" && /usr/bin/python3 "$HERE/compare.py" --build "$BUILD" "$@" ;;
  "") echo "== micro-benchmarks"; micro; echo "== load"; load; floor ;;
  *) echo "usage: ./dev bench [micro|load|floor|compare] [args]" >&2; exit 2 ;;
esac
