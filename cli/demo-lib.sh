# Shared by cli/demo.sh, cli/emulator.sh and .ci/install-check: throwaway certificates and a
# rasr-emulator on a free loopback port. Source it; it defines functions and the demo account.
#
# The demo account is public on purpose: it exists only in an emulator that listens on loopback,
# so it is written here and printed where useful, like a guest login.

DEMO_USER=demo
DEMO_PASSWORD=demo-pass
DEMO_DOMAIN=demo-domain
DEMO_PROJECT=demo-project
DEMO_AK=demo-ak
DEMO_SK=demo-sk

# ensure_certs EMULATOR DIR: CA, server certificate and key in DIR (made once, then reused).
ensure_certs() {
  local emulator=$1 dir=$2
  if [[ -s "$dir/ca.pem" && -s "$dir/server.pem" && -s "$dir/server.key" ]]; then
    return 0
  fi
  mkdir -p "$dir"
  "$emulator" certs "$dir" >/dev/null
}

# start_emulator EMULATOR CERTDIR LOGFILE [FLAGS...]: starts it in the background on a free port;
# sets EMULATOR_PID and EMULATOR_PORT. Its stdout and stderr go to LOGFILE.
start_emulator() {
  local emulator=$1 certs=$2 log=$3
  shift 3
  : >"$log"
  "$emulator" --cert "$certs/server.pem" --key "$certs/server.key" --port 0 \
    --account "$DEMO_USER:$DEMO_PASSWORD:$DEMO_DOMAIN:$DEMO_PROJECT" \
    --keypair "$DEMO_AK:$DEMO_SK" "$@" >>"$log" 2>&1 &
  EMULATOR_PID=$!
  EMULATOR_PORT=""
  local deadline=$((SECONDS + 30))
  while [[ -z "$EMULATOR_PORT" ]]; do
    if ! kill -0 "$EMULATOR_PID" 2>/dev/null; then
      echo "rasr-emulator did not start:" >&2
      cat "$log" >&2
      EMULATOR_PID=""
      return 1
    fi
    if ((SECONDS > deadline)); then
      echo "rasr-emulator printed no port within 30 s:" >&2
      cat "$log" >&2
      return 1
    fi
    EMULATOR_PORT=$(sed -n 's/^listening .*:\([0-9][0-9]*\)$/\1/p' "$log" | head -n 1)
    [[ -n "$EMULATOR_PORT" ]] || sleep 0.05
  done
}

# stop_emulator: SIGTERM, then wait for it to exit (SIGKILL after 10 s).
stop_emulator() {
  [[ -n "${EMULATOR_PID:-}" ]] || return 0
  if kill -0 "$EMULATOR_PID" 2>/dev/null; then
    kill -TERM "$EMULATOR_PID" 2>/dev/null || true
    local deadline=$((SECONDS + 10))
    while kill -0 "$EMULATOR_PID" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
    kill -KILL "$EMULATOR_PID" 2>/dev/null || true
  fi
  wait "$EMULATOR_PID" 2>/dev/null || true
  EMULATOR_PID=""
}
