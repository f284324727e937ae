#!/usr/bin/env python3
"""Streams a WAV file (16 kHz, 16-bit, mono) to the recognition service at the pace of a live
source and prints the results: final ones on standard output, interim ones on standard error.

    RASR_TOKEN=... transcribe_file.py wss://HOST:PORT PROJECT FILE.wav [--ca CA.pem] [--fast]
    RASR_ACCESS_KEY=... RASR_SECRET_KEY=... transcribe_file.py ...
"""

import argparse
import os
import sys
import threading
import time

import vessik_speech as vs

PIECE = 3200  # 100 ms of audio


def credentials():
    if os.environ.get("RASR_TOKEN"):
        return {"token": os.environ["RASR_TOKEN"]}
    if os.environ.get("RASR_ACCESS_KEY") and os.environ.get("RASR_SECRET_KEY"):
        return {"access_key": os.environ["RASR_ACCESS_KEY"],
                "secret_key": os.environ["RASR_SECRET_KEY"]}
    sys.exit("set RASR_TOKEN, or RASR_ACCESS_KEY and RASR_SECRET_KEY")


def print_results(recognizer, failures):
    for result in recognizer.results():
        if result.detail is not None:
            failures.append(result.detail)
            print("failed: %s %s" % (result.detail.code, result.detail.message), file=sys.stderr)
        elif result.is_final:
            print(result.text, flush=True)
        else:
            print("~ " + result.text, file=sys.stderr, flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("url")
    p.add_argument("project")
    p.add_argument("wav")
    p.add_argument("--ca", help="trusted roots of a private deployment (PEM)")
    p.add_argument("--fast", action="store_true", help="send as fast as the connection takes it")
    args = p.parse_args()

    audio = vs.read_pcm(args.wav)
    failures = []
    try:
        with vs.StreamingRecognizer(args.url, args.project, ca_file=args.ca,
                                    interim_results=True, **credentials()) as r:
            reader = threading.Thread(target=print_results, args=(r, failures))
            reader.start()
            for at in range(0, len(audio), PIECE):
                if args.fast:
                    # A file can wait: at most a second ahead of what the connection has taken.
                    while r.queued_bytes >= 10 * PIECE:
                        time.sleep(0.005)
                else:
                    time.sleep(0.1)
                r.write(audio[at:at + PIECE])
            r.end()
            reader.join()
    except vs.SpeechError as e:
        sys.exit("error: %s" % e)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
