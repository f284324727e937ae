"""Real-time recognition: audio in as it is captured, results out as the service sends them."""

import asyncio
import collections
import ctypes
import os
import threading
import weakref
from types import TracebackType
from typing import (AsyncIterator, Callable, Deque, Iterator, Optional, Type, Union)

from . import _native
from .continuity import (ContinuitySetting, ContinuityStats, NativeBuffer, NativeRepairs,
                         NativeStats, native_options, stats_of)
from ._stream import StreamHandle
from .errors import (CallbackError, ClosedError, ConnectionClosedError, InvalidArgumentError,
                     SpeechError, SpeechTimeoutError)
from .results import FailureDetail, Result, results_of_event
from .runtime import Runtime
from .token_source import TokenSource

PathLike = Union[str, "os.PathLike[str]"]
Setting = Union[None, str, int, bool]

# How long one wait for the next event lasts before Python gets a turn: a pending Ctrl-C, a
# timeout or a cancelled task is seen within this time. Not a pace of the recognition.
_SLICE_MS = 100

_NOTHING = object()


def _setting(value: Setting) -> Optional[bytes]:
    if value is None:
        return None  # the library's default
    if isinstance(value, bool):
        return b"yes" if value else b"no"
    return str(value).encode("utf-8")


# A child of fork finds each lock as the parent's threads held it at that moment (one caught in a
# write, another reading results): fresh locks let the child's calls reach the library, which
# refuses a stream made by another process with a clear error instead of a wait for ever.
_live: "weakref.WeakSet[StreamingRecognizer]" = weakref.WeakSet()


def _renew_locks_in_child() -> None:
    for recognizer in list(_live):
        recognizer._lock = threading.Lock()
        recognizer._read_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_renew_locks_in_child)


