#!/usr/bin/python3
"""./dev bench compare: the library (rasr-load, a worker thread per connection), the library with
every stream on one shared runtime (library-shared) and each peer (Python websockets, Node.js ws)
at N = 1, 100 and 1000 streams against the same emulator processes, side by side with ratios,
next to the floor for the same work (TLS record crypto from `openssl speed`, loopback round trip).
The shared runtime also runs at the --shared-sizes (5000), where the others are not run. Connect
times come with TLS session resumption (the library's default) and, from --resumption-reps extra
runs of each library row, without it.

  compare.py --build BUILD [--sizes 1,100,1000] [--shared-sizes 5000] [--seconds 20] [--reps 3]
             [--shared-reps R] [--resumption-reps 1] [--runtime-threads 0]
             [--streams-per-emulator 250] [--clients library,library-shared,python,node]
             [--json FILE] [--svg FILE]

Runs of the three clients are interleaved (library, python, node, library, ...) so that drift of
the machine spreads over all of them; every figure in the table is the median over the reps.
"""

import argparse
import json
import math
import os
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PIECE = 3200
REPLY_BYTES = 230  # a typical RESULT reply


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--sizes", default="1,100,1000")
    p.add_argument("--shared-sizes", default="5000", help="sizes for library-shared alone")
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--shared-reps", type=int, default=0, help="reps at --shared-sizes (0: --reps)")
    p.add_argument("--resumption-reps", type=int, default=1,
                   help="runs per size and library row without session resumption (0: none)")
    p.add_argument("--runtime-threads", type=int, default=0,
                   help="threads of library-shared's runtime (0: the library's default)")
    p.add_argument("--streams-per-emulator", type=int, default=250)
    p.add_argument("--clients", default="library,library-shared,python,node")
    p.add_argument("--json", default="")
    p.add_argument("--svg", default="", help="draw CPU and RSS per stream against N (gnuplot)")
    return p.parse_args()


def cpu_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return float("nan")


class Emulators:
    """K rasr-bench-emulator processes serving one set of throwaway certificates."""

    def __init__(self, build, count, env):
        self.dir = tempfile.mkdtemp(prefix="rasr-compare-")
        self.procs, self.hosts = [], []
        exe = os.path.join(build, "bench", "rasr-bench-emulator")
        for k in range(count):
            args = [exe, "--dir", self.dir] + (["--reuse-certs"] if k else [])
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    env=env, text=True)
            line = proc.stdout.readline().strip()
            if not line.startswith("ready port="):
                self.stop()
                sys.exit("compare.py: the emulator did not come up")
            self.procs.append(proc)
            self.hosts.append("wss://127.0.0.1:" + line.split("=", 1)[1])
        self.ca = os.path.join(self.dir, "ca.pem")

    def cpu(self):
        return sum(cpu_of(p.pid) for p in self.procs)

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


LIBRARY_ROWS = ("library", "library-shared")


def client_command(name, build, n, seconds, emu, extra):
    common = ["-n", str(n), "-d", str(seconds), "--service-host", ",".join(emu.hosts),
              "--ca", emu.ca]
    if name in LIBRARY_ROWS:
        return [os.path.join(build, "bench", "rasr-load"), "--label", name] + common + extra
    if name == "python":
        return ["/usr/bin/python3", os.path.join(HERE, "peers", "python", "rasr_peer.py")] + common
    if name == "node":
        return ["node", os.path.join(HERE, "peers", "node", "rasr_peer.js")] + common
    raise ValueError(name)


def available(name):
    if name == "python":
        return subprocess.run(["/usr/bin/python3", "-c", "import websockets"],
                              capture_output=True).returncode == 0
    if name == "node":
        return (shutil.which("node") is not None and
                os.path.isdir(os.path.join(HERE, "peers", "node", "node_modules", "ws")))
    return True


