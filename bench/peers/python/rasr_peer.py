#!/usr/bin/python3
"""The streaming client a user would write instead of linking the library: Python asyncio with
Debian's python3-websockets. Same protocol (token over wss, START, binary pieces of --piece-ms,
100 ms by default, END), same pacing and the same metrics as rasr-load, one table and one JSON
line on stdout.

  rasr_peer.py -n STREAMS -d SECONDS --service-host wss://127.0.0.1:PORT[,...] --ca CA.pem
               [--fast] [--wav FILE] [--user U] [--domain D] [--project P] [--ramp-ms MS]
               [--piece-ms MS]

The account password comes from RASR_BENCH_PASSWORD. The server certificate is verified
against --ca, host name included.
"""

import argparse
import asyncio
import json
import math
import os
import re
import resource
import ssl
import sys
import time
import urllib.request
import wave
import zlib

import websockets

DEFAULT_WAV = ("/usr/share/pocketsphinx/test/data/librivox/"
               "sense_and_sensibility_01_austen_64kb-0870.wav")
BYTES_PER_MS = 32  # 16 kHz 16-bit mono: 3200 bytes per 100 ms piece
MS = 1_000_000
PROBE = re.compile(r"bytes=(\d+) crc32=([0-9a-f]{8})")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("-n", type=int, default=10)
    p.add_argument("-d", type=float, default=10)
    p.add_argument("--fast", action="store_true")
    p.add_argument("--wav", default=DEFAULT_WAV)
    p.add_argument("--service-host", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--user", default="bench")
    p.add_argument("--domain", default="bench-domain")
    p.add_argument("--project", default="bench")
    p.add_argument("--ramp-ms", type=int, default=-1)
    p.add_argument("--label", default="python-websockets")
    p.add_argument("--piece-ms", type=int, default=100)
    a = p.parse_args()
    if a.n < 1 or not 0 < a.d <= 59:
        p.error("need -n >= 1 and 0 < -d <= 59")
    if not 10 <= a.piece_ms <= 1000:
        p.error("--piece-ms %d is outside 10..1000" % a.piece_ms)
    return a


def current_rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def usage():
    """CPU seconds and the voluntary and involuntary context switches of the whole process."""
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime, ru.ru_nvcsw, ru.ru_nivcsw


def allowed_cpus():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                return line.split()[1]
    return "?"


def summarize(values):
    if not values:
        return {"p50": 0, "p99": 0, "max": 0, "samples": 0}
    v = sorted(values)

    def rank(q):
        r = max(1, math.ceil(q * len(v)))
        return v[min(r, len(v)) - 1]

    return {"p50": rank(0.50), "p99": rank(0.99), "max": v[-1], "samples": len(v)}


def get_token(host, ca, user, password, domain, project):
    body = json.dumps({"auth": {
        "identity": {"methods": ["password"],
                     "password": {"user": {"name": user, "password": password,
                                           "domain": {"name": domain}}}},
        "scope": {"project": {"name": project}}}}).encode()
    url = "https://" + host.split("//", 1)[1] + "/v3/auth/tokens"
    req = urllib.request.Request(url, data=body, method="POST",
                                 headers={"Content-Type": "application/json"})
    ctx = ssl.create_default_context(cafile=ca)
    with urllib.request.urlopen(req, context=ctx, timeout=30) as reply:
        return reply.headers["X-Subject-Token"]


class Stream:
    def __init__(self, index):
        self.index = index
        self.t_start = self.t_open = self.t_end_sent = self.t_end_recv = 0
        self.marks = []  # (bytes, crc) after each piece, in order
        self.mark_at = 0
        self.sent_bytes = 0
        self.sent_crc = 0
        self.pieces = 0
        self.replies = 0
        self.final = None
        self.interim_ok = self.interim_bad = self.unstamped = 0
        self.latency_ms = []
        self.problem = ""


async def run_stream(s, a, uri, token, ctx, audio, pieces, t0, ramp_ms, config):
    piece_bytes = a.piece_ms * BYTES_PER_MS
    await asyncio.sleep(max(0, (t0 + ramp_ms * MS * s.index // a.n - time.monotonic_ns()) / 1e9))
    s.t_start = time.monotonic_ns()
    try:
        async with websockets.connect(uri, ssl=ctx, extra_headers={"X-Auth-Token": token},
                                      compression=None, ping_interval=None,
                                      max_size=2 ** 20, open_timeout=60) as ws:
            s.t_open = time.monotonic_ns()
            ended = asyncio.Event()

            async def receive():
                async for msg in ws:
                    s.replies += 1
                    reply = json.loads(msg)
                    kind = reply.get("resp_type")
                    if kind == "RESULT":
                        text = ""
                        for seg in reply.get("segments", []):
                            text += ("FINAL " if seg["is_final"] else "INTER ") + seg["result"]["text"]
                        now = time.monotonic_ns()
                        stamp = reply.get("send_mono_ns")
                        if stamp:
                            s.latency_ms.append((now - stamp) / 1e6)
                        else:
                            s.unstamped += 1
                        check(s, text)
                    elif kind == "END":
                        s.t_end_recv = time.monotonic_ns()
                        ended.set()
                        return
                    elif kind == "ERROR":
                        s.problem = "ERROR %s %s" % (reply.get("error_code"), reply.get("error_msg"))
                        ended.set()
                        return

            receiver = asyncio.create_task(receive())
            step = a.piece_ms * MS
            first_due = s.t_open + step
            for k in range(pieces):
                if not a.fast:
                    delay = (first_due + k * step - time.monotonic_ns()) / 1e9
                    if delay > 0:
                        await asyncio.sleep(delay)
                elif k == 0:
                    await asyncio.sleep(a.piece_ms / 1000)
                if k == 0:
                    await ws.send('{"command":"START", "config": ' + config + ' }')
                piece = audio[k * piece_bytes:(k + 1) * piece_bytes]
                s.sent_bytes += len(piece)
                s.sent_crc = zlib.crc32(piece, s.sent_crc)
                s.marks.append((s.sent_bytes, s.sent_crc))
                s.pieces += 1
                await ws.send(piece)
            s.t_end_sent = time.monotonic_ns()
            await ws.send('{"command": "END", "cancel": false}')
            try:
                await asyncio.wait_for(ended.wait(), 30)
            except asyncio.TimeoutError:
                s.problem = s.problem or "no END reply in time"
            receiver.cancel()
    except Exception as e:  # a failed stream is reported, not fatal to the others
        s.problem = s.problem or "%s: %s" % (type(e).__name__, e)


def check(s, text):
    for m in re.finditer(r"(INTER|FINAL) " + PROBE.pattern, text):
        n, crc = int(m.group(2)), int(m.group(3), 16)
        if m.group(1) == "FINAL":
            s.final = (n, crc)
            continue
        while s.mark_at < len(s.marks) and s.marks[s.mark_at][0] < n:
            s.mark_at += 1
        if s.mark_at < len(s.marks) and s.marks[s.mark_at] == (n, crc):
            s.interim_ok += 1
        else:
            s.interim_bad += 1


async def main():
    a = parse_args()
    password = os.environ.get("RASR_BENCH_PASSWORD")
    if not password:
        sys.exit("rasr_peer.py: RASR_BENCH_PASSWORD is not set")
    with wave.open(a.wav, "rb") as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (16000, 1, 2):
            sys.exit("rasr_peer.py: %s is not 16 kHz mono 16-bit PCM" % a.wav)
        pcm = w.readframes(w.getnframes())
    pieces = max(1, int(a.d * 1000 / a.piece_ms + 0.5))
    total = pieces * a.piece_ms * BYTES_PER_MS
    audio = (pcm * (total // len(pcm) + 1))[:total]
    hosts = [h for h in a.service_host.split(",") if h]
    tokens = [get_token(h, a.ca, a.user, password, a.domain, a.project) for h in hosts]
    ctx = ssl.create_default_context(cafile=a.ca)
    ramp_ms = a.ramp_ms if a.ramp_ms >= 0 else (2000 if a.n > 1 else 0)
    config = json.dumps({"audio_format": "pcm16k16bit", "property": "general", "add_punc": "no",
                         "vad_head": 10000, "vad_tail": 500,
                         "max_seconds": min(60, int(a.d) + 2), "interim_results": "yes"})
    streams = [Stream(i) for i in range(a.n)]

    baseline_kb = current_rss_kb()
    cpu0, vol0, invol0 = usage()
    t0 = time.monotonic_ns()
    # Every stream gets a bound, so that one stuck connection cannot keep the report back.
    budget = ramp_ms / 1000 + pieces * a.piece_ms / 1000 + 150

    async def bounded(s):
        try:
            await asyncio.wait_for(run_stream(
                s, a, "%s/v1/%s/rasr/short-stream" % (hosts[s.index % len(hosts)], a.project),
                tokens[s.index % len(hosts)], ctx, audio, pieces, t0, ramp_ms, config), budget)
        except asyncio.TimeoutError:
            s.problem = s.problem or "stream did not finish within %.0f s" % budget

    await asyncio.gather(*[bounded(s) for s in streams])
    t1 = time.monotonic_ns()
    cpu1, vol1, invol1 = usage()
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    report(a, streams, pieces, (cpu1 - cpu0, vol1 - vol0, invol1 - invol0), baseline_kb, peak_kb,
           (t1 - t0) / 1e9, len(hosts))


def report(a, streams, pieces, used, baseline_kb, peak_kb, wall, emulators):
    cpu, vol, invol = used
    piece_bytes = a.piece_ms * BYTES_PER_MS
    latency, connect, end = [], [], []
    ok = failed = frames = sent = dropped = ooo = no_final = i_ok = i_bad = unstamped = 0
    replies = 0
    first = ""
    for s in streams:
        frames += s.pieces
        replies += s.replies
        sent += s.sent_bytes
        i_ok += s.interim_ok
        i_bad += s.interim_bad
        unstamped += s.unstamped
        latency += s.latency_ms
        if s.t_open:
            connect.append((s.t_open - s.t_start) / 1e6)
        if s.problem:
            failed += 1
            first = first or "stream %d: %s" % (s.index, s.problem)
        else:
            ok += 1
            if s.t_end_recv and s.t_end_sent:
                end.append((s.t_end_recv - s.t_end_sent) / 1e6)
        if s.final is None:
            no_final += 1
        elif s.final[0] < s.sent_bytes:
            dropped += -(-(s.sent_bytes - s.final[0]) // piece_bytes)
        elif s.final != (s.sent_bytes, s.sent_crc):
            ooo += 1
    seconds = pieces * a.piece_ms / 1000
    minutes = a.n * seconds / 60
    messages = frames + replies
    per_msg = (vol + invol) / messages if messages else 0
    lat, con, en = summarize(latency), summarize(connect), summarize(end)
    result = {
        "tool": "rasr-peer-python", "impl": a.label, "n": a.n, "seconds": seconds,
        "fast": a.fast, "auth": "token", "streams_ok": ok, "streams_failed": failed,
        "cpu_s": cpu, "cpu_s_per_stream_min": cpu / minutes, "piece_ms": a.piece_ms,
        "piece_bytes": piece_bytes, "ctx_switches": vol + invol, "ctx_switches_voluntary": vol,
        "ctx_switches_involuntary": invol, "messages": messages, "replies": replies,
        "ctx_switches_per_msg": per_msg, "ctx_switches_per_stream_min": (vol + invol) / minutes,
        "client_cpus": allowed_cpus(), "emulator_cpus": None, "peak_rss_mb": peak_kb / 1024,
        "baseline_rss_mb": baseline_kb / 1024, "rss_per_stream_kb": (peak_kb - baseline_kb) / a.n,
        "latency_ms": lat, "connect_ms": con, "end_ms": en, "frames_sent": frames,
        "bytes_sent": sent, "dropped_frames": dropped, "out_of_order_streams": ooo,
        "no_final_streams": no_final, "interim_mismatch": i_bad, "interim_results": i_ok + i_bad,
        "unstamped_results": unstamped, "emulator_cpu_s": None, "emulators": emulators,
        "wall_s": wall}
    print("rasr_peer.py: %s, %d streams x %.0f s of audio, %s, token auth, %d-byte pieces (%d ms), "
          "interim results on, %d emulator process(es)"
          % (a.label, a.n, seconds, "flat out" if a.fast else "real time", piece_bytes,
             a.piece_ms, emulators))
    print("  %-28s client %s" % ("cores", allowed_cpus()))
    print("  %-28s %d ok, %d failed%s" % ("streams", ok, failed, "; first: " + first if first else ""))
    print("  %-28s %.2f s total, %.4f s per stream-minute" % ("client CPU", cpu, cpu / minutes))
    print("  %-28s peak %.1f MiB, before streams %.1f MiB, %.1f KiB per stream"
          % ("client RSS", peak_kb / 1024, baseline_kb / 1024, (peak_kb - baseline_kb) / a.n))
    print("  %-28s %d (%d voluntary, %d involuntary), %.3f per message (%d pieces sent + replies "
          "received), %.0f per stream-minute" % ("context switches", vol + invol, vol, invol,
                                                 per_msg, messages, (vol + invol) / minutes))
    for name, s in (("latency send -> callback", lat), ("connect start -> open", con),
                    ("END -> final END reply", en)):
        print("  %-28s p50 %.2f ms, p99 %.2f ms, max %.2f ms (%d samples)"
              % (name, s["p50"], s["p99"], s["max"], s["samples"]))
    print("  %-28s %d sent (%.1f MB), %d dropped, %d streams out of order, %d without final "
          "result, %d/%d interim results mismatched"
          % ("frames", frames, sent / 1e6, dropped, ooo, no_final, i_bad, i_ok + i_bad))
    print("  %-28s %.1f s" % ("wall", wall))
    print(json.dumps(result, separators=(",", ":")))
    sys.stdout.flush()
    sys.exit(0 if failed == 0 and dropped == 0 and ooo == 0 else 3)


if __name__ == "__main__":
    # One descriptor per connection; a thousand streams need more than the usual soft limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main())
