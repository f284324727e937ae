"""configure_logging: the library's lines in Python's logging, never a secret among them."""

import logging
import os
import threading
import time

import pytest

import vessik_speech as vs
from conftest import ACCOUNT, PROXY_PASSWORD, probe_speech

BOUND_S = 60  # against a hang only


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self.changed = threading.Condition()

    def emit(self, record):
        with self.changed:
            self.records.append(record)
            self.changed.notify_all()

    def wait_for(self, needle):
        """Waits until a line carries `needle`; the lines come a moment after the library
        wrote them."""
        deadline = time.monotonic() + BOUND_S
        with self.changed:
            while not any(needle in r.getMessage() for r in self.records):
                left = deadline - time.monotonic()
                assert left > 0, "no log line with %r" % needle
                self.changed.wait(left)


@pytest.fixture
def collected():
    logger = logging.getLogger("vessik_speech.test")
    logger.setLevel(logging.DEBUG)
    handler = Collect()
    logger.addHandler(handler)
    yield logger, handler
    vs.configure_logging()  # the library's default again
    logger.removeHandler(handler)


def test_lines_reach_python_and_carry_no_secret(emu, proxy, collected):
    logger, handler = collected
    vs.configure_logging(file=None, level="trace", to_python=logger)
    own = vs.get_token(emu.https, ACCOUNT.USER, ACCOUNT.PASSWORD, ACCOUNT.DOMAIN,
                       ACCOUNT.PROJECT, ca_file=emu.ca_file, proxy=proxy.url)
    with vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, access_key=ACCOUNT.ACCESS_KEY,
                                secret_key=ACCOUNT.SECRET_KEY, ca_file=emu.ca_file,
                                proxy=proxy.url, key="log-probe-stream") as r:
        r.write(probe_speech(16000))
        r.end()
        list(r.results(timeout=BOUND_S))
    handler.wait_for("log-probe-stream")
    text = "\n".join(x.getMessage() for x in handler.records)
    for secret in (ACCOUNT.SECRET_KEY, ACCOUNT.PASSWORD, PROXY_PASSWORD, own):
        assert secret not in text
    assert {x.levelno for x in handler.records} <= {logging.DEBUG, logging.INFO,
                                                    logging.WARNING, logging.ERROR}
    assert not os.path.exists("run.log")  # file=None: no file
    assert vs.dropped_log_lines() == 0


def test_back_to_the_file_stops_the_forwarding_thread(emu, collected):
    logger, handler = collected
    vs.configure_logging(file="own.log", level="info", to_python=logger, also_to_file=True)
    with pytest.raises(vs.ConnectionFailedError):  # nothing listens on port 1: a logged failure
        vs.get_token("https://127.0.0.1:1", ACCOUNT.USER, "wrong-password-value",
                     ACCOUNT.DOMAIN, ACCOUNT.PROJECT, ca_file=emu.ca_file)
    handler.wait_for("")
    vs.configure_logging(file="own.log", level=logging.WARNING)
    assert "vessik-speech-log" not in [t.name for t in threading.enumerate()]
    first = handler.records[0].getMessage()
    with open("own.log", errors="replace") as f:
        assert first in f.read()  # also_to_file: the same lines in the file
    assert "wrong-password-value" not in first


@pytest.mark.parametrize("settings", [{"level": "loud"}, {"max_files": 200001},
                                      {"max_files": -1}])
def test_refused_settings(settings):
    with pytest.raises(vs.InvalidArgumentError):
        vs.configure_logging(**settings)