def run_client(name, build, n, seconds, emu, env, extra=()):
    work = tempfile.mkdtemp(prefix="rasr-compare-run-")  # run.log of the library lands here
    cpu0 = emu.cpu()
    result = None
    try:
        proc = subprocess.run(client_command(name, build, n, seconds, emu, list(extra)), cwd=work,
                              env=env,
                              capture_output=True, text=True, timeout=seconds + 240)
        for line in proc.stdout.splitlines():
            if line.startswith("{"):
                result = json.loads(line)
        if result is None:
            sys.stderr.write(proc.stdout[-2000:] + proc.stderr[-2000:])
    except subprocess.TimeoutExpired:
        sys.stderr.write("compare.py: %s at N=%d did not finish in time\n" % (name, n))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if result is None:
        # A run without a result counts as all streams failed; the others still get reported.
        nan = float("nan")
        result = {"cpu_s_per_stream_min": nan, "rss_per_stream_kb": nan, "streams_failed": n,
                  "dropped_frames": 0, "latency_ms": {"p50": nan, "p99": nan, "max": nan},
                  "connect_ms": {"p50": nan, "p99": nan}, "end_ms": {"p50": nan},
                  "resumed_handshakes": nan}
    result["emulator_cpu_s"] = emu.cpu() - cpu0
    result["client"] = name
    return result


def median(runs, *path):
    vals = []
    for r in runs:
        v = r
        for k in path:
            v = v.get(k) if isinstance(v, dict) else None
        if v is not None and not (isinstance(v, float) and math.isnan(v)):  # failed runs
            vals.append(v)
    return statistics.median(vals) if vals else float("nan")


def floor_figures(build, seconds):
    out = {}
    try:
        speed = subprocess.run(["openssl", "speed", "-evp", "aes-128-gcm", "-bytes", str(PIECE),
                                "-seconds", "2"], capture_output=True, text=True, timeout=60)
        last = [l for l in speed.stdout.splitlines() if l.lower().startswith("aes-128-gcm")][-1]
        kbps = float(last.split()[-1].rstrip("k"))  # openssl prints 1000s of bytes per second
        out["aes_gcm_bytes_per_s"] = kbps * 1000
    except (OSError, IndexError, ValueError, subprocess.TimeoutExpired):
        out["aes_gcm_bytes_per_s"] = float("nan")
    rtt = subprocess.run([os.path.join(build, "bench", "rasr-loopback-rtt")], capture_output=True,
                         text=True, timeout=120)
    for line in rtt.stdout.splitlines():
        if line.startswith("{"):
            out["loopback_rtt_us"] = json.loads(line)["rtt_us"]
    return out


def main():
    a = parse_args()
    clients = [c for c in a.clients.split(",") if c]
    # A comparison that quietly leaves out a peer reads as a win over nobody: refuse instead.
    missing = [c for c in clients if not available(c)]
    if missing:
        sys.stderr.write("compare.py: %s not installed (./dev bench compare installs the peers; "
                         "or pass --clients without them)\n" % ", ".join(missing))
        sys.exit(2)
    env = dict(os.environ)
    env["RASR_BENCH_PASSWORD"] = secrets.token_hex(16)
    plan = size_plan(a, clients)
    results, full = {}, {}  # full: the library rows' runs without session resumption
    for n, row_clients in plan:
        count = max(1, math.ceil(n / a.streams_per_emulator))
        emu = Emulators(a.build, count, env)
        reps = a.reps if n in sizes_of(a.sizes) or a.shared_reps <= 0 else a.shared_reps
        try:
            for rep in range(reps):
                for c in row_clients:
                    r = run_client(c, a.build, n, a.seconds, emu, env, flags_for(a, c))
                    results.setdefault((n, c), []).append(r)
                    report_run(n, c, "rep %d" % (rep + 1), r)
            # One connection per process has no earlier session to resume.
            for rep in range(a.resumption_reps if n > 1 else 0):
                for c in [c for c in row_clients if c in LIBRARY_ROWS]:
                    r = run_client(c, a.build, n, a.seconds, emu, env,
                                   flags_for(a, c) + ["--no-resumption"])
                    full.setdefault((n, c), []).append(r)
                    report_run(n, c, "full handshakes", r)
        finally:
            emu.stop()
    floor = floor_figures(a.build, a.seconds)
    print_table(a, plan, results, floor)
    print_connect_table(plan, results, full)
    if a.svg:
        draw_svg(a.svg, plan, clients, results)
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"args": vars(a), "floor": floor,
                       "runs": {"%d/%s" % k: v for k, v in results.items()},
                       "runs_without_resumption": {"%d/%s" % k: v for k, v in full.items()}},
                      f, indent=1)


