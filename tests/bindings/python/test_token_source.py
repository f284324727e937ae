"""Streams that take their tokens from a TokenSource."""

import pytest

import vessik_speech as vs
from conftest import ACCOUNT, probe_speech, probe_text


def source(emu, password=ACCOUNT.PASSWORD):
    return vs.TokenSource(emu.https + "/v3/auth/tokens", ACCOUNT.USER, password, ACCOUNT.DOMAIN,
                          ACCOUNT.PROJECT, ca_file=emu.ca_file)


def test_a_stream_authenticates_with_the_sources_token_after_the_source_closed(emu):
    audio = probe_speech(16000)
    tokens = source(emu)
    r = vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, ca_file=emu.ca_file, token_source=tokens)
    tokens.close()  # the stream keeps what it needs
    with r:
        r.write(audio)
        r.end()
        finals = [x.text for x in r.results(timeout=120) if x.is_final]
    assert finals == [probe_text(audio)]
    with pytest.raises(vs.ClosedError):
        vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, ca_file=emu.ca_file,
                               token_source=tokens)


def test_a_source_whose_password_is_refused_leaves_the_stream_refused(emu):
    password = "wrong-pass-value"
    with pytest.raises(vs.AuthenticationError) as raised:
        with vs.StreamingRecognizer(emu.wss, ACCOUNT.PROJECT, ca_file=emu.ca_file,
                                    token_source=source(emu, password)):
            pass
    assert password not in str(raised.value)
