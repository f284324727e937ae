"""Fixtures of the Python package's tests: rasr-emulator processes on loopback (real TLS,
verification on) and the throwaway account that exists only there.

RASR_EMULATOR names the emulator program; the package is imported from python/ of the source
tree unless PYTHONPATH already provides it, and loads the library named by VESSIK_SPEECH_LIBRARY.
"""

import os
import sys
import zlib

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # emulator_process
import emulator_process  # noqa: E402
import tinyproxy_process  # noqa: E402

SOURCE_PACKAGE = os.path.join(HERE, "..", "..", "..", "python")
if not os.environ.get("RASR_INSTALLED_PACKAGE"):
    sys.path.insert(0, os.path.abspath(SOURCE_PACKAGE))

ACCOUNT = emulator_process


def probe_speech(bytes_count, seed=1):
    """Non-zero 16-bit samples: one sentence to the probe engine."""
    out = bytearray(bytes_count)
    x = seed * 2654435761 + 12345
    for i in range(bytes_count):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = (x >> 24) | 1
    return bytes(out)


def probe_text(audio):
    return "bytes=%d crc32=%08x" % (len(audio), zlib.crc32(audio))


def _emulator_program():
    path = os.environ.get("RASR_EMULATOR")
    if not path:
        pytest.skip("RASR_EMULATOR is not set")
    return path


@pytest.fixture(scope="session")
def cert_dir(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("certs"))
    emulator_process.make_certs(_emulator_program(), d)
    return d


def _emulator(cert_dir, **kwargs):
    emu = emulator_process.EmulatorProcess(_emulator_program(), cert_dir, **kwargs)
    return emu.start()


@pytest.fixture(scope="session")
def emu(cert_dir):
    e = _emulator(cert_dir)
    yield e
    e.stop()


@pytest.fixture(scope="session")
def wrong_host_emu(cert_dir):
    e = _emulator(cert_dir, extra=["--fault-wrong-host"])
    yield e
    e.stop()


@pytest.fixture(scope="session")
def dropping_emu(cert_dir):
    """Drops every connection after a seeded random number of audio messages."""
    e = _emulator(cert_dir, extra=["--fault-drop-after", "60:150", "--fault-drop-kinds",
                                   "clean,reset,error", "--fault-drop-seed", "20261222"])
    yield e
    e.stop()


@pytest.fixture(scope="session")
def resetting_emu(cert_dir):
    """Resets every connection after five audio messages, before any result."""
    e = _emulator(cert_dir, extra=["--fault-close-after", "5", "--fault-close-abruptly"])
    yield e
    e.stop()


PROXY_USER = "proxy-user"
PROXY_PASSWORD = "proxy-pass-value"


@pytest.fixture(scope="session")
def proxy():
    """A tinyproxy on loopback that requires BasicAuth."""
    p = tinyproxy_process.TinyProxy(PROXY_USER, PROXY_PASSWORD).start()
    yield p
    p.stop()


@pytest.fixture(scope="session")
def token(emu):
    import vessik_speech
    return vessik_speech.get_token(emu.https, ACCOUNT.USER, ACCOUNT.PASSWORD, ACCOUNT.DOMAIN,
                                   ACCOUNT.PROJECT, ca_file=emu.ca_file)


@pytest.fixture(autouse=True)
def _workdir(tmp_path, monkeypatch):
    # run.log lands in the test's own directory.
    monkeypatch.chdir(tmp_path)
