#!/usr/bin/env bash
# How many real-time probe streams one emulator process carries, and its CPU per audio message.
#
#   emulator/load-check.sh BUILD STREAMS SECONDS [LOADERS] [NETWORK_THREADS]
#
# Starts one rasr-bench-emulator (probe engine, NETWORK_THREADS network threads, default its own)
# and LOADERS rasr-load processes (default 1) that share STREAMS streams of SECONDS seconds of
# audio each, in real time, 100 ms pieces, interim results on. Prints the emulator's CPU (user +
# system, from before the first stream to after the last) per audio message, and what the streams
# saw: failures, dropped or reordered frames, latency and connect times (the worst loader's p99).
# RASR_LOAD_FLAGS adds flags to every rasr-load (e.g. "--ramp-ms 10000" to open the streams over
# 10 s instead of 2 s). The account password is generated for the run and passed in the
# environment only.
set -euo pipefail
if [[ $# -lt 3 ]]; then
  sed -n '2,14p' "$0" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
streams=$2
seconds=$3
loaders=${4:-1}
threads=${5:-0}

work=$(mktemp -d /tmp/rasr-load-check-XXXXXX)
emu_pid=""
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  if [[ -n "$emu_pid" ]]; then kill -TERM "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  if [[ -n "${KEEP:-}" ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
RASR_BENCH_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export RASR_BENCH_PASSWORD

# Descriptors: a socket per stream in the emulator, several per stream in a loader.
ulimit -n "$(ulimit -Hn)"
emu_args=(--dir "$work")
[[ "$threads" -gt 0 ]] && emu_args+=(--network-threads "$threads")
coproc EMU { exec "$build/bench/rasr-bench-emulator" "${emu_args[@]}" 2>"$work/emulator.err"; }
# shellcheck disable=SC2153  # set by coproc
emu_pid=$EMU_PID
read -r -t 30 ready <&"${EMU[0]}" || { echo "the emulator did not come up" >&2; exit 1; }
port=${ready#ready port=}

ticks() { awk '{print $14 + $15}' "/proc/$emu_pid/stat"; }
before=$(ticks)
read -r -a extra <<<"${RASR_LOAD_FLAGS:-}"
pids=()
for ((k = 0; k < loaders; ++k)); do
  n=$(( streams / loaders + (k < streams % loaders ? 1 : 0) ))
  mkdir -p "$work/loader$k"
  (cd "$work/loader$k" && exec "$build/bench/rasr-load" -n "$n" -d "$seconds" \
      --service-host "wss://127.0.0.1:$port" --ca "$work/ca.pem" "${extra[@]}" >out 2>err) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
after=$(ticks)

python3 - "$work" "$loaders" "$streams" "$seconds" "$before" "$after" "$(getconf CLK_TCK)" <<'EOF'
import json, sys
work, loaders, streams, seconds, before, after, tck = sys.argv[1:]
runs = []
for k in range(int(loaders)):
    for line in open(f"{work}/loader{k}/out"):
        if line.startswith("{"):
            runs.append(json.loads(line))
ok = sum(r["streams_ok"] for r in runs)
failed = sum(r["streams_failed"] for r in runs)
dropped = sum(r["dropped_frames"] for r in runs)
reordered = sum(r["out_of_order_streams"] for r in runs)
worst = lambda key: max((r[key]["p99"] or 0) for r in runs) if runs else float("nan")
cpu = (float(after) - float(before)) / float(tck)
messages = int(streams) * round(float(seconds) * 10)
print(f"streams {ok} ok, {failed} failed (of {streams}, {loaders} loader(s)); "
      f"{dropped} frames dropped, {reordered} streams out of order")
print(f"latency p99 {worst('latency_ms'):.2f} ms, connect p99 {worst('connect_ms'):.2f} ms (worst loader)")
print(f"emulator CPU {cpu:.2f} s for {messages} audio messages: "
      f"{cpu * 1e6 / messages:.1f} us per message, {cpu / float(seconds):.2f} cores while streaming")
EOF
exit $status
