"""Identity tokens that stay fresh for the life of a stream."""

import ctypes
import os
import threading
import weakref
from typing import Callable, Optional, TypeVar, Union

from . import _native
from .errors import ClosedError

T = TypeVar("T")
PathLike = Union[str, "os.PathLike[str]"]


class TokenSource:
    """Identity tokens from the token URL `url` (".../v3/auth/tokens", password method, scoped
    to `project`), fetched when first needed and again before the one held expires.

    Given to ``StreamingRecognizer(..., token_source=...)``, every connection the stream makes
    (rebuilds included) takes a fresh token from it, so a stream that outlives a token keeps
    going. The fetching runs in the library, on the connection's thread, never in Python. The
    password stays in the library and never reaches the log or an error text.
    """

    def __init__(self, url: str, user: str, password: str, domain: str, project: str, *,
                 ca_file: Optional[PathLike] = None) -> None:
        t = _native.text
        handle = ctypes.c_void_p()
        _native.check(_native.lib.rasr_token_source_new(
            t(url), t(user), t(password), t(domain), t(project),
            t(os.fspath(ca_file)) if ca_file else None, ctypes.byref(handle)))
        self._lock = threading.Lock()
        self._handle: Optional[int] = handle.value
        self._finalizer = weakref.finalize(self, _native.lib.rasr_token_source_free,
                                           handle.value)

    def using(self, call: Callable[[int], T]) -> T:
        """`call` with the C handle, which stays valid while it runs; ClosedError after close."""
        with self._lock:
            if self._handle is None:
                raise ClosedError("the token source is closed", _native.ERR_CLOSED)
            return call(self._handle)

    def close(self) -> None:
        """Gives up this object's hold; streams already given it keep using it. Idempotent."""
        with self._lock:
            self._handle = None
            self._finalizer()
