"""The continuity policy of a stream: its options and the counters that show what it did."""

import ctypes
import dataclasses
from ctypes import c_size_t, c_uint32, c_uint64
from typing import Optional, Union


@dataclasses.dataclass(frozen=True)
class Continuity:
    """Keep the stream's audio through connects, drops and rebuilds instead of dropping what
    finds the connection unusable; after a loss, the audio that no final result covered yet is
    sent again into the new recognition.

    `buffer_ms` bounds the audio held (unsent plus not yet final; the oldest goes first when
    full; from 1000 to 3600000); failing rebuilds wait from `backoff_initial_ms`, doubling up to `backoff_max_ms`; a
    ping goes out after `ping_interval_ms` without a frame from the service, and the connection
    counts as failed `ping_timeout_ms` later without one (0 switches pings off). After
    `max_futile_rebuilds` connections in a row that end before any final result (and before they
    lived 10 s) the stream stops rebuilding, the connection counts as lost, and ``start`` tries
    again (0: never give up).
    """

    buffer_ms: int = 30000
    backoff_initial_ms: int = 100
    backoff_max_ms: int = 10000
    ping_interval_ms: int = 5000
    ping_timeout_ms: int = 5000
    max_futile_rebuilds: int = 8


@dataclasses.dataclass(frozen=True)
class ContinuityStats:
    """What the policy did on one stream so far, in bytes of audio unless named otherwise; all
    zero without it."""

    written: int = 0     #: handed to write
    sent: int = 0        #: handed to a connection, replays included
    replayed: int = 0    #: sent again into a new recognition after a loss
    discarded: int = 0   #: never sent: the buffer was full
    unreplayed: int = 0  #: sent once, then let go unconfirmed to make room
    replays: int = 0     #: recognitions that began with a replay
    rebuilds: int = 0    #: new connections the policy built
    held: int = 0        #: held now: not yet sent, or sent and not yet final
    unsent: int = 0      #: of those, not yet sent
    room: int = 0        #: what can still be written before the oldest goes: a source that
                         #: can wait (a file) writes a piece only while this covers it
    discard_episodes: int = 0  #: times the buffer began letting audio go
    discarding: bool = False   #: the last piece written made the buffer let audio go
    futile_rebuilds: int = 0   #: connections in a row that ended before any final result
    gave_up: bool = False      #: max_futile_rebuilds was reached; no rebuild until start


ContinuitySetting = Union[bool, Continuity, None]

_OPTION_FIELDS = [f.name for f in dataclasses.fields(Continuity)]
# The counters of rasr_continuity_stats; the buffer's figures come from rasr_continuity_buffer,
# giving up from rasr_continuity_repairs.
_STATS_FIELDS = ["written", "sent", "replayed", "discarded", "unreplayed", "replays", "rebuilds",
                 "held", "unsent"]
BUFFER_MS_RANGE = (1000, 3600000)


class NativeOptions(ctypes.Structure):
    """rasr_continuity_options of speech_c.h (`reserved` keeps max_futile_rebuilds past the first
    version's size)."""
    _fields_ = ([("size", c_size_t)] + [(name, c_uint32) for name in _OPTION_FIELDS[:5]] +
                [("reserved", c_uint32)] + [(name, c_uint32) for name in _OPTION_FIELDS[5:]])


class NativeStats(ctypes.Structure):
    """rasr_continuity_stats of speech_c.h."""
    _fields_ = [(name, c_uint64) for name in _STATS_FIELDS]


class NativeBuffer(ctypes.Structure):
    """rasr_continuity_buffer of speech_c.h."""
    _fields_ = [("size", c_size_t), ("room", c_uint64), ("discard_episodes", c_uint64),
                ("discarding", c_uint32)]


class NativeRepairs(ctypes.Structure):
    """rasr_continuity_repairs of speech_c.h."""
    _fields_ = [("size", c_size_t), ("futile_rebuilds", c_uint64), ("gave_up", c_uint32)]


def native_options(setting: ContinuitySetting) -> Optional[NativeOptions]:
    """The C struct for `setting`: None when the policy stays off (False or None)."""
    if setting is None or setting is False:
        return None
    policy = Continuity() if setting is True else setting
    if not isinstance(policy, Continuity):
        raise TypeError("continuity must be True, False, None or a Continuity")
    values = [getattr(policy, name) for name in _OPTION_FIELDS]
    if any(isinstance(v, bool) or not isinstance(v, int) or not 0 <= v < 2**32 for v in values):
        raise ValueError("continuity durations are whole milliseconds from 0 to 2**32-1")
    if not BUFFER_MS_RANGE[0] <= policy.buffer_ms <= BUFFER_MS_RANGE[1]:
        raise ValueError("continuity buffer_ms must be from %d to %d" % BUFFER_MS_RANGE)
    native = NativeOptions(ctypes.sizeof(NativeOptions))
    for name, value in zip(_OPTION_FIELDS, values):
        setattr(native, name, value)
    return native


def stats_of(native: NativeStats, buffer: NativeBuffer, repairs: NativeRepairs) -> ContinuityStats:
    counters = {name: int(getattr(native, name)) for name in _STATS_FIELDS}
    return ContinuityStats(**counters, room=int(buffer.room),
                           discard_episodes=int(buffer.discard_episodes),
                           discarding=bool(buffer.discarding),
                           futile_rebuilds=int(repairs.futile_rebuilds),
                           gave_up=bool(repairs.gave_up))
