#!/usr/bin/env bash
# ./dev demo: the local emulator with the pocketsphinx engine, then rasr as a user runs it: a
# token, a LibriVox recording streamed in real time, a one-shot recognition of another clip.
# usage: cli/demo.sh BUILD_DIR
set -euo pipefail

BUILD=${1:?usage: demo.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=cli/demo-lib.sh
source "$HERE/demo-lib.sh"

RASR=$BUILD/cli/rasr
EMULATOR=$BUILD/emulator/rasr-emulator
CLIPS=/usr/share/pocketsphinx/test/data/librivox
STREAM_CLIP=$CLIPS/sense_and_sensibility_01_austen_64kb-0870.wav
ONESHOT_CLIP=$CLIPS/sense_and_sensibility_01_austen_64kb-0890.wav
DEMO_DIR=$BUILD/demo  # certificates, the emulator's log and the rasr commands' run.log

say() { printf '\n==> %s\n' "$*"; }
reference() {  # the clip's transcription, as Debian ships it
  local id; id=$(basename "$1" .wav)
  sed -n "s/^<s> \(.*\) <\/s> ($id)\$/\1/p" "$CLIPS/transcription"
}

for f in "$RASR" "$EMULATOR" "$STREAM_CLIP" "$ONESHOT_CLIP"; do
  [[ -e "$f" ]] || { echo "demo: $f is missing" >&2; exit 1; }
done
mkdir -p "$DEMO_DIR"
trap stop_emulator EXIT
trap 'exit 130' INT TERM

say "throwaway certificates in $DEMO_DIR/certs"
ensure_certs "$EMULATOR" "$DEMO_DIR/certs"
CA=$DEMO_DIR/certs/ca.pem

say "starting rasr-emulator (pocketsphinx engine) on a free local port"
start_emulator "$EMULATOR" "$DEMO_DIR/certs" "$DEMO_DIR/emulator.log" --engine pocketsphinx
echo "listening on 127.0.0.1:$EMULATOR_PORT (log: $DEMO_DIR/emulator.log)"

cd "$DEMO_DIR"  # the library writes run.log into the working directory
export RASR_CA_FILE=$CA
export RASR_PROJECT=$DEMO_PROJECT

say "rasr token --iam-url https://127.0.0.1:$EMULATOR_PORT --user $DEMO_USER --domain $DEMO_DOMAIN"
RASR_TOKEN=$(RASR_PASSWORD=$DEMO_PASSWORD "$RASR" token --iam-url "https://127.0.0.1:$EMULATOR_PORT" \
  --user "$DEMO_USER" --domain "$DEMO_DOMAIN" --project "$DEMO_PROJECT")
export RASR_TOKEN
echo "got a token of ${#RASR_TOKEN} characters (not shown)"

say "rasr stream --mode continue --interim-results yes $(basename "$STREAM_CLIP")   (real time)"
stream_out=()
[[ -t 1 ]] || stream_out=(--text)  # a log file gets the final sentences, not redraws
"$RASR" stream --service-host "wss://127.0.0.1:$EMULATOR_PORT" --mode continue \
  --interim-results yes ${stream_out[@]+"${stream_out[@]}"} "$STREAM_CLIP"
echo "reference: $(reference "$STREAM_CLIP")"

say "rasr recognize $(basename "$ONESHOT_CLIP")"
"$RASR" recognize --service-host "https://127.0.0.1:$EMULATOR_PORT" "$ONESHOT_CLIP"
echo "reference: $(reference "$ONESHOT_CLIP")"

say "done; the library's log is $DEMO_DIR/run.log"
