"""What a streaming recognition yields: results, each interim or final, or a failure."""

import ctypes
from dataclasses import dataclass
from typing import List, Optional

from . import _native


@dataclass(frozen=True)
class FailureDetail:
    """What went wrong: the service's error ``code`` ("" when the connection itself failed) and
    its ``message``. For a connection that could not be made, ``kind`` says why
    ("http_refused", "tls_verification", "tls", "name_not_resolved", "connection_refused",
    "unreachable", "timed_out", "reset", "proxy_refused" or "unknown"), ``http_status`` and
    ``service_code`` come from a refusal, and ``text`` is a line fit to show to a user; they are
    ``None`` (``text`` "") otherwise. For a connection lost before its recognition ended (handed
    to ``on_result``), ``close_code`` and ``close_reason`` are those of ConnectionClosedError."""

    code: str
    message: str
    kind: Optional[str] = None
    http_status: Optional[int] = None
    service_code: Optional[str] = None
    text: str = ""
    close_code: Optional[int] = None
    close_reason: str = ""


@dataclass(frozen=True)
class Result:
    """One recognised segment (``text``, ``is_final``, and when the service sent them its
    ``start_ms`` and ``end_ms`` from the recognition's start and its ``score``), or a failure
    (``detail`` set, ``text`` empty). ``trace_id`` is the service's id of the reply ("" when it
    had none). ``stream_start_ms`` and ``stream_end_ms`` are the same times on the stream's own
    clock (ms since the first audio written, across rebuilds, replays and new recognitions);
    ``None`` when the segment had no time, or its recognition could not be placed on the stream
    (continuity let audio go within it)."""

    text: str
    is_final: bool
    detail: Optional[FailureDetail] = None
    start_ms: Optional[int] = None
    end_ms: Optional[int] = None
    score: Optional[float] = None
    trace_id: str = ""
    stream_start_ms: Optional[int] = None
    stream_end_ms: Optional[int] = None

    @property
    def failed(self) -> bool:
        """True when the service or the connection reported a failure (``detail`` is set)."""
        return self.detail is not None


def _segment_text(event: int, index: int) -> str:
    length = ctypes.c_size_t()
    pointer = _native.lib.rasr_event_segment_text(event, index, ctypes.byref(length))
    return _native.decode(ctypes.string_at(pointer, length.value)) if pointer else ""


def _optional(getter, event: int, index: int, value):  # type: ignore[no-untyped-def]
    return value.value if getter(event, index, ctypes.byref(value)) else None


def _stream_offset(event: int) -> Optional[int]:
    value = ctypes.c_longlong()
    return value.value if _native.lib.rasr_event_stream_offset_ms(event, ctypes.byref(value)) \
        else None


def _on_stream(offset: Optional[int], ms: Optional[int]) -> Optional[int]:
    return None if offset is None or ms is None else offset + ms


def _segment(event: int, index: int, trace_id: str, offset: Optional[int]) -> Result:
    lib = _native.lib
    start = _optional(lib.rasr_event_segment_start_ms, event, index, ctypes.c_longlong())
    end = _optional(lib.rasr_event_segment_end_ms, event, index, ctypes.c_longlong())
    return Result(_segment_text(event, index), bool(lib.rasr_event_segment_is_final(event, index)),
                  start_ms=start, end_ms=end,
                  score=_optional(lib.rasr_event_segment_score, event, index, ctypes.c_double()),
                  trace_id=trace_id, stream_start_ms=_on_stream(offset, start),
                  stream_end_ms=_on_stream(offset, end))


def _failure(event: int) -> FailureDetail:
    lib = _native.lib
    kind = _native.FAILURE_KINDS.get(lib.rasr_event_failure_kind(event))
    return FailureDetail(_native.decode(lib.rasr_event_error_code(event)),
                         _native.decode(lib.rasr_event_error_message(event)), kind,
                         lib.rasr_event_failure_http_status(event) or None,
                         _native.decode(lib.rasr_event_failure_service_code(event)) or None,
                         _native.decode(lib.rasr_event_failure_text(event)))


def results_of_event(event: int) -> List[Result]:
    """The results an event of the C interface carries (none for connection status events).

    The one place where the package reads an event, through the library's accessors for its
    segments and its failure detail.
    """
    lib = _native.lib
    kind = lib.rasr_event_kind(event)
    trace_id = _native.decode(lib.rasr_event_trace_id(event))
    if kind == _native.KIND_RESULT:
        offset = _stream_offset(event)
        return [_segment(event, i, trace_id, offset)
                for i in range(lib.rasr_event_segment_count(event))]
    if kind == _native.KIND_FAILURE:
        return [Result("", False, _failure(event), trace_id=trace_id)]
    return []
