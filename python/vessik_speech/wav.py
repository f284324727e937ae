"""Audio input: the PCM samples of a WAV file, or raw PCM as it is."""

import io
import os
import wave
from typing import BinaryIO, Union

AudioSource = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, BinaryIO]


def read_pcm(source: AudioSource) -> bytes:
    """The samples of `source`: a WAV file's (path, bytes or binary file) without its header, or
    the bytes themselves when they are not a WAV file (raw PCM)."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
    elif hasattr(source, "read"):
        data = source.read()
    else:
        with open(os.fspath(source), "rb") as f:
            data = f.read()
    if not (data[:4] == b"RIFF" and data[8:12] == b"WAVE"):
        return data
    with wave.open(io.BytesIO(data), "rb") as w:
        return w.readframes(w.getnframes())