def sizes_of(text):
    return [int(x) for x in text.split(",") if x]


def size_plan(a, clients):
    """[(N, clients at N)]: every client at --sizes, library-shared alone at --shared-sizes."""
    plan = [(n, clients) for n in sizes_of(a.sizes)]
    if "library-shared" in clients:
        plan += [(n, ["library-shared"]) for n in sizes_of(a.shared_sizes)
                 if n not in sizes_of(a.sizes)]
    return sorted(plan, key=lambda p: p[0])


def flags_for(a, client):
    return ["--runtime", str(a.runtime_threads)] if client == "library-shared" else []


def report_run(n, c, what, r):
    sys.stderr.write("  N=%-5d %-14s %s: cpu/stream-min %.4f s, rss/stream %.0f KiB, p99 %.2f ms, "
                     "connect p50 %.1f ms, failed %d, dropped %d\n"
                     % (n, c, what, r["cpu_s_per_stream_min"], r["rss_per_stream_kb"],
                        r["latency_ms"]["p99"], r["connect_ms"]["p50"], r["streams_failed"],
                        r["dropped_frames"]))


def print_connect_table(plan, results, full):
    if not full:
        return
    print()
    print("Connect time (start to open) with TLS session resumption (the default: a connection "
          "resumes the session of an earlier one to the same emulator) and with full handshakes "
          "only (`--no-resumption`)")
    print()
    print("| N | client | resumed handshakes | connect p50 / p99 ms, resumption on "
          "| connect p50 / p99 ms, full handshakes | runs without |")
    print("|---|---|---|---|---|---|")
    for n, row_clients in plan:
        for c in row_clients:
            if (n, c) not in full:
                continue
            on, off = results[(n, c)], full[(n, c)]
            print("| %d | %s | %.0f | %.1f / %.1f | %.1f / %.1f | %d |"
                  % (n, c, median(on, "resumed_handshakes"), median(on, "connect_ms", "p50"),
                     median(on, "connect_ms", "p99"), median(off, "connect_ms", "p50"),
                     median(off, "connect_ms", "p99"), len(off)))


def draw_svg(path, plan, clients, results):
    """Two panels, CPU and RSS per stream against N on log axes, one line per client, so the
    crossover shows at a glance. gnuplot reads the data inline; nothing is left behind."""
    if shutil.which("gnuplot") is None:
        sys.stderr.write("compare.py: no gnuplot (apt-get install gnuplot-nox); %s not drawn\n" % path)
        return
    script = ['set terminal svg size 960,420 dynamic font "sans,11"', 'set output "%s"' % path,
              "set multiplot layout 1,2", "set logscale x", "set xlabel \"streams (N)\"",
              "set key top right", "set grid"]
    for metric, title in (("cpu_s_per_stream_min", "CPU s per stream-minute"),
                          ("rss_per_stream_kb", "RSS KiB per stream")):
        script.append('set title "%s"' % title)
        plots = ['"-" using 1:2 with linespoints title "%s"' % c for c in clients]
        script.append("plot " + ", ".join(plots))
        for c in clients:
            for n, row_clients in plan:
                if c in row_clients:
                    script.append("%d %g" % (n, median(results[(n, c)], metric)))
            script.append("e")
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, check=True)


