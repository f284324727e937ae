#!/usr/bin/env python3
"""Runs a command against a fresh rasr-emulator (probe engine) and returns its exit status.

usage: run_with_emulator.py EMULATOR COMMAND [ARGS...]

The command finds the emulator through RASR_TEST_* variables (see emulator_process.py), and a
tinyproxy that requires BasicAuth through RASR_TEST_PROXY (its URL with the credentials),
RASR_TEST_PROXY_PASSWORD and RASR_TEST_PROXY_LOG (the proxy's log file), and a second emulator that drops its
connections mid-stream through RASR_TEST_DROP_WSS.
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emulator_process  # noqa: E402
import tinyproxy_process  # noqa: E402

PROXY_USER = "proxy-user"
PROXY_PASSWORD = "proxy-pass-value"
# An emulator that drops every connection after a seeded random number of audio messages.
DROPPING = ["--fault-drop-after", "60:150", "--fault-drop-kinds", "clean,reset,error",
            "--fault-drop-seed", "20261222"]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory(prefix="rasr-certs-") as certs:
        emulator_process.make_certs(sys.argv[1], certs)
        with emulator_process.EmulatorProcess(sys.argv[1], certs) as emu, \
                emulator_process.EmulatorProcess(sys.argv[1], certs,
                                                 extra=DROPPING) as dropping, \
                tinyproxy_process.TinyProxy(PROXY_USER, PROXY_PASSWORD) as proxy:
            env = dict(os.environ, **emu.env())
            env["RASR_TEST_DROP_WSS"] = dropping.wss
            env.update(RASR_TEST_PROXY=proxy.url, RASR_TEST_PROXY_PASSWORD=PROXY_PASSWORD,
                       RASR_TEST_PROXY_LOG=proxy.log_path)
            rc = subprocess.call(sys.argv[2:], env=env)
            if rc != 0:
                sys.stderr.write("emulator output:\n" + emu.output())
            return rc


if __name__ == "__main__":
    sys.exit(main())
