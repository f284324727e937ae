#!/usr/bin/env python3
"""Recognises raw PCM (16 kHz, 16-bit little-endian, mono) from standard input as it arrives,
e.g. from a microphone:

    arecord -f S16_LE -r 16000 -c 1 | RASR_TOKEN=... microphone.py wss://HOST:PORT PROJECT

Final results go to standard output, interim ones to standard error. Ends at the end of the
input or at Ctrl-C, after the last final result.
"""

import argparse
import os
import sys
import threading

import vessik_speech as vs

PIECE = 3200  # 100 ms of audio


def credentials():
    if os.environ.get("RASR_TOKEN"):
        return {"token": os.environ["RASR_TOKEN"]}
    if os.environ.get("RASR_ACCESS_KEY") and os.environ.get("RASR_SECRET_KEY"):
        return {"access_key": os.environ["RASR_ACCESS_KEY"],
                "secret_key": os.environ["RASR_SECRET_KEY"]}
    sys.exit("set RASR_TOKEN, or RASR_ACCESS_KEY and RASR_SECRET_KEY")


def show(result):
    if result.detail is not None:
        print("failed: %s %s" % (result.detail.code, result.detail.message), file=sys.stderr)
    elif result.is_final:
        print(result.text, flush=True)
    else:
        print("~ " + result.text, file=sys.stderr, flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("url")
    p.add_argument("project")
    p.add_argument("--ca", help="trusted roots of a private deployment (PEM)")
    p.add_argument("--mode", default="continue", choices=["short", "continue", "sentence"])
    args = p.parse_args()

    try:
        with vs.StreamingRecognizer(args.url, args.project, ca_file=args.ca, mode=args.mode,
                                    interim_results=True, **credentials()) as r:
            reader = threading.Thread(target=lambda: [show(x) for x in r.results()])
            reader.start()
            try:
                while True:
                    piece = sys.stdin.buffer.read(PIECE)
                    if not piece:
                        break
                    r.write(piece)
            except KeyboardInterrupt:
                pass
            r.end()
            reader.join()
    except vs.SpeechError as e:
        sys.exit("error: %s" % e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
