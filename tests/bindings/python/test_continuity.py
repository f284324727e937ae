"""The continuity policy from Python, against an emulator that drops connections mid-stream."""

import time
import zlib

import pytest

import vessik_speech as vs
from conftest import ACCOUNT, probe_speech

PIECE = 640  # 20 ms: the drops land after tens of messages


def sentences():
    """Speech between silences longer than the service's 500 ms tail, ending in speech."""
    audio = bytearray()
    for n in range(8):
        audio += probe_speech(19200, seed=n + 1) + bytes(25600)
    return bytes(audio + probe_speech(16000, seed=99))


def tiled(audio, texts):
    """Bytes from the start that the finals cover exactly, in order; None when one does not fit."""
    at = 0
    for text in texts:
        fields = dict(f.split("=") for f in text.split())
        n, crc = int(fields["bytes"]), int(fields["crc32"], 16)
        if zlib.crc32(audio[at:at + n]) != crc or at + n > len(audio):
            return None
        at += n
    return at


def stream_through_drops(emu, continuity):
    audio = sentences()
    finals = []
    r = vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, access_key=ACCOUNT.ACCESS_KEY,
                               secret_key=ACCOUNT.SECRET_KEY, ca_file=emu.ca_file,
                               continuity=continuity,
                               on_result=lambda x: x.is_final and finals.append(x.text))
    with r:
        for at in range(0, len(audio), PIECE):
            r.write(audio[at:at + PIECE])
        r.end()
    return audio, [f for f in finals if f], r.continuity_stats


@pytest.mark.parametrize("continuity", [True, vs.Continuity(buffer_ms=60000)])
def test_every_byte_reaches_one_final_through_drops(dropping_emu, continuity):
    audio, finals, stats = stream_through_drops(dropping_emu, continuity)
    assert tiled(audio, finals) == len(audio)
    assert stats.written == len(audio)
    assert stats.replays > 0 and stats.replayed > 0 and stats.rebuilds > 0
    assert (stats.discarded, stats.unreplayed) == (0, 0)
    assert (stats.discard_episodes, stats.discarding) == (0, False)
    assert stats.room == (continuity if continuity is not True else vs.Continuity()).buffer_ms * 32


def test_without_continuity_the_drops_lose_audio(dropping_emu):
    audio, finals, stats = stream_through_drops(dropping_emu, False)
    finalised = sum(int(dict(f.split("=") for f in t.split())["bytes"]) for t in finals)
    assert finalised < len(audio)
    assert stats == vs.ContinuityStats()


@pytest.mark.parametrize("bad", ["yes", vs.Continuity(buffer_ms=-1), vs.Continuity(buffer_ms=0),
                                 vs.Continuity(buffer_ms=999), vs.Continuity(buffer_ms=3600001),
                                 vs.Continuity(ping_timeout_ms=2**32),
                                 vs.Continuity(ping_interval_ms=True),
                                 vs.Continuity(max_futile_rebuilds=2**32)])
def test_refused_continuity_settings(dropping_emu, bad):
    with pytest.raises((TypeError, ValueError)):
        vs.StreamingRecognizer(dropping_emu.wss, ACCOUNT.PROJECT, token="t",
                               ca_file=dropping_emu.ca_file, continuity=bad)


def test_gives_up_after_its_count_of_futile_rebuilds(resetting_emu):
    """Every connection dies before a result: the stream stops rebuilding after the count and
    says so in its stats."""
    policy = vs.Continuity(backoff_initial_ms=20, backoff_max_ms=200, max_futile_rebuilds=2)
    r = vs.StreamingRecognizer(resetting_emu.wss, ACCOUNT.PROJECT,
                               access_key=ACCOUNT.ACCESS_KEY, secret_key=ACCOUNT.SECRET_KEY,
                               ca_file=resetting_emu.ca_file, continuity=policy)
    assert vs.ContinuityStats().gave_up is False
    r.start()
    try:
        audio = probe_speech(320000, seed=7)
        for at in range(0, len(audio), PIECE):
            r.write(audio[at:at + PIECE])
        deadline = time.monotonic() + 90
        while not r.continuity_stats.gave_up and time.monotonic() < deadline:
            time.sleep(0.02)
        stats = r.continuity_stats
        assert (stats.gave_up, stats.futile_rebuilds) == (True, 2)
    finally:
        r.abort()