class StreamingRecognizer:
    """One real-time recognition stream.

    ::

        with StreamingRecognizer("wss://HOST:PORT", "PROJECT", token=TOKEN) as r:
            for piece in pieces:
                r.write(piece)
            r.end()
            for result in r.results():
                print(result.is_final, result.text)

    Authenticates with `token`, or by signing with `access_key` and `secret_key`. `mode` is
    "short", "continue" or "sentence". `proxy` is an HTTP proxy to tunnel through,
    "http://[user:password@]host[:port]" (the environment's proxy variables are never read);
    `runtime` a ``Runtime`` whose shared threads run the connection instead of a thread of its
    own. `continuity` (True, or a ``Continuity`` with its bounds) keeps the audio through drops
    and rebuilds and replays what no final result covered yet (see ``continuity_stats``);
    without it a piece that finds the connection unusable is dropped. `token_source` (a
    ``TokenSource``) gives every connection a fresh token, in place of `token`. Entering the ``with`` block connects and waits (at most
    `ready_timeout` seconds) until audio can go out; leaving it ends the recognition and closes,
    or, when the block raised, closes at once.

    ``cancel()`` abandons the recognition at once; leaving the block on an exception cancels.

    Results come from ``results()`` (or ``async for`` over the recognizer), or, with `on_result`,
    are handed to that callable on a thread of the package (never on a thread of the library).
    An exception raised by `on_result` stops the deliveries and comes back as CallbackError from
    the next ``write``, ``end`` or ``close``.

    ``write``, ``end`` and ``close`` may be called from any thread; threads that iterate
    ``results()`` at the same time share the results, each result going to one of them.
    """

    def __init__(self, url: str, project: str, *, token: Optional[str] = None,
                 access_key: Optional[str] = None, secret_key: Optional[str] = None,
                 mode: str = "continue", ca_file: Optional[PathLike] = None,
                 audio_format: str = "pcm16k16bit", property: str = "english_16k_general",
                 add_punc: Setting = None, vad_head: Setting = None, vad_tail: Setting = None,
                 max_seconds: Setting = None, interim_results: Setting = None,
                 on_result: Optional[Callable[[Result], None]] = None,
                 ready_timeout: Optional[float] = 30.0, key: str = "python",
                 proxy: Optional[str] = None, runtime: Optional[Runtime] = None,
                 continuity: ContinuitySetting = None,
                 token_source: Optional[TokenSource] = None) -> None:
        if mode not in _native.MODES:
            raise InvalidArgumentError("mode must be one of " + ", ".join(_native.MODES))
        signed = access_key is not None or secret_key is not None
        if token_source is not None and not signed and token is None:
            token = "from-token-source"  # replaced before every connection by the source's
        if signed == (token is not None):
            raise InvalidArgumentError(
                "give either token (or token_source) or access_key and secret_key")
        self._ready_ms = -1 if ready_timeout is None else _native.milliseconds(
            "ready_timeout", ready_timeout, 0, _native.INT_MAX)
        self._stream = StreamHandle(key)
        self._finalizer = weakref.finalize(self, self._stream.dispose)
        t = _native.text
        if signed:
            _native.check(self._stream.call("rasr_stream_init_keys", t(access_key or ""),
                                            t(secret_key or ""), t(project), t(url),
                                            _native.MODES[mode]))
        else:
            _native.check(self._stream.call("rasr_stream_init_token", t(token), t(project),
                                            t(url), _native.MODES[mode]))
        if ca_file:
            _native.check(self._stream.call("rasr_stream_set_ca_file", t(os.fspath(ca_file))))
        if proxy:
            _native.check(self._stream.call("rasr_stream_set_proxy", t(proxy)))
        if runtime is not None:
            _native.check(runtime.using(
                lambda handle: self._stream.call("rasr_stream_set_runtime", handle)))
        if token_source is not None:
            _native.check(token_source.using(
                lambda handle: self._stream.call("rasr_stream_set_token_source", handle)))
        policy = native_options(continuity)
        self._continuity = policy is not None
        if policy is not None:
            _native.check(self._stream.call("rasr_stream_set_continuity", ctypes.byref(policy)))
        settings = [audio_format, property, add_punc, vad_head, vad_tail, max_seconds,
                    interim_results]
        _native.check(self._stream.call("rasr_stream_set_config", *map(_setting, settings)))
        self._on_result = on_result
        self._lock = threading.Lock()  # orders write, end and close
        self._started = self._ended = self._closed = False
        self._cancelled = False
        self._finished = False  # the results have come to their end
        self._recognition_over = False  # the service ended the recognition it acknowledged last
        self._loss: Optional[ConnectionClosedError] = None  # the connection ended first
        self._final_stats: Optional[ContinuityStats] = None  # read just before the stream went
        self._pending: Deque[Result] = collections.deque()
        self._dispatcher: Optional[threading.Thread] = None
        self._callback_error: Optional[BaseException] = None
        # One reader of the event queue at a time: two threads iterating at once share the
        # results instead of racing on the pending ones.
        self._read_lock = threading.Lock()
        _live.add(self)

    # -- lifecycle ------------------------------------------------------------------------------

    def start(self) -> "StreamingRecognizer":
        """Connects and waits until audio can go out. Raises AuthenticationError when the
        service refuses the credentials (``http_status`` 401 or 403, ``service_code``),
        ConnectionFailedError when the connection fails or is refused otherwise (its
        ``failure_kind`` says why), SpeechTimeoutError after `ready_timeout`."""
        try:
            with self._lock:
                if self._closed:
                    raise ClosedError("the recognizer is closed", _native.ERR_CLOSED)
                _native.check(self._stream.call("rasr_stream_start"))
                self._started = True
            _native.check(self._stream.call("rasr_stream_wait_ready", self._ready_ms))
        except BaseException:
            self.abort()
            raise
        if self._on_result is not None:
            self._dispatcher = threading.Thread(target=self._dispatch, daemon=True,
                                                name="vessik-speech-results")
            self._dispatcher.start()
        return self

    def write(self, pcm: Union[bytes, bytearray, memoryview]) -> None:
        """Sends one piece of audio, any bytes-like object (TypeError for anything else); never
        waits for the network. Pieces the connection cannot take (it is being repaired) are
        dropped, as the library does."""
        self._raise_callback_error()
        data = _audio_bytes(pcm)
        with self._lock:
            self._check_open()
            if self._ended:
                # The library would open another recognition whose results no iteration reads.
                raise SpeechError("write after end(): the recognition was ended",
                                  _native.ERR_STATE)
            _native.check(self._stream.call("rasr_stream_write", data, len(data)))

    def end(self) -> None:
        """Asks the service to end the recognition; its final results follow, then
        ``results()`` ends."""
        with self._lock:
            self._check_open()
            if not self._ended:
                self._ended = True
                _native.check(self._stream.call("rasr_stream_end"))
        self._raise_callback_error()

    def close(self) -> None:
        """Ends the recognition if ``end`` was not called, waits (at most 20 s) for its final
        results and closes the connection. Any thread may call it, also while another iterates
        ``results()``, which then yields what is left and ends."""
        with self._lock:
            closing = not self._closed
            self._closed = True
            ending = closing and self._started and not self._ended
            self._ended = True
        # Outside the lock, which a cancel takes to stop the writes: it cuts this wait short.
        if ending:
            self._stream.call("rasr_stream_end")
        if closing:
            self._stream.call("rasr_stream_close")
        dispatcher = self._dispatcher
        if dispatcher is not None and dispatcher is not threading.current_thread():
            dispatcher.join()
        self._raise_callback_error()

    def cancel(self) -> None:
        """Abandons the recognition now (the user pressed cancel, the call hung up): the service
        is told to drop it and the connection closes, within tens of milliseconds. Any thread
        may call it, also while another is in ``close``, which then returns at once. Results
        already received stay readable; ``write`` and ``end`` raise ClosedError from now on, and
        ``close`` frees nothing more than it would."""
        with self._lock:
            started = self._started and not self._cancelled
            self._cancelled = True
            self._ended = True  # no END of our own after the service was told to drop it
        if started:
            try:
                _native.check(self._stream.call("rasr_stream_cancel"))
            except ClosedError:
                pass  # already freed: nothing left to cancel

    def abort(self) -> None:
        """Cancels the recognition and frees the stream, without waiting for final results."""
        self.cancel()
        with self._lock:
            self._closed = True
        try:
            self._final_stats = self._read_stats()
        except ClosedError:
            pass  # freed before: the snapshot taken then stays
        self._finalizer()

    @property
    def queued_bytes(self) -> int:
        """Audio written but not yet gone to the network: pace on this when the audio comes
        faster than real time."""
        try:
            return int(self._stream.call("rasr_stream_queued_bytes"))
        except ClosedError:
            return 0

    @property
    def continuity_stats(self) -> ContinuityStats:
        """What the continuity policy did so far (all zero without it); also after close and
        ``abort`` (then as they were when the stream was freed)."""
        try:
            return self._read_stats()
        except ClosedError:
            if self._final_stats is None:
                raise
            return self._final_stats

    def _read_stats(self) -> ContinuityStats:
        native = NativeStats()
        _native.check(self._stream.call("rasr_stream_continuity_stats", ctypes.byref(native)))
        buffer = NativeBuffer(ctypes.sizeof(NativeBuffer))
        _native.check(self._stream.call("rasr_stream_continuity_buffer", ctypes.byref(buffer)))
        repairs = NativeRepairs(ctypes.sizeof(NativeRepairs))
        _native.check(self._stream.call("rasr_stream_continuity_repairs", ctypes.byref(repairs)))
        return stats_of(native, buffer, repairs)

    def __enter__(self) -> "StreamingRecognizer":
        return self.start()

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        if exc_type is None:
            self.close()
        else:
            self.abort()

    # -- results --------------------------------------------------------------------------------

    def results(self, timeout: Optional[float] = None) -> Iterator[Result]:
        """The results as they come, until the recognition that ``end`` asked for has ended, the
        recognizer is closed or the connection is over. `timeout` bounds the wait for each result
        (SpeechTimeoutError). Failures reported by the service come as results with ``detail``
        set. Without continuity, a connection that ends before the recognition (the service
        closed it, it broke off) ends the iteration with ConnectionClosedError, after the results
        that came before; so does every later call."""
        if self._on_result is not None:
            raise SpeechError("this recognizer hands its results to on_result")
        while True:
            result = self._next(timeout)
            if result is None:
                return
            yield result

    def __iter__(self) -> Iterator[Result]:
        return self.results()

    async def __aenter__(self) -> "StreamingRecognizer":
        await asyncio.get_running_loop().run_in_executor(None, self.start)
        return self

    async def __aexit__(self, exc_type: Optional[Type[BaseException]],
                        exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self.__exit__, exc_type, exc, tb)

    async def aclose(self) -> None:
        """``close()`` from asyncio: ends the recognition and waits for its final results off the
        event loop's thread."""
        await asyncio.get_running_loop().run_in_executor(None, self.close)

    def __aiter__(self) -> AsyncIterator[Result]:
        return self._aresults()

    async def _aresults(self) -> AsyncIterator[Result]:
        loop = asyncio.get_running_loop()
        while True:
            # One slice per executor call, so that a cancelled task leaves no thread waiting.
            got = await loop.run_in_executor(None, self._poll, _SLICE_MS)
            if got is None:
                return
            if got is not _NOTHING:
                yield got

    # -- internals ------------------------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed or self._cancelled:
            raise ClosedError("the recognizer is closed", _native.ERR_CLOSED)

    def _raise_callback_error(self) -> None:
        error = self._callback_error
        if error is not None:
            raise CallbackError("on_result raised " + type(error).__name__) from error

    def _next(self, timeout: Optional[float]) -> Optional[Result]:
        waited = 0.0
        while True:
            got = self._poll(_SLICE_MS)
            if got is not _NOTHING:
                return got  # type: ignore[return-value]
            waited += _SLICE_MS / 1000.0
            if timeout is not None and waited >= timeout:
                raise SpeechTimeoutError("no result within %g s" % timeout, _native.ERR_TIMEOUT)

    def _poll(self, wait_ms: int) -> object:
        """A pending result, None at the end, or _NOTHING when `wait_ms` passed without one."""
        with self._read_lock:
            return self._poll_locked(wait_ms)

    def _poll_locked(self, wait_ms: int) -> object:
        while not self._pending:
            if self._finished:
                if self._loss is not None:
                    raise self._loss
                return None
            event = ctypes.c_void_p()
            try:
                status = self._stream.call("rasr_stream_next_event", wait_ms, ctypes.byref(event))
            except ClosedError:
                status = _native.ERR_CLOSED
            if status == _native.ERR_TIMEOUT:
                return _NOTHING
            if status == _native.ERR_CLOSED:
                self._finished = True
                continue
            _native.check(status)
            try:
                self._take(event)
            finally:
                _native.lib.rasr_event_free(event)
        return self._pending.popleft()

    def _take(self, event: ctypes.c_void_p) -> None:
        self._pending.extend(results_of_event(event))
        lib = _native.lib
        kind = lib.rasr_event_type(event)
        if kind == _native.EVENT_SENTENCE_START and lib.rasr_event_kind(event) == _native.KIND_STATUS:
            self._recognition_over = False
        elif kind == _native.EVENT_SENTENCE_END:
            self._recognition_over = True
        if self._continuity:
            # A close or failure is repaired: the results go on over a new connection.
            self._finished = self._finished or (self._ended and kind == _native.EVENT_SENTENCE_END)
            return
        over = kind == _native.EVENT_CLOSE or (
            kind == _native.EVENT_FAIL and lib.rasr_event_failure_kind(event) != 0)
        if over and not self._recognition_over and not lib.rasr_event_closed_by_client(event):
            self._loss = _loss_of(event)
        ending = (_native.EVENT_SENTENCE_END, _native.EVENT_FAIL)
        if over or (self._ended and kind in ending):
            self._finished = True

    def _dispatch(self) -> None:
        on_result = self._on_result
        assert on_result is not None
        try:
            try:
                while True:
                    result = self._next(None)
                    if result is None:
                        return
                    on_result(result)
            except ConnectionClosedError as e:
                if e is not self._loss:
                    raise
                # No iteration of the application's own to end with it: the last delivery.
                on_result(Result("", False, FailureDetail("", e.message, e.failure_kind,
                                                          close_code=e.close_code,
                                                          close_reason=e.close_reason)))
        except BaseException as e:  # handed to the application's thread, see class comment
            self._callback_error = e


