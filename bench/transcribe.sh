#!/usr/bin/env bash
# rasr transcribe's throughput against the emulator's probe engine: a folder of the LibriVox
# clips (COPIES copies of each, 16 kHz WAV) through --jobs 1, 8 and 64, audio seconds per wall
# second and per client CPU second (user + system of rasr and its threads).
# usage: bench/transcribe.sh [BUILD_DIR] [COPIES]
set -euo pipefail
BUILD=${1:-build}
COPIES=${2:-40}
RASR=$BUILD/cli/rasr
EMU=$BUILD/emulator/rasr-emulator
CLIPS=/usr/share/pocketsphinx/test/data/librivox
WORK=$(mktemp -d)
trap 'kill $EMU_PID 2>/dev/null || true; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/in"
for i in $(seq 1 "$COPIES"); do
  for f in "$CLIPS"/*.wav; do cp "$f" "$WORK/in/$(basename "$f" .wav)-$i.wav"; done
done
"$EMU" --engine probe --account bench:pw:d:p1 >"$WORK/emu.out" 2>/dev/null &
EMU_PID=$!
for _ in $(seq 100); do grep -q '^listening' "$WORK/emu.out" 2>/dev/null && break; sleep 0.05; done
CA=$(awk '/^ca /{print $2}' "$WORK/emu.out")
PORT=$(awk '/^listening/{print $2}' "$WORK/emu.out" | cut -d: -f2)
export RASR_TOKEN
RASR_TOKEN=$(RASR_PASSWORD=pw "$RASR" token --iam-url "https://127.0.0.1:$PORT" --ca "$CA" \
  --user bench --domain d --project p1)
AUDIO=$(python3 -c "import sys,wave;print(sum(wave.open(f).getnframes()/16000 for f in sys.argv[1:]))" "$WORK"/in/*.wav)
printf '| jobs | files | audio s | wall s | client CPU s | audio s / wall s | audio s / CPU s |\n'
printf '|---|---|---|---|---|---|---|\n'
for jobs in 1 8 64; do
  rm -rf "$WORK/out"
  /usr/bin/time -f '%e %U %S' -o "$WORK/time" "$RASR" transcribe --service-host "wss://127.0.0.1:$PORT" \
    --project p1 --ca "$CA" --format srt,json --out "$WORK/out" --jobs "$jobs" "$WORK/in" 2>/dev/null
  read -r wall user sys <"$WORK/time"
  python3 -c "
a,w,c=$AUDIO,$wall,$user+$sys
print(f'| $jobs | $(ls "$WORK/in" | wc -l) | {a:.0f} | {w:.2f} | {c:.2f} | {a/w:.0f} | {a/c:.0f} |')"
done
