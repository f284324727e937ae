#!/usr/bin/env python3
"""Transcribes every WAV file (16 kHz, 16-bit, mono) under a folder to an SRT file beside it, as
fast as the service confirms the audio. Continuity keeps every piece until a final result covers
it, so nothing is lost through drops; the cues are in file time (the stream clock).

    RASR_TOKEN=... subtitles.py wss://HOST:PORT PROJECT DIR [--ca CA.pem]
"""

import argparse
import os
import pathlib
import sys
import threading
import time

import vessik_speech as vs

PIECE = 6400  # 200 ms of audio


def clock(ms):
    return "%02d:%02d:%02d,%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)


def transcribe(wav, args):
    audio = vs.read_pcm(wav)
    finals = []
    with vs.StreamingRecognizer(args.url, args.project, token=os.environ["RASR_TOKEN"],
                                ca_file=args.ca, continuity=True) as r:
        reader = threading.Thread(target=lambda: finals.extend(
            x for x in r.results() if x.is_final and x.stream_start_ms is not None))
        reader.start()
        for at in range(0, len(audio), PIECE):
            piece = audio[at:at + PIECE]
            while r.continuity_stats.room < len(piece):  # a file can wait for finals
                time.sleep(0.005)
            r.write(piece)
        r.end()
        reader.join()
    cues, end = [], 0
    for x in sorted(finals, key=lambda x: x.stream_start_ms):
        start = max(x.stream_start_ms, end)  # never overlapping
        end = max(x.stream_end_ms or start, start)
        text = " ".join(x.text.split()).replace("-->", "->")  # one line: no blank line, no arrow
        cues.append("%d\n%s --> %s\n%s\n\n" % (len(cues) + 1, clock(start), clock(end), text))
    wav.with_suffix(".srt").write_text("".join(cues), encoding="utf-8")
    print("%s: %d cues" % (wav, len(cues)), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("url")
    p.add_argument("project")
    p.add_argument("dir")
    p.add_argument("--ca", help="trusted roots of a private deployment (PEM)")
    args = p.parse_args()
    if not os.environ.get("RASR_TOKEN"):
        sys.exit("set RASR_TOKEN")
    try:
        for wav in sorted(pathlib.Path(args.dir).rglob("*.wav")):
            transcribe(wav, args)
    except vs.SpeechError as e:
        sys.exit("error: %s" % e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