def _audio_bytes(pcm: object) -> bytes:
    if isinstance(pcm, bytes):
        return pcm
    try:
        return memoryview(pcm).tobytes()  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("audio must be bytes-like (bytes, bytearray, memoryview, array), not "
                        + type(pcm).__name__) from None


def _printable(text: str) -> str:
    return "".join(c if c.isprintable() else "?" for c in text)


def _loss_of(event: ctypes.c_void_p) -> ConnectionClosedError:
    """What a close or failure of the connection before the recognition's end says."""
    lib = _native.lib
    if lib.rasr_event_type(event) == _native.EVENT_FAIL:
        kind = _native.FAILURE_KINDS.get(lib.rasr_event_failure_kind(event))
        text = _printable(_native.decode(lib.rasr_event_failure_text(event)))
        return ConnectionClosedError("the connection failed before the recognition ended: "
                                     + (text or "see run.log"), failure_kind=kind)
    code = lib.rasr_event_close_code(event)
    reason = _printable(_native.decode(lib.rasr_event_close_reason(event)))
    if code == 1006:
        what = "the connection broke off before the recognition ended (no close frame)"
    else:
        what = "the service closed the connection before the recognition ended (close code %d%s)" % (
            code, ", reason " + repr(reason) if reason else "")
    return ConnectionClosedError(what, code, reason)
