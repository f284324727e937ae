#!/usr/bin/env bash
# Recomputes, with `openssl dgst` alone, the payload hash, the hash inside the string to sign and
# the signature of every case in signing_vectors.json, and fails on any difference. python3 only
# cuts the stored texts out of the JSON file; it computes nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$here/signing_vectors.json" "$work" <<'PY'
import json, os, sys
cases = json.load(open(sys.argv[1]))
for c in cases:
    d = os.path.join(sys.argv[2], c["name"])
    os.makedirs(d)
    texts = dict(payload=c["payload"], secret=c["secret_key"], **c["expected"])
    for name, text in texts.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(text.encode())
PY

digest() { openssl dgst -sha256 "$@" | sed 's/^.*= //'; }

status=0
for d in "$work"/*/; do
  name=$(basename "$d")
  expected_payload_hash=$(cat "$d/payload_hash")
  if [[ "$expected_payload_hash" != "UNSIGNED-PAYLOAD" ]]; then
    [[ "$(digest "$d/payload")" == "$expected_payload_hash" ]] || { echo "$name: payload hash differs"; status=1; }
  fi
  cr_hash=$(digest "$d/canonical_request")
  [[ "$(tail -n 1 "$d/string_to_sign")" == "$cr_hash" ]] || { echo "$name: string to sign differs"; status=1; }
  # The key goes in as hex so that no shell or openssl option parsing touches its bytes.
  key_hex=$(od -An -v -tx1 "$d/secret" | tr -d ' \n')
  sig=$(digest -mac HMAC -macopt "hexkey:$key_hex" "$d/string_to_sign")
  [[ "$sig" == "$(cat "$d/signature")" ]] || { echo "$name: signature differs"; status=1; }
  [[ $status -eq 0 ]] && echo "$name: ok"
done
exit $status
