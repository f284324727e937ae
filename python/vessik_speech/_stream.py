"""The stream handle of the C interface, shared by the threads that use it."""

import ctypes
import threading
from typing import Any, Optional

from . import _native
from .errors import ClosedError


class StreamHandle:
    """A rasr_stream and the threads inside calls on it: freed only when none is, so that a
    thread waiting for the next event never meets a freed handle."""

    def __init__(self, key: str) -> None:
        self._cond = threading.Condition()
        self._users = 0
        self._disposed = False
        handle = ctypes.c_void_p()
        _native.check(_native.lib.rasr_stream_new(_native.text(key), ctypes.byref(handle)))
        self._handle: Optional[int] = handle.value

    def call(self, name: str, *args: Any) -> int:
        """The C function `name` on this stream; raises ClosedError once the handle is freed."""
        with self._cond:
            if self._disposed:
                raise ClosedError("the recognizer is closed", _native.ERR_CLOSED)
            self._users += 1
        try:
            return getattr(_native.lib, name)(self._handle, *args)
        finally:
            with self._cond:
                self._users -= 1
                self._cond.notify_all()

    def dispose(self) -> None:
        """Wakes the threads waiting on the stream, waits until they have left, and frees it
        (which closes the connection at once). Idempotent; also run at interpreter exit."""
        with self._cond:
            if self._disposed:
                return
            self._disposed = True
            _native.lib.rasr_stream_interrupt(self._handle)
            while self._users:
                self._cond.wait()
        _native.lib.rasr_stream_free(self._handle)
        self._handle = None
