"""What a streaming recognition yields: results, each interim or final, or a failure."""

import ctypes
from dataclasses import dataclass
from typing import List, Optional

from . import _native


@dataclass(frozen=True)
class FailureDetail:
    """What went wrong: the service's error ``code`` ("" when the connection itself failed) and
    its ``message``."""

    code: str
    message: str


@dataclass(frozen=True)
class Result:
    """One recognised segment (``text``, ``is_final``), or a failure (``detail`` set, ``text``
    empty)."""

    text: str
    is_final: bool
    detail: Optional[FailureDetail] = None

    @property
    def failed(self) -> bool:
        return self.detail is not None


def _segment_text(event: int, index: int) -> str:
    length = ctypes.c_size_t()
    pointer = _native.lib.rasr_event_segment_text(event, index, ctypes.byref(length))
    return _native.decode(ctypes.string_at(pointer, length.value)) if pointer else ""


def results_of_event(event: int) -> List[Result]:
    """The results an event of the C interface carries (none for connection status events).

    The one place where the package reads an event; the library reads the event's text once, in
    its own single place, and hands over segments and the failure detail.
    """
    lib = _native.lib
    kind = lib.rasr_event_kind(event)
    if kind == _native.KIND_RESULT:
        return [
            Result(_segment_text(event, i), bool(lib.rasr_event_segment_is_final(event, i)))
            for i in range(lib.rasr_event_segment_count(event))
        ]
    if kind == _native.KIND_FAILURE:
        detail = FailureDetail(_native.decode(lib.rasr_event_error_code(event)),
                               _native.decode(lib.rasr_event_error_message(event)))
        return [Result("", False, detail)]
    return []
