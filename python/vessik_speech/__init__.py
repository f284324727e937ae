"""Python interface of the vessik speech SDK: real-time and one-shot speech recognition.

Built on the library's C interface (libvessik_speech) through ctypes: the same signing, repair
of broken connections and logging ("run.log" in the working directory, see
``configure_logging``) as the C++ SDK.
"""

from ._native import version
from .continuity import Continuity, ContinuityStats
from .errors import (AuthenticationError, CallbackError, ClosedError, ConnectionClosedError,
                     ConnectionFailedError, InvalidArgumentError, ServiceError, SpeechError,
                     SpeechTimeoutError)
from .logs import configure_logging, dropped_log_lines
from .oneshot import get_token, recognize
from .results import FailureDetail, Result
from .runtime import Runtime
from .streaming import StreamingRecognizer
from .token_source import TokenSource
from .wav import read_pcm

__version__ = version()

__all__ = [
    "AuthenticationError", "CallbackError", "ClosedError", "Continuity", "ContinuityStats",
    "ConnectionClosedError", "ConnectionFailedError",
    "FailureDetail", "InvalidArgumentError", "Result", "Runtime", "ServiceError", "SpeechError",
    "SpeechTimeoutError", "StreamingRecognizer", "TokenSource", "configure_logging",
    "dropped_log_lines",
    "get_token", "read_pcm", "recognize", "version",
]
