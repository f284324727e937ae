"""One-shot recognition of a short clip and the identity token: one HTTPS request each."""

import base64
import ctypes
import json
import os
from typing import Optional, Union

from . import _native
from .errors import InvalidArgumentError
from .wav import AudioSource, read_pcm

PathLike = Union[str, "os.PathLike[str]"]


class _Http:
    """An HTTP client handle for one call."""

    def __init__(self, ca_file: Optional[PathLike], timeout: Optional[float],
                 proxy: Optional[str]) -> None:
        # Checked and converted before the handle exists.
        ms = None if timeout is None else max(1, _native.milliseconds("timeout", timeout, 0,
                                                                      _native.LONG_MAX))
        ca = None if not ca_file else _native.text(os.fspath(ca_file))
        proxy_url = None if not proxy else _native.text(proxy)
        handle = ctypes.c_void_p()
        _native.check(_native.lib.rasr_http_new(ctypes.byref(handle)))
        self.handle = handle
        try:
            if ca is not None:
                _native.check(_native.lib.rasr_http_set_ca_file(handle, ca))
            if proxy_url is not None:
                _native.check(_native.lib.rasr_http_set_proxy(handle, proxy_url))
            if ms is not None:
                _native.check(_native.lib.rasr_http_set_call_timeout_ms(handle, ms))
        except BaseException:
            # No `with` block holds the handle yet: nothing else would free it.
            _native.lib.rasr_http_free(handle)
            raise

    def __enter__(self) -> "_Http":
        return self

    def __exit__(self, *exc: object) -> None:
        _native.lib.rasr_http_free(self.handle)


def _with_path(url: str, path: str) -> str:
    """`url` itself when it names a path, otherwise `url` + `path`."""
    rest = url.split("://", 1)[-1]
    return url if "/" in rest else url.rstrip("/") + path


def get_token(url: str, user: str, password: str, domain: str, project: str, *,
              ca_file: Optional[PathLike] = None, timeout: Optional[float] = None,
              proxy: Optional[str] = None) -> str:
    """An identity token for `user` in `domain`, scoped to `project`.

    `url` is the identity service's token URL, or ``https://HOST[:PORT]`` to which
    ``/v3/auth/tokens`` is added. `proxy` is an HTTP proxy to tunnel through,
    "http://[user:password@]host[:port]". Raises AuthenticationError when the service refuses the
    credentials, ConnectionFailedError when no reply came.
    """
    out = ctypes.c_void_p()
    with _Http(ca_file, timeout, proxy) as http:
        _native.check(_native.lib.rasr_http_get_token(
            http.handle, _native.text(_with_path(url, "/v3/auth/tokens")), _native.text(user),
            _native.text(password), _native.text(domain), _native.text(project),
            ctypes.byref(out)))
    return _native.take_string(out)


def _body(pcm: bytes, audio_format: str, property: str) -> bytes:
    config = {"audio_format": audio_format, "property": property}
    data = base64.b64encode(pcm).decode("ascii")
    return json.dumps({"config": config, "data": data}).encode("utf-8")


def recognize(url: str, project: str, audio: AudioSource, *, token: Optional[str] = None,
              access_key: Optional[str] = None, secret_key: Optional[str] = None,
              ca_file: Optional[PathLike] = None, audio_format: str = "pcm16k16bit",
              property: str = "english_16k_general", timeout: Optional[float] = None,
              proxy: Optional[str] = None) -> str:
    """The transcript of a short clip, in one request.

    `url` is ``https://HOST[:PORT]``; `audio` a WAV file (path, bytes or binary file) or raw PCM
    bytes. Authenticates with `token`, or by signing with `access_key` and `secret_key`; `proxy`
    as for ``get_token``. Raises
    AuthenticationError, ServiceError (with ``service_code`` and ``http_status``) or
    ConnectionFailedError.
    """
    signed = access_key is not None or secret_key is not None
    if signed == (token is not None):
        raise InvalidArgumentError("give either token or access_key and secret_key")
    endpoint = url.rstrip("/") + "/v1/%s/asr/short-audio" % project
    body = _body(read_pcm(audio), audio_format, property)
    out = ctypes.c_void_p()
    lib = _native.lib
    with _Http(ca_file, timeout, proxy) as http:
        if not signed:
            _native.check(lib.rasr_http_recognize_token(
                http.handle, _native.text(endpoint), _native.text(token), body, len(body),
                ctypes.byref(out)))
        else:
            signer = ctypes.c_void_p()
            _native.check(lib.rasr_signer_new(_native.text(access_key or ""),
                                              _native.text(secret_key or ""),
                                              ctypes.byref(signer)))
            try:
                _native.check(lib.rasr_http_recognize_signed(
                    http.handle, _native.text(endpoint), signer, body, len(body),
                    ctypes.byref(out)))
            finally:
                lib.rasr_signer_free(signer)
    return _native.take_string(out)
