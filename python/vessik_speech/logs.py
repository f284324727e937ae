"""Control of the library's log: where it goes, how much of it, and a route into ``logging``.

The library logs on its own threads, which never run Python code: lines meant for Python wait in
the library's bounded queue (4096 lines; beyond that they are dropped and counted), from which a
thread of this package hands them to the ``logging`` logger. They arrive there a moment after the
library wrote them, in order.
"""

import atexit
import ctypes
import logging
import os
import threading
from typing import Optional, Union

from . import _native
from .errors import InvalidArgumentError

PathLike = Union[str, "os.PathLike[str]"]

LEVELS = {"trace": 0, "debug": 1, "info": 2, "warning": 3, "warn": 3, "error": 4,
          "critical": 5, "off": 6}
# The library's levels as ``logging`` levels; there is no trace level there.
_TO_PYTHON = [logging.DEBUG, logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR,
              logging.CRITICAL]

# How long one wait for a line lasts before the thread looks whether it is to stop.
_SLICE_MS = 100


def _level(value: Union[str, int]) -> int:
    if isinstance(value, str):
        if value.lower() not in LEVELS:
            raise InvalidArgumentError("level must be one of " + ", ".join(LEVELS))
        return LEVELS[value.lower()]
    # A ``logging`` level: the library's level that lets the same lines through.
    bounds = (logging.DEBUG - 1, logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR,
              logging.CRITICAL)
    for ours, bound in enumerate(bounds):
        if value <= bound:
            return ours
    return LEVELS["off"]


class _Forwarder:
    """The one thread that takes the library's queued lines and logs them to a logger."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._logger: Optional[logging.Logger] = None
        self._thread: Optional[threading.Thread] = None
        self._stop = threading.Event()  # of the thread running now; each has its own

    def route(self, logger: Optional[logging.Logger]) -> None:
        with self._lock:
            self._logger = logger
            if logger is not None and self._thread is None:
                self._stop = threading.Event()
                self._thread = threading.Thread(target=self._run, args=(self._stop,),
                                                daemon=True, name="vessik-speech-log")
                self._thread.start()
        if logger is None:
            self.stop()

    def stop(self) -> None:
        """Hands on the lines still queued and ends the thread."""
        with self._lock:
            thread, self._thread = self._thread, None
            stop = self._stop
        if thread is not None:
            stop.set()
            if thread is not threading.current_thread():  # a handler may reconfigure
                thread.join()

    def _run(self, stop: threading.Event) -> None:
        level = ctypes.c_int()
        line = ctypes.c_void_p()
        while True:
            wait = 0 if stop.is_set() else _SLICE_MS
            status = _native.lib.rasr_log_queue_next(wait, ctypes.byref(level),
                                                     ctypes.byref(line))
            if status != _native.OK:
                if stop.is_set():
                    return
                continue
            text = _native.take_string(line)
            with self._lock:
                logger = self._logger
            if logger is None:
                continue
            try:
                logger.log(_TO_PYTHON[min(level.value, 5)], "%s", text)
            except Exception:  # a broken handler must not end the forwarding
                pass


_forwarder = _Forwarder()
atexit.register(_forwarder.stop)


def configure_logging(*, file: Optional[PathLike] = "run.log", level: Union[str, int] = "info",
                      max_file_size: int = 10485760, max_files: int = 10,
                      to_python: Union[bool, str, logging.Logger] = False,
                      also_to_file: bool = False) -> None:
    """Changes the library's log for the lines written from now on (all streams of the process).

    `file` is the log file (None: none); `level` one of "trace", "debug", "info", "warning",
    "error", "critical" and "off", or a ``logging`` level; the file rotates at `max_file_size`
    bytes and keeps `max_files` older files. With `to_python` (True for the logger
    "vessik_speech", or a logger or its name) the lines go to ``logging`` instead of the file, or
    besides it with `also_to_file`. The defaults are the library's own: "run.log" in the working
    directory, info level. No secret is ever part of a line.
    """
    max_file_size = _native.integer("max_file_size", max_file_size, 0, _native.SIZE_MAX)
    max_files = _native.integer("max_files", max_files, 0, _native.SIZE_MAX)
    logger: Optional[logging.Logger] = None
    if to_python is True:
        logger = logging.getLogger("vessik_speech")
    elif isinstance(to_python, str):
        logger = logging.getLogger(to_python)
    elif isinstance(to_python, logging.Logger):
        logger = to_python
    options = _native.LogOptions(
        size=ctypes.sizeof(_native.LogOptions),
        file=None if file is None else os.fsencode(file), level=_level(level),
        max_file_size=max_file_size, max_files=max_files,
        sink=_native.QUEUE_SINK if logger is not None else None, sink_user=None,
        also_to_file=1 if also_to_file else 0)
    _native.check(_native.lib.rasr_log_set_options(ctypes.byref(options)))
    # Lines written before the thread runs wait in the queue meanwhile.
    _forwarder.route(logger)


def dropped_log_lines() -> int:
    """Lines meant for ``logging`` that were lost because the queue was full."""
    return int(_native.lib.rasr_log_queue_dropped())
