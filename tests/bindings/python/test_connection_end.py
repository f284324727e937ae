"""The end of the connection as a Python user sees it: a loss raises ConnectionClosedError with
what the close said; an end the recognizer asked for stays quiet."""

import pytest

import vessik_speech as vs
from conftest import ACCOUNT, probe_speech

import conftest

PIECE = 3200
BOUND_S = 120  # against a hang only


@pytest.fixture
def faulty(cert_dir):
    """An emulator started with the given fault flags, and a token for it."""
    started = []

    def start(*extra):
        emu = conftest._emulator(cert_dir, extra=list(extra))
        started.append(emu)
        token = vs.get_token(emu.https, ACCOUNT.USER, ACCOUNT.PASSWORD, ACCOUNT.DOMAIN,
                             ACCOUNT.PROJECT, ca_file=emu.ca_file)
        return emu, token

    yield start
    for emu in started:
        emu.stop()


CLOSES = [
    # emulator flags, close code, a word of the reason ("" when there is none)
    (["--fault-close-abruptly"], 1006, ""),
    ([], 1000, "fault"),
    (["--fault-close-code", "1011"], 1011, "fault"),
]


@pytest.mark.parametrize("flags,code,reason", CLOSES)
@pytest.mark.parametrize("reading", ["results", "on_result"])
def test_a_close_before_the_recognitions_end_raises_with_its_code(faulty, flags, code, reason,
                                                                   reading):
    emu, token = faulty("--fault-close-after", "5", *flags)
    seen = []
    r = vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token, ca_file=emu.ca_file,
                               on_result=seen.append if reading == "on_result" else None)
    r.start()
    for i in range(12):
        r.write(probe_speech(PIECE, seed=i))
    r.end()
    if reading == "results":
        with pytest.raises(vs.ConnectionClosedError) as e:
            list(r.results(timeout=BOUND_S))
        assert (e.value.status, isinstance(e.value, vs.ConnectionFailedError)) == (3, True)
        assert str(code) in str(e.value) or code == 1006
        got = (e.value.close_code, e.value.close_reason)
        with pytest.raises(vs.ConnectionClosedError):  # the loss stays the iteration's end
            next(r.results(timeout=BOUND_S))
        r.close()
    else:
        r.close()  # joins the delivering thread, which ended at the loss
        assert [x.failed for x in seen] == [True]  # the loss is the last delivery
        got = (seen[-1].detail.close_code, seen[-1].detail.close_reason)
    assert got[0] == code
    assert reason in got[1] and (reason != "" or got[1] == "")


def test_an_idle_close_ends_the_iteration(faulty):
    emu, token = faulty("--idle-timeout", "500")
    with vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token, ca_file=emu.ca_file) as r:
        with pytest.raises(vs.ConnectionClosedError) as e:
            list(r.results(timeout=BOUND_S))  # no audio: the service closes the idle connection
    assert e.value.close_code == 1000 and e.value.close_reason


def test_the_recognizers_own_ends_stay_quiet(emu, token):
    audio = probe_speech(16000)
    # Results read after the block: the close event came after the recognizer's own close.
    with vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token, ca_file=emu.ca_file) as r:
        r.write(audio)
    assert [x.is_final for x in r.results(timeout=BOUND_S)] == [True]
    # Cancelled before END: the connection closes mid-recognition, at the recognizer's word.
    r = vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token, ca_file=emu.ca_file)
    r.start()
    r.write(audio)
    r.cancel()
    assert not any(x.is_final for x in r.results(timeout=BOUND_S))
    r.close()
