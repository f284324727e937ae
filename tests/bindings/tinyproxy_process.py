"""Debian's tinyproxy on a free loopback port, for the binding tests that go through a proxy.

Runs in the foreground with a configuration of its own (BasicAuth when a user is given) in a
temporary directory; its log (level Connect) records each CONNECT, so a test counts the tunnels it
opened to a port.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

PROGRAM = "/usr/bin/tinyproxy"
START_BOUND_S = 20  # against a proxy that never comes up


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class TinyProxy:
    def __init__(self, user="", password=""):
        self.user = user
        self.password = password
        self.port = None
        self._proc = None
        self._dir = None

    @property
    def url(self):
        auth = "%s:%s@" % (self.user, self.password) if self.user else ""
        return "http://%s127.0.0.1:%d" % (auth, self.port)

    @property
    def log_path(self):
        return os.path.join(self._dir, "tinyproxy.log")

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def tunnels_to(self, port):
        return self.log().count("CONNECT 127.0.0.1:%d " % port)

    def _write_config(self):
        with open(os.path.join(self._dir, "tinyproxy.conf"), "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n" % self.port)
            f.write('LogFile "%s/tinyproxy.log"\nLogLevel Connect\nAllow 127.0.0.1\n' % self._dir)
            if self.user:
                f.write("BasicAuth %s %s\n" % (self.user, self.password))

    def _try_start(self):
        self.port = _free_port()
        self._write_config()
        out = open(os.path.join(self._dir, "stdout.txt"), "w")
        with out:
            proc = subprocess.Popen([PROGRAM, "-d", "-c", os.path.join(self._dir, "tinyproxy.conf")],
                                    stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_BOUND_S
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return False  # the port was taken in the meantime, most likely
            if _accepts(self.port):
                self._proc = proc
                return True
            time.sleep(0.01)
        proc.kill()
        proc.wait()
        return False

    def start(self):
        if not os.path.exists(PROGRAM):
            raise RuntimeError("cannot run %s (install it: ./dev setup)" % PROGRAM)
        self._dir = tempfile.mkdtemp(prefix="rasr-tinyproxy-")
        os.chmod(self._dir, 0o777)  # tinyproxy may drop to another user; its log must stay writable
        for _ in range(5):
            if self._try_start():
                return self
        self.stop()
        raise RuntimeError("tinyproxy did not start")

    def stop(self):
        if self._proc is not None:
            self._proc.terminate()
            self._proc.wait()
            self._proc = None
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
