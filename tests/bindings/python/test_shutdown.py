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


READER = r"""
import sys, threading
import vessik_speech as vs
import os
url, project, ca = sys.argv[1:]
r = vs.StreamingRecognizer(url, project, token=os.environ["RASR_TEST_TOKEN"], ca_file=ca)
r.start()

def read():
    try:
        list(r.results())
    except vs.ConnectionClosedError as e:
        print("closed", e.close_code, flush=True)

threading.Thread(target=read).start()  # not a daemon: the interpreter waits for it
"""


def test_exit_waits_for_a_reader_only_until_the_service_closes_the_idle_connection(cert_dir):
    import conftest
    import vessik_speech as vs
    emu = conftest._emulator(cert_dir, extra=["--idle-timeout", "500"])
    try:
        token = vs.get_token(emu.https, ACCOUNT.USER, ACCOUNT.PASSWORD, ACCOUNT.DOMAIN,
                             ACCOUNT.PROJECT, ca_file=emu.ca_file)
        env = dict(os.environ, RASR_TEST_TOKEN=token)
        if not env.get("RASR_INSTALLED_PACKAGE"):
            env["PYTHONPATH"] = os.path.abspath(SOURCE_PACKAGE)
        done = subprocess.run(
            [sys.executable, "-c", READER, emu.wss, ACCOUNT.PROJECT, emu.ca_file],
            env=env, capture_output=True, text=True, timeout=120)
    finally:
        emu.stop()
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "closed 1000"


FORK = r"""
import os, signal, sys, threading
import vessik_speech as vs
url, project, ca = sys.argv[1:]
r = vs.StreamingRecognizer(url, project, token=os.environ["RASR_TEST_TOKEN"], ca_file=ca)
r.start()
held, go = threading.Event(), threading.Event()

def caught_in_a_write():
    with r._lock:
        held.set()
        go.wait()

t = threading.Thread(target=caught_in_a_write)
t.start()
held.wait()
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # a child that hangs must not outlive the test
    try:
        r.write(b"\x01\x02" * 160)
        os._exit(3)
    except vs.SpeechError as e:
        print("refused:", e, flush=True)
    r.close()
    os._exit(0)
go.set()
t.join()
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status), flush=True)
r.write(b"\x01\x02" * 160)
r.close()
"""


def test_a_child_of_fork_is_refused_its_inherited_recognizer_at_once(emu, token):
    # The fork comes while another thread is inside a write: the child's calls must not wait for
    # a lock that thread can never let go there.
    env = dict(os.environ, RASR_TEST_TOKEN=token)
    if not env.get("RASR_INSTALLED_PACKAGE"):
        env["PYTHONPATH"] = os.path.abspath(SOURCE_PACKAGE)
    done = subprocess.run([sys.executable, "-c", FORK, emu.wss, ACCOUNT.PROJECT, emu.ca_file],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.strip().splitlines()
    assert lines[-1] == "child 0", done.stdout + done.stderr
    assert "made by another process (fork)" in lines[0], done.stdout
