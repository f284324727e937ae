"""StreamingRecognizer against the emulator: whole recognitions, refusals, threads and asyncio."""

import asyncio
import os
import threading

import pytest

import vessik_speech as vs
from conftest import ACCOUNT, probe_speech, probe_text

PIECE = 3200  # 100 ms of 16 kHz 16-bit audio
BOUND_S = 120  # against a hang only

CLIP = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav"


def credentials(kind, token):
    if kind == "token":
        return {"token": token}
    return {"access_key": ACCOUNT.ACCESS_KEY, "secret_key": ACCOUNT.SECRET_KEY}


def write_all(r, audio):
    for at in range(0, len(audio), PIECE):
        r.write(audio[at:at + PIECE])


@pytest.mark.parametrize("kind", ["token", "keys"])
def test_whole_recognition_returns_the_probe_engines_bytes_and_crc(emu, token, kind):
    audio = probe_speech(3 * 16000 * 2)
    with vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, ca_file=emu.ca_file,
                                **credentials(kind, token)) as r:
        write_all(r, audio)
        r.end()
        results = list(r.results(timeout=BOUND_S))
    finals = [x for x in results if x.is_final]
    assert [x.text for x in finals] == [probe_text(audio)]
    assert all(x.detail is None and x.trace_id for x in results)
    # The probe engine times its sentence from the first sample to the last and is sure of it.
    assert (finals[0].start_ms, finals[0].end_ms, finals[0].score) == (0, len(audio) // 32, 1.0)


def test_librivox_clip_through_pocketsphinx(cert_dir, token):
    if not os.path.exists(CLIP):
        pytest.skip("pocketsphinx-testdata not installed")
    import conftest
    emu = conftest._emulator(cert_dir, engine="pocketsphinx", extra=["--decoder-threads", "1"])
    try:
        own_token = vs.get_token(emu.https, ACCOUNT.USER, ACCOUNT.PASSWORD, ACCOUNT.DOMAIN,
                                 ACCOUNT.PROJECT, ca_file=emu.ca_file)
        with vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=own_token,
                                    ca_file=emu.ca_file, mode="short", max_seconds=60) as r:
            write_all(r, vs.read_pcm(CLIP))
            r.end()
            text = " ".join(x.text for x in r.results(timeout=BOUND_S) if x.is_final)
    finally:
        emu.stop()
    reference = "he was not an ill disposed young man".split()
    heard = text.lower().split()
    assert sum(w in heard for w in reference) >= len(reference) // 2, text


@pytest.mark.parametrize("settings", [
    {"token": "not-a-token"},
    {"access_key": ACCOUNT.ACCESS_KEY, "secret_key": "wrong-secret"},
])
def test_refused_credentials_raise_authentication_error_with_the_refusal(emu, settings):
    r = vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, ca_file=emu.ca_file, **settings)
    with pytest.raises(vs.AuthenticationError) as e:
        r.start()
    assert (e.value.http_status, e.value.failure_kind) == (401, "http_refused")
    assert e.value.service_code and e.value.service_code in e.value.message
    assert "wrong-secret" not in str(e.value) and "not-a-token" not in str(e.value)
    with pytest.raises(vs.ClosedError):
        r.write(b"\x01\x02")


def test_tls_refuses_a_certificate_for_another_host(wrong_host_emu, token):
    r = vs.StreamingRecognizer(wrong_host_emu.wss, ACCOUNT.PROJECT, token=token,
                               ca_file=wrong_host_emu.ca_file)
    with pytest.raises(vs.ConnectionFailedError) as e:
        r.start()
    assert (e.value.failure_kind, e.value.http_status) == ("tls_verification", None)


def test_cancel_mid_stream_ends_the_iteration_and_close_returns(emu, token):
    r = vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token, ca_file=emu.ca_file,
                               interim_results=True)
    r.start()
    write_all(r, probe_speech(16000))
    results = r.results(timeout=BOUND_S)
    first = next(results)  # the service is in the middle of the sentence
    assert not first.is_final
    canceller = threading.Thread(target=r.cancel)
    canceller.start()
    canceller.join(BOUND_S)
    assert not canceller.is_alive()
    rest = list(results)  # ends with the close the cancel delivers
    assert not any(x.is_final for x in rest)
    with pytest.raises(vs.ClosedError):
        r.write(b"\x01\x02")
    r.close()
    r.cancel()  # again, and after close: nothing to do


def test_leaving_the_block_on_an_exception_cancels(emu, token):
    with pytest.raises(KeyError):
        with vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token,
                                    ca_file=emu.ca_file) as r:
            write_all(r, probe_speech(16000))
            raise KeyError("application failure")
    with pytest.raises(vs.ClosedError):
        r.write(b"\x01\x02")
    r.close()


def test_close_from_another_thread_ends_the_iteration(emu, token):
    r = vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token, ca_file=emu.ca_file)
    r.start()
    got = []
    reader = threading.Thread(target=lambda: got.extend(r.results()))
    reader.start()
    audio = probe_speech(16000)
    write_all(r, audio)
    r.close()  # ends the recognition: its final result, then the iteration's end
    reader.join(BOUND_S)
    assert not reader.is_alive()
    assert [x.text for x in got if x.is_final] == [probe_text(audio)]
    with pytest.raises(vs.ClosedError):
        r.write(audio)
    r.close()  # again: nothing to do