def floor_per_stream_min(floor):
    """CPU s of TLS record crypto per stream-minute: the audio out and about one reply back per
    piece."""
    bps = floor.get("aes_gcm_bytes_per_s", float("nan"))
    per_min = (PIECE + REPLY_BYTES) * 10 * 60
    return per_min / bps if bps == bps and bps else float("nan")


def print_table(a, plan, results, floor):
    crypto = floor_per_stream_min(floor)
    print("Side by side: %.0f s of audio per stream, real time, 100 ms pieces, interim results "
          "on; medians of %d runs (%s at --shared-sizes)" % (a.seconds, a.reps,
                                                             a.shared_reps or a.reps))
    print()
    print("| N | client | CPU s / stream-min | x crypto floor | RSS KiB / stream "
          "| p50 / p99 / max latency ms | connect p50 / p99 ms | END->END p50 ms | failed "
          "| dropped | emulator CPU s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for n, row_clients in plan:
        for c in row_clients:
            runs = results[(n, c)]
            cpu = median(runs, "cpu_s_per_stream_min")
            print("| %d | %s | %.4f | %.0f | %.0f | %.2f / %.2f / %.1f | %.1f / %.1f | %.2f | %d "
                  "| %d | %.1f |"
                  % (n, c, cpu, cpu / crypto if crypto == crypto else float("nan"),
                     median(runs, "rss_per_stream_kb"),
                     median(runs, "latency_ms", "p50"), median(runs, "latency_ms", "p99"),
                     median(runs, "latency_ms", "max"), median(runs, "connect_ms", "p50"),
                     median(runs, "connect_ms", "p99"), median(runs, "end_ms", "p50"),
                     max(r["streams_failed"] for r in runs), max(r["dropped_frames"] for r in runs),
                     median(runs, "emulator_cpu_s")))
    print_ratios(plan, results)
    print_floor(floor, crypto)


def print_ratios(plan, results):
    pairs = [(n, lib, c) for n, row_clients in plan for lib in LIBRARY_ROWS if lib in row_clients
             for c in row_clients if c not in LIBRARY_ROWS]
    if not pairs:
        return
    print()
    print("Ratios library row / peer (below 1: the library needs less)")
    print()
    print("| N | library row | peer | CPU / stream-min | RSS / stream | p99 latency | connect p50 |")
    print("|---|---|---|---|---|---|---|")
    for n, lib_name, c in pairs:
        lib, peer = results[(n, lib_name)], results[(n, c)]

        def ratio(*path):
            x, y = median(lib, *path), median(peer, *path)
            return x / y if y else float("nan")

        print("| %d | %s | %s | %.2f | %.2f | %.2f | %.2f |"
              % (n, lib_name, c, ratio("cpu_s_per_stream_min"), ratio("rss_per_stream_kb"),
                 ratio("latency_ms", "p99"), ratio("connect_ms", "p50")))


def print_floor(floor, crypto):
    bps = floor.get("aes_gcm_bytes_per_s", float("nan"))
    per_min = (PIECE + REPLY_BYTES) * 10 * 60
    rtt = floor.get("loopback_rtt_us", {})
    print()
    print("Floor on this machine:")
    print("- TLS record crypto: `openssl speed -evp aes-128-gcm` at %d-byte blocks = %.0f MB/s; "
          "one stream-minute moves about %.2f MB (%d B audio + ~%d B reply per 100 ms), i.e. "
          "%.6f CPU s per stream-minute" % (PIECE, bps / 1e6, per_min / 1e6, PIECE, REPLY_BYTES,
                                           crypto))
    if rtt:
        print("- loopback TCP round trip (rasr-loopback-rtt, 200-byte messages): p50 %.1f us, "
              "p99 %.1f us" % (rtt["p50"], rtt["p99"]))


if __name__ == "__main__":
    main()
