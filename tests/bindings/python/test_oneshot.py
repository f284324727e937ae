"""One-shot recognition and the identity token against the emulator."""

import wave

import pytest

import vessik_speech as vs
from conftest import ACCOUNT, probe_speech, probe_text


def wav_file(path, pcm):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm)
    return path


@pytest.mark.parametrize("kind", ["token", "keys"])
@pytest.mark.parametrize("form", ["wav path", "wav bytes", "raw pcm"])
def test_recognize_returns_the_transcript(emu, token, tmp_path, kind, form):
    pcm = probe_speech(8000)
    path = wav_file(tmp_path / "clip.wav", pcm)
    audio = {"wav path": path, "wav bytes": path.read_bytes(), "raw pcm": pcm}[form]
    creds = ({"token": token} if kind == "token" else
             {"access_key": ACCOUNT.ACCESS_KEY, "secret_key": ACCOUNT.SECRET_KEY})
    text = vs.recognize(emu.https, ACCOUNT.PROJECT, audio, ca_file=emu.ca_file, **creds)
    assert text == probe_text(pcm)


@pytest.mark.parametrize("creds", [
    {"token": "not-a-token"},
    {"access_key": ACCOUNT.ACCESS_KEY, "secret_key": "wrong-secret"},
])
def test_refused_credentials_raise_authentication_error_with_the_detail(emu, creds):
    with pytest.raises(vs.AuthenticationError) as e:
        vs.recognize(emu.https, ACCOUNT.PROJECT, probe_speech(800), ca_file=emu.ca_file, **creds)
    assert e.value.http_status == 401
    assert e.value.service_code
    assert e.value.message
    assert "not-a-token" not in str(e.value) and "wrong-secret" not in str(e.value)


def test_service_error_carries_code_and_status(emu, token):
    with pytest.raises(vs.ServiceError) as e:
        vs.recognize(emu.https, ACCOUNT.PROJECT, b"", ca_file=emu.ca_file, token=token,
                     audio_format="no-such-format")
    assert e.value.http_status == 400 and e.value.service_code


def test_get_token_and_a_refused_password(emu, token):
    assert token
    with pytest.raises(vs.AuthenticationError) as e:
        vs.get_token(emu.https, ACCOUNT.USER, "wrong-password", ACCOUNT.DOMAIN, ACCOUNT.PROJECT,
                     ca_file=emu.ca_file)
    assert e.value.http_status == 401
    assert "wrong-password" not in str(e.value)


@pytest.mark.parametrize("which", ["wrong host", "default roots"])
def test_tls_verification_refuses(emu, wrong_host_emu, token, which):
    target = wrong_host_emu if which == "wrong host" else emu
    ca = wrong_host_emu.ca_file if which == "wrong host" else None
    with pytest.raises(vs.ConnectionFailedError):
        vs.recognize(target.https, ACCOUNT.PROJECT, probe_speech(800), token=token, ca_file=ca)
