#!/usr/bin/env bash
# A CPU profile of rasr-load (the client alone) with perf: where the library's time goes at N
# streams. The emulators run as processes of their own outside the profile.
#   bench/profile.sh BUILD OUT.txt [rasr-load args, default -n 1000 -d 10]
# OUT.txt gets the command, the machine, rasr-load's report and two `perf report` tables: by
# shared object, and the top symbols. perf samples at 499 Hz without call graphs, which keeps
# the data small at a thousand streams.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
OUT=$(realpath -m "$2")
shift 2
if [[ $# -eq 0 ]]; then set -- -n 1000 -d 10; fi
N=$(awk '{for (i = 1; i < NF; ++i) if ($i == "-n") print $(i + 1)}' <<<"$*")
N=${N:-10}
WORK=$(mktemp -d /tmp/rasr-profile-XXXXXX)
EMUS=()
cleanup() {
  for pid in ${EMUS[@]+"${EMUS[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${EMUS[@]+"${EMUS[@]}"}; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK"
RASR_BENCH_PASSWORD=$(openssl rand -hex 16)
export RASR_BENCH_PASSWORD

# One emulator per 250 streams, as compare.py does.
HOSTS=""
for k in $(seq 1 $(((N + 249) / 250))); do
  reuse=(); [[ $k -gt 1 ]] && reuse=(--reuse-certs)
  "$BUILD/bench/rasr-bench-emulator" --dir "$WORK" ${reuse[@]+"${reuse[@]}"} > "ready$k" 2>/dev/null &
  EMUS+=($!)
  for _ in $(seq 100); do grep -q '^ready port=' "ready$k" 2>/dev/null && break; sleep 0.1; done
  HOSTS+="${HOSTS:+,}wss://127.0.0.1:$(sed -n 's/^ready port=//p' "ready$k")"
done

# perf's headers without the blank comment lines and tips (head may cut perf report short).
tidy() { grep -v '^$\|^#$\|^# *$\|Tip:\|To display'; }

CMD=("$BUILD/bench/rasr-load" "$@" --service-host "$HOSTS" --ca "$WORK/ca.pem")
perf record -F 499 -o "$WORK/perf.data" -- "${CMD[@]}" > "$WORK/load.txt" 2> "$WORK/perf.err"
{
  echo "command: bench/profile.sh $BUILD $OUT $*"
  echo "machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
  echo
  cat "$WORK/load.txt"
  echo
  echo "== by shared object (perf report --no-children -F overhead,dso)"
  perf report -i "$WORK/perf.data" --stdio --no-children -F overhead,dso 2>/dev/null | tidy | head -25 || true
  echo
  echo "== top symbols (perf report --no-children -F overhead,dso,sym)"
  perf report -i "$WORK/perf.data" --stdio --no-children -F overhead,dso,sym 2>/dev/null \
    | tidy | head -60 || true
} > "$OUT"
echo "profile written to $OUT"
