#!/usr/bin/env bash
# A CPU profile of rasr-load (the client alone) with perf: where the library's time goes at N
# streams, and how often its threads switch. The emulators run as processes of their own outside
# the profile, pinned to cores of their own.
#   bench/profile.sh BUILD OUT.txt [rasr-load args, default -n 1000 -d 10]
# The args may hold --piece-ms MS (the emulator count follows the message rate: one per 2500 audio
# messages a second, as compare.py does), --client-cpus LIST (default the first third of the
# cores, at least 2) and --emulator-cpus LIST (default the rest; taken here, not passed on).
# OUT.txt gets the command, the machine, rasr-load's report and two `perf report` tables (by
# shared object, and the top symbols) of one run, then `perf stat -e
# context-switches,cpu-migrations,task-clock` and rasr-load's report of a second run. perf samples
# at 499 Hz without call graphs, which keeps the data small at a thousand streams.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
OUT=$(realpath -m "$2")
shift 2
if [[ $# -eq 0 ]]; then set -- -n 1000 -d 10; fi
MESSAGES_PER_EMULATOR=2500
N=10 PIECE_MS=100 CLIENT_CPUS="" EMULATOR_CPUS=""
ARGS=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --emulator-cpus) EMULATOR_CPUS=$2; shift 2; continue ;;
    --client-cpus) CLIENT_CPUS=$2 ;;
    -n) N=$2 ;;
    --piece-ms) PIECE_MS=$2 ;;
  esac
  ARGS+=("$1"); shift
done
if [[ -z "$CLIENT_CPUS" && -z "$EMULATOR_CPUS" ]]; then
  CORES=$(nproc --all)
  K=$((CORES / 3 > 2 ? CORES / 3 : 2))
  if [[ $K -lt $CORES ]]; then CLIENT_CPUS="0-$((K - 1))" EMULATOR_CPUS="$K-$((CORES - 1))"; fi
fi
PIN_CLIENT=(); [[ -n "$CLIENT_CPUS" && ! " ${ARGS[*]} " =~ " --client-cpus " ]] && PIN_CLIENT=(--client-cpus "$CLIENT_CPUS")
PIN_EMU=(); [[ -n "$EMULATOR_CPUS" ]] && PIN_EMU=(taskset -c "$EMULATOR_CPUS")
EMU_COUNT=$(((N * 1000 / PIECE_MS + MESSAGES_PER_EMULATOR - 1) / MESSAGES_PER_EMULATOR))
[[ $EMU_COUNT -ge 1 ]] || EMU_COUNT=1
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

HOSTS=""
for k in $(seq 1 "$EMU_COUNT"); do
  reuse=(); [[ $k -gt 1 ]] && reuse=(--reuse-certs)
  ${PIN_EMU[@]+"${PIN_EMU[@]}"} "$BUILD/bench/rasr-bench-emulator" --dir "$WORK" \
    ${reuse[@]+"${reuse[@]}"} > "ready$k" 2>/dev/null &
  EMUS+=($!)
  for _ in $(seq 100); do grep -q '^ready port=' "ready$k" 2>/dev/null && break; sleep 0.1; done
  HOSTS+="${HOSTS:+,}wss://127.0.0.1:$(sed -n 's/^ready port=//p' "ready$k")"
done

# perf's headers without the blank comment lines and tips (head may cut perf report short).
tidy() { grep -v '^$\|^#$\|^# *$\|Tip:\|To display'; }

CMD=("$BUILD/bench/rasr-load" "${ARGS[@]}" ${PIN_CLIENT[@]+"${PIN_CLIENT[@]}"} --service-host "$HOSTS"
  --ca "$WORK/ca.pem")
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
perf record -F 499 -o "$WORK/perf.data" -- "${CMD[@]}" > "$WORK/load.txt" 2> "$WORK/perf.err" || true
LOAD1=$(cut -d' ' -f1-3 /proc/loadavg)
perf stat -e context-switches,cpu-migrations,task-clock -o "$WORK/stat.txt" -- "${CMD[@]}" \
  > "$WORK/load2.txt" 2> "$WORK/stat.err" || true
LOAD2=$(cut -d' ' -f1-3 /proc/loadavg)
# context-switches per message: perf's count over the messages that run's report counted.
PER_MSG=$(awk -F'"messages":' 'NF > 1 {split($2, m, ","); msgs = m[1]}
  END {print msgs}' "$WORK/load2.txt")
SWITCHES=$(awk '/context-switches/ {gsub(",", "", $1); print $1}' "$WORK/stat.txt")
{
  echo "command: bench/profile.sh $BUILD $OUT ${ARGS[*]}"
  echo "machine: $(nproc --all) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)," \
    "load average $LOAD0 before the profiled run, $LOAD1 after it, $LOAD2 after the perf stat run"
  echo "cores: rasr-load ${CLIENT_CPUS:-not pinned}, $EMU_COUNT emulator process(es)" \
    "${EMULATOR_CPUS:-not pinned}; $PIECE_MS ms pieces"
  echo
  echo "== run 1: perf record -F 499"
  cat "$WORK/load.txt"
  echo
  echo "== by shared object (perf report --no-children -F overhead,dso)"
  perf report -i "$WORK/perf.data" --stdio --no-children -F overhead,dso 2>/dev/null | tidy | head -25 || true
  echo
  echo "== top symbols (perf report --no-children -F overhead,dso,sym)"
  perf report -i "$WORK/perf.data" --stdio --no-children -F overhead,dso,sym 2>/dev/null \
    | tidy | head -60 || true
  echo
  echo "== run 2: perf stat -e context-switches,cpu-migrations,task-clock (rasr-load and its threads)"
  cat "$WORK/load2.txt"
  grep -v '^$\|^#' "$WORK/stat.txt" || true
  if [[ -n "$SWITCHES" && -n "$PER_MSG" && "$PER_MSG" -gt 0 ]]; then
    echo "  perf context-switches per message: $(awk -v s="$SWITCHES" -v m="$PER_MSG" \
      'BEGIN {printf "%.3f (%d over %d pieces sent + replies received)", s / m, s, m}')"
  fi
} > "$OUT"
echo "profile written to $OUT"
