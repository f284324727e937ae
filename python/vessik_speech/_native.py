"""The C interface of libvessik_speech (speech_c.h) through ctypes.

Every foreign call releases the GIL while it runs (ctypes.CDLL), so a call that waits (close, the
next event, an HTTP transfer) never holds up other Python threads. No Python function is ever
handed to the library as a callback: events are read from the stream's own queue, so the
library's threads never run Python code and never need the GIL.
"""

import ctypes
import math
import operator
import os
from ctypes import (POINTER, c_char_p, c_double, c_int, c_long, c_longlong, c_size_t,
                    c_void_p)
from typing import Optional, SupportsIndex

from . import errors

# The library's SONAME; the binding follows the library's major version.
SONAME = "libvessik_speech.so.1"

OK = 0
ERR_INVALID_ARGUMENT = 1
ERR_STATE = 2
ERR_CONNECT = 3
ERR_TIMEOUT = 4
ERR_CLOSED = 5
ERR_TRANSFER = 6
ERR_AUTH = 7
ERR_SERVICE = 8
ERR_REPLY = 9

EVENT_OPEN = 1
EVENT_SENTENCE_START = 2
EVENT_SENTENCE_END = 3
EVENT_FAIL = 4
EVENT_CLOSE = 5

KIND_STATUS = 0
KIND_RESULT = 1
KIND_FAILURE = 2

MODES = {"short": 0, "continue": 1, "sentence": 2}

# Why a connection could not be made (RASR_FAILURE_), by the names the package gives them.
FAILURE_KINDS = {
    1: "unknown", 2: "http_refused", 3: "tls_verification", 4: "tls", 5: "name_not_resolved",
    6: "connection_refused", 7: "unreachable", 8: "timed_out", 9: "reset", 10: "proxy_refused",
}


def _candidates():
    explicit = os.environ.get("VESSIK_SPEECH_LIBRARY")
    if explicit:
        yield explicit
    try:
        from . import _location  # written by the install: the library relative to this package
        yield os.path.normpath(os.path.join(os.path.dirname(__file__), _location.LIBRARY))
    except ImportError:
        pass
    yield SONAME


def _load():
    failures = []
    for name in _candidates():
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            failures.append(str(e))
    raise ImportError("cannot load libvessik_speech: " + "; ".join(failures))


lib = _load()

