"""Recognizers on a shared Runtime, and every kind of call through an HTTP proxy."""

import pytest

import vessik_speech as vs
from conftest import ACCOUNT, PROXY_PASSWORD, probe_speech, probe_text

PIECE = 3200
BOUND_S = 120  # against a hang only


def recognize_stream(r, audio):
    for at in range(0, len(audio), PIECE):
        r.write(audio[at:at + PIECE])
    r.end()
    return [x.text for x in r.results(timeout=BOUND_S) if x.is_final]


def test_recognizers_on_one_runtime_outlive_its_close(emu, token):
    runtime = vs.Runtime(2)
    assert runtime.threads == 2
    credentials = [{"token": token},
                   {"access_key": ACCOUNT.ACCESS_KEY, "secret_key": ACCOUNT.SECRET_KEY}]
    recognizers = [vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, ca_file=emu.ca_file,
                                          runtime=runtime, **c) for c in credentials]
    runtime.close()  # the recognizers hold what they need of it
    audios = [probe_speech(16000, seed=i + 3) for i in range(len(recognizers))]
    for r in recognizers:
        r.start()
    for r, audio in zip(recognizers, audios):
        assert recognize_stream(r, audio) == [probe_text(audio)]
        r.close()
    with pytest.raises(vs.ClosedError):
        vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token, runtime=runtime)
    with pytest.raises(vs.ClosedError):
        runtime.threads


def test_a_stream_through_the_proxy(emu, proxy, token):
    before = proxy.tunnels_to(emu.port)
    audio = probe_speech(16000, seed=11)
    with vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token, ca_file=emu.ca_file,
                                proxy=proxy.url) as r:
        assert recognize_stream(r, audio) == [probe_text(audio)]
    assert proxy.tunnels_to(emu.port) >= before + 1


def test_token_and_one_shot_through_the_proxy(emu, proxy):
    before = proxy.tunnels_to(emu.port)
    own = vs.get_token(emu.https, ACCOUNT.USER, ACCOUNT.PASSWORD, ACCOUNT.DOMAIN,
                       ACCOUNT.PROJECT, ca_file=emu.ca_file, proxy=proxy.url)
    audio = probe_speech(16000, seed=12)
    text = vs.recognize(emu.https, ACCOUNT.PROJECT, audio, token=own, ca_file=emu.ca_file,
                        proxy=proxy.url)
    assert text == probe_text(audio)
    assert proxy.tunnels_to(emu.port) == before + 2


def test_a_proxy_that_refuses_the_credentials_fails_the_call(emu, proxy, token):
    wrong = proxy.url.replace(PROXY_PASSWORD, "not-the-proxy-password")
    with pytest.raises(vs.ConnectionFailedError) as e:
        vs.get_token(emu.https, ACCOUNT.USER, ACCOUNT.PASSWORD, ACCOUNT.DOMAIN,
                     ACCOUNT.PROJECT, ca_file=emu.ca_file, proxy=wrong)
    assert "not-the-proxy-password" not in str(e.value)
    r = vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, token=token, ca_file=emu.ca_file,
                               proxy=wrong)
    with pytest.raises(vs.ConnectionFailedError):
        r.start()


@pytest.mark.parametrize("url", ["ftp://u:hunter2-value@127.0.0.1:1",
                                 "http://u:hunter2-value@", "http://u:hunter2-value@h:99999"])
def test_malformed_proxy_urls_are_refused_without_their_password(url):
    with pytest.raises(vs.InvalidArgumentError) as e:
        vs.StreamingRecognizer("wss://127.0.0.1:1", "p", token="t", proxy=url)
    assert "hunter2" not in str(e.value)
    with pytest.raises(vs.InvalidArgumentError) as e:
        vs.get_token("https://127.0.0.1:1", "u", "p", "d", "p", proxy=url)
    assert "hunter2" not in str(e.value)
