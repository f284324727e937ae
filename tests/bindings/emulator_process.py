"""The rasr-emulator program on a free loopback port, for the C and Python binding tests.

Used by conftest.py and by run_with_emulator.py (the C test's runner). The account and keys are
throwaway values that exist only in this emulator.
"""

import os
import re
import subprocess
import tempfile
import time

USER = "alice"
PASSWORD = "s3cret-pass"
DOMAIN = "example-domain"
PROJECT = "p1"
ACCESS_KEY = "test-ak"
SECRET_KEY = "test-sk-secret"

# Generous bounds against a hang, not expectations of speed.
START_BOUND_S = 60
STOP_BOUND_S = 20


def make_certs(emulator, directory):
    """CA, server and wrong-host certificates in `directory`; returns the CA file."""
    subprocess.run([emulator, "certs", directory], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(directory, "ca.pem")


class EmulatorProcess:
    def __init__(self, emulator, cert_dir, engine="probe", extra=()):
        self.emulator = emulator
        self.cert_dir = cert_dir
        self.engine = engine
        self.extra = list(extra)
        self.port = None
        self._proc = None
        self._log = None

    @property
    def wss(self):
        return "wss://127.0.0.1:%d" % self.port

    @property
    def https(self):
        return "https://127.0.0.1:%d" % self.port

    @property
    def ca_file(self):
        return os.path.join(self.cert_dir, "ca.pem")

    def start(self):
        self._log = tempfile.NamedTemporaryFile(prefix="rasr-emulator-", suffix=".log")
        # The secret key goes in through a file: it stays off the process list.
        self._keys = tempfile.NamedTemporaryFile("w", prefix="rasr-keys-")
        self._keys.write("%s %s\n" % (ACCESS_KEY, SECRET_KEY))
        self._keys.flush()
        self._accounts = tempfile.NamedTemporaryFile("w", prefix="rasr-accounts-")
        self._accounts.write("%s %s %s %s\n" % (USER, PASSWORD, DOMAIN, PROJECT))
        self._accounts.flush()
        d = self.cert_dir
        cmd = [self.emulator, "--port", "0", "--cert", d + "/server.pem", "--key",
               d + "/server.key", "--wrong-host-cert", d + "/otherhost.pem", "--wrong-host-key",
               d + "/otherhost.key", "--accounts-file", self._accounts.name, "--keys-file",
               self._keys.name, "--engine", self.engine, "--idle-timeout", "0"] + self.extra
        self._proc = subprocess.Popen(cmd, stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_BOUND_S
        while self.port is None:
            if self._proc.poll() is not None:
                raise RuntimeError("rasr-emulator exited:\n" + self.output())
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("rasr-emulator printed no port:\n" + self.output())
            m = re.search(r"^listening .*:(\d+)$", self.output(), re.M)
            if m:
                self.port = int(m.group(1))
            else:
                time.sleep(0.05)
        return self

    def output(self):
        with open(self._log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self._proc is None:
            return
        self._proc.terminate()
        try:
            self._proc.wait(STOP_BOUND_S)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._proc = None
        for f in (self._keys, self._accounts, self._log):
            f.close()

    def env(self):
        """What the C test reads to reach this emulator."""
        return {
            "RASR_TEST_WSS": self.wss,
            "RASR_TEST_HTTPS": self.https,
            "RASR_TEST_CA": self.ca_file,
            "RASR_TEST_PROJECT": PROJECT,
            "RASR_TEST_USER": USER,
            "RASR_TEST_PASSWORD": PASSWORD,
            "RASR_TEST_DOMAIN": DOMAIN,
            "RASR_TEST_AK": ACCESS_KEY,
            "RASR_TEST_SK": SECRET_KEY,
        }

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