_PROTOTYPES = {
    "rasr_version": (c_char_p, []),
    "rasr_last_error": (c_char_p, []),
    "rasr_last_error_http_status": (c_long, []),
    "rasr_last_error_service_code": (c_char_p, []),
    "rasr_last_error_failure_kind": (c_int, []),
    "rasr_string_free": (None, [c_void_p]),
    "rasr_event_type": (c_int, [c_void_p]),
    "rasr_event_code": (c_int, [c_void_p]),
    "rasr_event_message": (c_void_p, [c_void_p, POINTER(c_size_t)]),
    "rasr_event_kind": (c_int, [c_void_p]),
    "rasr_event_segment_count": (c_size_t, [c_void_p]),
    "rasr_event_segment_text": (c_void_p, [c_void_p, c_size_t, POINTER(c_size_t)]),
    "rasr_event_segment_is_final": (c_int, [c_void_p, c_size_t]),
    "rasr_event_error_code": (c_char_p, [c_void_p]),
    "rasr_event_error_message": (c_char_p, [c_void_p]),
    "rasr_event_trace_id": (c_char_p, [c_void_p]),
    "rasr_event_segment_start_ms": (c_int, [c_void_p, c_size_t, POINTER(c_longlong)]),
    "rasr_event_segment_end_ms": (c_int, [c_void_p, c_size_t, POINTER(c_longlong)]),
    "rasr_event_segment_score": (c_int, [c_void_p, c_size_t, POINTER(c_double)]),
    "rasr_event_stream_offset_ms": (c_int, [c_void_p, POINTER(c_longlong)]),
    "rasr_event_failure_kind": (c_int, [c_void_p]),
    "rasr_event_failure_http_status": (c_long, [c_void_p]),
    "rasr_event_failure_service_code": (c_char_p, [c_void_p]),
    "rasr_event_failure_text": (c_char_p, [c_void_p]),
    "rasr_event_close_code": (c_int, [c_void_p]),
    "rasr_event_close_reason": (c_char_p, [c_void_p]),
    "rasr_event_closed_by_client": (c_int, [c_void_p]),
    "rasr_event_free": (None, [c_void_p]),
    "rasr_stream_new": (c_int, [c_char_p, POINTER(c_void_p)]),
    "rasr_stream_free": (None, [c_void_p]),
    "rasr_stream_init_token": (c_int, [c_void_p, c_char_p, c_char_p, c_char_p, c_int]),
    "rasr_stream_init_keys": (c_int, [c_void_p, c_char_p, c_char_p, c_char_p, c_char_p, c_int]),
    "rasr_stream_set_config": (c_int, [c_void_p] + [c_char_p] * 7),
    "rasr_stream_set_ca_file": (c_int, [c_void_p, c_char_p]),
    "rasr_stream_set_max_queued_bytes": (c_int, [c_void_p, c_size_t]),
    "rasr_stream_start": (c_int, [c_void_p]),
    "rasr_stream_wait_ready": (c_int, [c_void_p, c_int]),
    "rasr_stream_write": (c_int, [c_void_p, c_char_p, c_size_t]),
    "rasr_stream_end": (c_int, [c_void_p]),
    "rasr_stream_close": (c_int, [c_void_p]),
    "rasr_stream_cancel": (c_int, [c_void_p]),
    "rasr_stream_interrupt": (c_int, [c_void_p]),
    "rasr_stream_queued_bytes": (c_size_t, [c_void_p]),
    "rasr_stream_next_event": (c_int, [c_void_p, c_int, POINTER(c_void_p)]),
    "rasr_stream_dropped_events": (c_size_t, [c_void_p]),
    "rasr_signer_new": (c_int, [c_char_p, c_char_p, POINTER(c_void_p)]),
    "rasr_signer_free": (None, [c_void_p]),
    "rasr_http_new": (c_int, [POINTER(c_void_p)]),
    "rasr_http_free": (None, [c_void_p]),
    "rasr_http_set_ca_file": (c_int, [c_void_p, c_char_p]),
    "rasr_http_set_call_timeout_ms": (c_int, [c_void_p, c_long]),
    "rasr_http_get_token": (c_int, [c_void_p] + [c_char_p] * 5 + [POINTER(c_void_p)]),
    "rasr_http_set_proxy": (c_int, [c_void_p, c_char_p]),
    "rasr_stream_set_proxy": (c_int, [c_void_p, c_char_p]),
    "rasr_stream_set_runtime": (c_int, [c_void_p, c_void_p]),
    "rasr_stream_set_continuity": (c_int, [c_void_p, c_void_p]),
    "rasr_stream_continuity_stats": (c_int, [c_void_p, c_void_p]),
    "rasr_stream_continuity_buffer": (c_int, [c_void_p, c_void_p]),
    "rasr_stream_continuity_repairs": (c_int, [c_void_p, c_void_p]),
    "rasr_token_source_new": (c_int, [c_char_p] * 6 + [POINTER(c_void_p)]),
    "rasr_token_source_free": (None, [c_void_p]),
    "rasr_stream_set_token_source": (c_int, [c_void_p, c_void_p]),
    "rasr_runtime_new": (c_int, [ctypes.c_uint, POINTER(c_void_p)]),
    "rasr_runtime_free": (None, [c_void_p]),
    "rasr_runtime_threads": (ctypes.c_uint, [c_void_p]),
    "rasr_log_set_options": (c_int, [c_void_p]),
    "rasr_log_queue_next": (c_int, [c_int, POINTER(c_int), POINTER(c_void_p)]),
    "rasr_log_queue_dropped": (c_size_t, []),
    "rasr_http_recognize_token": (
        c_int, [c_void_p, c_char_p, c_char_p, c_char_p, c_size_t, POINTER(c_void_p)]),
    "rasr_http_recognize_signed": (
        c_int, [c_void_p, c_char_p, c_void_p, c_char_p, c_size_t, POINTER(c_void_p)]),
}

for _name, (_restype, _argtypes) in _PROTOTYPES.items():
    _f = getattr(lib, _name)
    _f.restype = _restype
    _f.argtypes = _argtypes


