#!/usr/bin/env bash
# ./dev emulator: rasr-emulator in the foreground with the demo's certificates and account,
# printing what to pass to rasr to reach it. Extra arguments go to rasr-emulator (e.g. --engine
# probe, --trace, or --port 8443 for a fixed port). Ctrl-C stops it.
# usage: cli/emulator.sh BUILD_DIR [rasr-emulator flags...]
set -euo pipefail

BUILD=${1:?usage: emulator.sh BUILD_DIR [flags...]}
shift
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=cli/demo-lib.sh
source "$HERE/demo-lib.sh"

EMULATOR=$BUILD/emulator/rasr-emulator
RASR=$BUILD/cli/rasr
CERTS=$BUILD/demo/certs
mkdir -p "$BUILD/demo"
ensure_certs "$EMULATOR" "$CERTS"

engine=(--engine pocketsphinx)
for a in "$@"; do [[ "$a" == --engine* ]] && engine=(); done

LOG=$BUILD/demo/emulator-foreground.log
trap stop_emulator EXIT
trap 'exit 0' INT TERM
start_emulator "$EMULATOR" "$CERTS" "$LOG" ${engine[@]+"${engine[@]}"} "$@"
P=$EMULATOR_PORT
cat <<EOF
rasr-emulator is listening on 127.0.0.1:$P (Ctrl-C stops it). Demo account: user $DEMO_USER,
password $DEMO_PASSWORD, domain $DEMO_DOMAIN, project $DEMO_PROJECT; access key $DEMO_AK, secret key $DEMO_SK.
In another shell:

  export PATH=$(dirname "$RASR"):\$PATH RASR_CA_FILE=$CERTS/ca.pem RASR_PROJECT=$DEMO_PROJECT
  export RASR_TOKEN=\$(RASR_PASSWORD=$DEMO_PASSWORD rasr token --iam-url https://127.0.0.1:$P \\
      --user $DEMO_USER --domain $DEMO_DOMAIN)
  rasr stream --service-host wss://127.0.0.1:$P --mode continue --interim-results yes FILE.wav
  rasr recognize --service-host https://127.0.0.1:$P FILE.wav
  RASR_SECRET_KEY=$DEMO_SK rasr stream --service-host wss://127.0.0.1:$P --access-key $DEMO_AK FILE.wav

One line per connection and request follows.
EOF
# The emulator's own lines, until it exits or we are stopped.
tail -n +1 -f "$LOG" --pid="$EMULATOR_PID" &
TAIL_PID=$!
wait "$EMULATOR_PID" || true
kill "$TAIL_PID" 2>/dev/null || true
