"""The interpreter exits with recognizers still live: no crash, no hang."""

import os
import subprocess
import sys

import pytest

from conftest import ACCOUNT, SOURCE_PACKAGE

SCRIPT = r"""
import sys, threading
import vessik_speech as vs
import os
url, project, ca, how = sys.argv[1:]
token = os.environ["RASR_TEST_TOKEN"]
if how == "logging":
    vs.configure_logging(level="trace", to_python=True)
r = vs.StreamingRecognizer(url, project, token=token, ca_file=ca,
                           on_result=(lambda x: None) if how == "callback" else None,
                           runtime=vs.Runtime(2) if how == "runtime" else None)
r.start()
r.write(b"\x01\x02" * 8000)
if how == "reader":
    threading.Thread(target=lambda: list(r.results()), daemon=True).start()
print("live", flush=True)
# Exits without end or close, a thread (ours or the package's) waiting for results.
"""


@pytest.mark.parametrize("how", ["reader", "callback", "idle", "runtime", "logging"])
def test_exit_with_a_live_recognizer(emu, token, how):
    env = dict(os.environ, RASR_TEST_TOKEN=token)
    if not env.get("RASR_INSTALLED_PACKAGE"):
        env["PYTHONPATH"] = os.path.abspath(SOURCE_PACKAGE)
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, emu.wss, ACCOUNT.PROJECT, emu.ca_file, how],
        env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "live"