class LogOptions(ctypes.Structure):
    """rasr_log_options of speech_c.h."""
    _fields_ = [("size", c_size_t), ("file", c_char_p), ("level", c_int),
                ("max_file_size", c_size_t), ("max_files", c_size_t), ("sink", c_void_p),
                ("sink_user", c_void_p), ("also_to_file", c_int)]


# The library's own queueing sink, as a plain C function pointer: with it no Python function is
# handed to the library, and its threads never wait for the GIL to log.
QUEUE_SINK = ctypes.cast(lib.rasr_log_queue_sink, c_void_p).value


def _largest(ctype: type) -> int:
    return 2 ** (8 * ctypes.sizeof(ctype) - (ctype(-1).value < 0)) - 1  # type: ignore[operator]


# ctypes cuts an integer too large for its C type down to the low bits without a word (2**32+1
# threads would be 1): every integer for the library is checked against these first.
INT_MAX = _largest(c_int)
UINT_MAX = _largest(ctypes.c_uint)
LONG_MAX = _largest(c_long)
SIZE_MAX = _largest(c_size_t)


def integer(what: str, value: SupportsIndex, low: int, high: int) -> int:
    """`value` for the library: TypeError unless an integer, InvalidArgumentError outside
    `low` to `high`."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError("%s must be an integer, not %s" % (what, type(value).__name__))
    number = operator.index(value)
    if not low <= number <= high:
        raise errors.InvalidArgumentError("%s must be from %d to %d, not %d"
                                          % (what, low, high, number), ERR_INVALID_ARGUMENT)
    return number


def milliseconds(what: str, seconds: float, low: int, high: int) -> int:
    """A duration in seconds as whole milliseconds from `low` to `high`, else
    InvalidArgumentError (also for NaN and infinity)."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError("%s must be a number of seconds, not %s" % (what, type(seconds).__name__))
    ms = int(seconds * 1000) if math.isfinite(seconds) else None
    if ms is None or not low <= ms <= high:
        raise errors.InvalidArgumentError("%s must be from %g to %g s, not %r"
                                          % (what, low / 1000, high / 1000, seconds),
                                          ERR_INVALID_ARGUMENT)
    return ms


def text(value: Optional[str]) -> Optional[bytes]:
    """A str for the library: UTF-8 bytes; None stays None (the library's NULL). TypeError for
    anything else, InvalidArgumentError for a NUL, at which the C string would end early: a
    password or token cut there would go out as another one without a word."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError("a text argument must be a str, not " + type(value).__name__)
    if "\0" in value:
        raise errors.InvalidArgumentError("a text argument holds a NUL character",
                                          ERR_INVALID_ARGUMENT)
    return value.encode("utf-8")


def decode(raw: Optional[bytes]) -> str:
    return "" if raw is None else raw.decode("utf-8", errors="replace")


_ERRORS = {
    ERR_INVALID_ARGUMENT: errors.InvalidArgumentError,
    ERR_CONNECT: errors.ConnectionFailedError,
    ERR_TRANSFER: errors.ConnectionFailedError,
    ERR_TIMEOUT: errors.SpeechTimeoutError,
    ERR_CLOSED: errors.ClosedError,
    ERR_AUTH: errors.AuthenticationError,
    ERR_SERVICE: errors.ServiceError,
    ERR_REPLY: errors.ServiceError,
}


def error(status: int) -> errors.SpeechError:
    """The exception for `status`, described by this thread's last failure."""
    http_status = lib.rasr_last_error_http_status() or None
    code = decode(lib.rasr_last_error_service_code()) or None
    kind = FAILURE_KINDS.get(lib.rasr_last_error_failure_kind())
    cls = _ERRORS.get(status, errors.SpeechError)
    return cls(decode(lib.rasr_last_error()) or "failed", status, http_status, code,
               failure_kind=kind)


def check(status: int) -> None:
    if status != OK:
        raise error(status)


def take_string(pointer: c_void_p) -> str:
    """The library's string at `pointer`, freed."""
    try:
        return decode(ctypes.string_at(pointer.value))
    finally:
        lib.rasr_string_free(pointer)


def version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return decode(lib.rasr_version())