def test_on_result_that_raises_comes_back_as_callback_error(emu, token):
    seen = []

    def on_result(result):
        seen.append(result)
        raise ValueError("application bug")

    r = vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token, ca_file=emu.ca_file,
                               on_result=on_result)
    r.start()
    write_all(r, probe_speech(16000))
    with pytest.raises(vs.CallbackError) as e:
        r.end()
        r.close()  # joins the delivering thread, which has stopped at the exception
    assert isinstance(e.value.__cause__, ValueError)
    assert len(seen) == 1
    with pytest.raises(vs.CallbackError):
        r.write(b"\x01\x02")


def test_results_as_an_async_iteration(emu, token):
    audio = probe_speech(16000, seed=7)

    async def run():
        async with vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token,
                                          ca_file=emu.ca_file) as r:
            write_all(r, audio)
            r.end()
            return [x async for x in r]

    results = asyncio.run(asyncio.wait_for(run(), BOUND_S))
    assert [x.text for x in results if x.is_final] == [probe_text(audio)]


@pytest.mark.parametrize("settings", [
    {},  # no credentials
    {"token": "t", "access_key": "a", "secret_key": "s"},  # both kinds
    {"token": "t", "mode": "loud"},
    {"token": "t", "vad_head": "ten"},
])
def test_refused_arguments(settings):
    with pytest.raises(vs.InvalidArgumentError):
        vs.StreamingRecognizer("wss://127.0.0.1:1", "p", **settings)


# Integers for the library are refused out of range, never cut to their low bits by ctypes.
@pytest.mark.parametrize("call,error", [
    (lambda: vs.Runtime(threads=2**32 + 1), vs.InvalidArgumentError),
    (lambda: vs.Runtime(threads=-1), vs.InvalidArgumentError),
    (lambda: vs.Runtime(threads=2.0), TypeError),
    (lambda: vs.StreamingRecognizer("wss://127.0.0.1:1", "p", token="t",
                                    ready_timeout=2**31 / 1000), vs.InvalidArgumentError),
    (lambda: vs.StreamingRecognizer("wss://127.0.0.1:1", "p", token="t", ready_timeout=-1),
     vs.InvalidArgumentError),
    (lambda: vs.StreamingRecognizer("wss://127.0.0.1:1", "p", token="t",
                                    ready_timeout=float("nan")), vs.InvalidArgumentError),
    (lambda: vs.configure_logging(max_file_size=2**64), vs.InvalidArgumentError),
    (lambda: vs.configure_logging(max_files=-1), vs.InvalidArgumentError),
    (lambda: vs.configure_logging(max_files="3"), TypeError),
    (lambda: vs.get_token("https://127.0.0.1:1", "u", "p", "d", "p", timeout=2.0**63),
     vs.InvalidArgumentError),
    (lambda: vs.recognize("https://127.0.0.1:1", "p", b"\0\0", token="t", timeout=-1),
     vs.InvalidArgumentError),
])
def test_integers_out_of_the_c_types_range_are_refused(call, error):
    with pytest.raises(error):
        call()


# A str with a NUL would reach the library cut at the NUL: another password, token or project.
@pytest.mark.parametrize("call,error", [
    (lambda: vs.StreamingRecognizer("wss://127.0.0.1:1", "p", token="tok\0en"),
     vs.InvalidArgumentError),
    (lambda: vs.StreamingRecognizer("wss://127.0.0.1:1", "p\0q", token="t"),
     vs.InvalidArgumentError),
    (lambda: vs.StreamingRecognizer("wss://127.0.0.1:1", "p", token=b"t"), TypeError),
    (lambda: vs.get_token("https://127.0.0.1:1", "u", "pass\0word", "d", "p"),
     vs.InvalidArgumentError),
    (lambda: vs.recognize("https://127.0.0.1:1", "p", b"\0\0", token="t", ca_file=b"/ca.pem"),
     TypeError),
])
def test_text_with_a_nul_or_of_another_type_is_refused(call, error):
    with pytest.raises(error):
        call()


def test_write_after_end_is_refused_and_the_recognition_still_ends(emu, token):
    audio = probe_speech(2 * PIECE)
    with vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token, ca_file=emu.ca_file) as r:
        r.write(audio)
        r.end()
        with pytest.raises(vs.SpeechError) as e:
            r.write(audio)  # would open a recognition no iteration reads
        assert e.value.status == 2
        finals = [x.text for x in r.results(timeout=BOUND_S) if x.is_final]
    assert finals == [probe_text(audio)]


def test_two_threads_iterating_at_once_share_the_results(emu, token):
    audio = probe_speech(40 * PIECE)
    got, errors = [], []
    with vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token, ca_file=emu.ca_file,
                                interim_results=True) as r:
        def read():
            try:
                got.extend(r.results(timeout=BOUND_S))
            except Exception as e:  # noqa: BLE001 - handed to the test's thread
                errors.append(e)
        readers = [threading.Thread(target=read) for _ in range(2)]
        for t in readers:
            t.start()
        write_all(r, audio)
        r.end()
        for t in readers:
            t.join(BOUND_S)
    assert errors == []
    assert [x.text for x in got if x.is_final] == [probe_text(audio)]
    seen = [(x.is_final, x.text) for x in got]
    assert len(seen) == len(set(seen)) == 41  # each result went to one reader, once
