"""The shared runtime: a few threads, each with an event loop, for many streams."""

import ctypes
import threading
import weakref
from types import TracebackType
from typing import Callable, Optional, Type, TypeVar

from . import _native
from .errors import ClosedError

T = TypeVar("T")


class Runtime:
    """Threads that many ``StreamingRecognizer`` objects share (``runtime=``) instead of one
    worker thread each: for a process that runs hundreds of streams.

    `threads` 0 picks the default (up to 4, never more than the machine's cores). ``close()``
    (or leaving the ``with`` block) may come at any time: recognizers already given the runtime
    keep running on it, and its threads end once their last connection has ended.

    A runtime belongs to the process that made it: a child of ``os.fork()`` has none of its
    threads. There, closing it (or a recognizer whose connection was on it) leaves the parent's
    state behind at once, and a recognizer started on it fails: make a new ``Runtime`` in the
    child.
    """

    def __init__(self, threads: int = 0) -> None:
        threads = _native.integer("threads", threads, 0, _native.UINT_MAX)
        handle = ctypes.c_void_p()
        _native.check(_native.lib.rasr_runtime_new(threads, ctypes.byref(handle)))
        self._lock = threading.Lock()  # close waits for the calls that use the handle
        self._handle: Optional[int] = handle.value
        self._finalizer = weakref.finalize(self, _native.lib.rasr_runtime_free, handle.value)

    @property
    def threads(self) -> int:
        """The number of threads that run the runtime's connections."""
        return int(self.using(_native.lib.rasr_runtime_threads))

    def using(self, call: Callable[[int], T]) -> T:
        """`call` with the C handle, which stays valid while it runs; ClosedError after close."""
        with self._lock:
            if self._handle is None:
                raise ClosedError("the runtime is closed", _native.ERR_CLOSED)
            return call(self._handle)

    def close(self) -> None:
        """Gives up this object's hold on the runtime. Idempotent."""
        with self._lock:
            self._handle = None
            self._finalizer()

    def __enter__(self) -> "Runtime":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()
