#!/usr/bin/python3
"""./dev bench compare: the library (rasr-load, a worker thread per connection), the library with
every stream on one shared runtime (library-shared) and each peer (Python websockets, Node.js ws)
at N = 1, 100 and 1000 streams against the same emulator processes, side by side with ratios,
next to the floor for the same work (TLS record crypto from `openssl speed`, loopback round trip).
The shared runtime also runs at the --shared-sizes (5000), where the others are not run. Connect
times come with TLS session resumption (the library's default) and, from --resumption-reps extra
runs of each library row, without it. Pieces are --piece-ms long (100); at the
--small-pieces-sizes (1000) library-shared and the peers run once more with --small-pieces-ms
pieces (20, what an RTP gateway forwards): five times the messages for the same audio.

  compare.py --build BUILD [--sizes 1,100,1000] [--shared-sizes 5000] [--seconds 20] [--reps 3]
             [--shared-reps R] [--resumption-reps 1] [--runtime-threads 0]
             [--piece-ms 100] [--small-pieces-sizes 1000] [--small-pieces-ms 20]
             [--messages-per-emulator 2500] [--streams-per-emulator S]
             [--client-cpus LIST] [--emulator-cpus LIST]
             [--clients library,library-shared,python,node] [--json FILE] [--svg FILE]

The emulators run on cores of their own (--emulator-cpus, default all but the first third) and
each client under test on the others (--client-cpus, default the first third, at least 2), so
that neither's figures hold the other's work; how many emulators follows the message rate
(N x pieces per second / --messages-per-emulator).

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
BYTES_PER_MS = 32  # 16 kHz 16-bit mono: 3200 bytes per 100 ms piece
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
    p.add_argument("--piece-ms", type=int, default=100, help="audio per piece, 10..1000")
    p.add_argument("--small-pieces-sizes", default="1000",
                   help="sizes for the extra rows at --small-pieces-ms (empty: none)")
    p.add_argument("--small-pieces-ms", type=int, default=20)
    p.add_argument("--messages-per-emulator", type=float, default=2500,
                   help="audio messages per second one emulator process is given")
    p.add_argument("--streams-per-emulator", type=int, default=0,
                   help="also at most this many streams per emulator (0: no such bound)")
    p.add_argument("--client-cpus", default=None, help="cores of the client under test (0-4)")
    p.add_argument("--emulator-cpus", default=None, help="cores of the emulators (5-14)")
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

    def __init__(self, build, count, env, cpus):
        self.dir = tempfile.mkdtemp(prefix="rasr-compare-")
        self.procs, self.hosts = [], []
        exe = os.path.join(build, "bench", "rasr-bench-emulator")
        for k in range(count):
            args = [exe, "--dir", self.dir] + (["--reuse-certs"] if k else [])
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    env=env, text=True, preexec_fn=pinner(cpus))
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


def client_command(name, build, n, seconds, piece_ms, emu, extra):
    common = ["-n", str(n), "-d", str(seconds), "--piece-ms", str(piece_ms),
              "--service-host", ",".join(emu.hosts), "--ca", emu.ca]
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


def run_client(name, a, n, piece_ms, emu, env, extra=()):
    work = tempfile.mkdtemp(prefix="rasr-compare-run-")  # run.log of the library lands here
    cpu0 = emu.cpu()
    result = None
    command = client_command(name, a.build, n, a.seconds, piece_ms, emu, list(extra))
    try:
        proc = subprocess.run(command, cwd=work, env=env, preexec_fn=pinner(a.cpus[0]),
                              capture_output=True, text=True, timeout=a.seconds + 240)
        for line in proc.stdout.splitlines():
            if line.startswith("{"):
                result = json.loads(line)
        if result is None:
            sys.stderr.write(proc.stdout[-2000:] + proc.stderr[-2000:])
    except subprocess.TimeoutExpired:
        sys.stderr.write("compare.py: %s at N=%d, %d ms pieces did not finish in time\n"
                         % (name, n, piece_ms))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if result is None:
        # A run without a result counts as all streams failed; the others still get reported.
        nan = float("nan")
        result = {"cpu_s_per_stream_min": nan, "rss_per_stream_kb": nan, "streams_failed": n,
                  "dropped_frames": 0, "latency_ms": {"p50": nan, "p99": nan, "max": nan},
                  "connect_ms": {"p50": nan, "p99": nan}, "end_ms": {"p50": nan},
                  "resumed_handshakes": nan, "ctx_switches_per_msg": nan,
                  "ctx_switches_per_stream_min": nan}
    result["emulator_cpu_s"] = emu.cpu() - cpu0
    result["emulators"] = len(emu.procs)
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


def floor_figures(build, piece_sizes):
    """TLS record crypto at each piece size of the plan, and the loopback round trip."""
    out = {"aes_gcm_bytes_per_s_at": {}}
    for size in piece_sizes:
        try:
            speed = subprocess.run(["openssl", "speed", "-evp", "aes-128-gcm", "-bytes", str(size),
                                    "-seconds", "2"], capture_output=True, text=True, timeout=60)
            last = [l for l in speed.stdout.splitlines()
                    if l.lower().startswith("aes-128-gcm")][-1]
            kbps = float(last.split()[-1].rstrip("k"))  # openssl prints 1000s of bytes per second
            out["aes_gcm_bytes_per_s_at"][str(size)] = kbps * 1000
        except (OSError, IndexError, ValueError, subprocess.TimeoutExpired):
            out["aes_gcm_bytes_per_s_at"][str(size)] = float("nan")
    rtt = subprocess.run([os.path.join(build, "bench", "rasr-loopback-rtt")], capture_output=True,
                         text=True, timeout=120)
    for line in rtt.stdout.splitlines():
        if line.startswith("{"):
            out["loopback_rtt_us"] = json.loads(line)["rtt_us"]
    return out


def parse_cpu_list(text, flag, allowed):
    """"0-4,7" -> [0, 1, 2, 3, 4, 7]; exits with one line for anything else or a core this
    machine lacks (or this process may not use)."""
    cpus = set()
    try:
        for part in text.split(","):
            first, _, last = part.partition("-")
            lo, hi = int(first), int(last or first)
            if lo < 0 or hi < lo or hi > 4095:
                raise ValueError(part)
            cpus.update(range(lo, hi + 1))
    except ValueError:
        sys.exit("compare.py: %s '%s' is not a core list such as 0-4,7" % (flag, text))
    missing = sorted(cpus - set(allowed))
    if missing:
        sys.exit("compare.py: %s %s names core %d, which this machine lacks (cores here: %s)"
                 % (flag, text, missing[0], format_cpu_list(allowed)))
    return sorted(cpus)


def format_cpu_list(cpus):
    out, cpus = [], sorted(cpus)
    i = 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        out.append(str(cpus[i]) if i == j else "%d-%d" % (cpus[i], cpus[j]))
        i = j + 1
    return ",".join(out)


def choose_cpus(a):
    """(client cores, emulator cores). By default the client gets the first third of the cores
    (at least 2) and the emulators the rest; a list given for one side leaves the rest to the
    other. Both empty: nothing is pinned (a machine of two cores)."""
    allowed = sorted(os.sched_getaffinity(0))
    client = emus = None
    if a.client_cpus is not None:
        client = parse_cpu_list(a.client_cpus, "--client-cpus", allowed)
    if a.emulator_cpus is not None:
        emus = parse_cpu_list(a.emulator_cpus, "--emulator-cpus", allowed)
    if client is None and emus is None:
        client = allowed[:max(2, len(allowed) // 3)]
        emus = allowed[len(client):]
        if not emus:
            return [], []
    elif client is None:
        client = [c for c in allowed if c not in emus]
    elif emus is None:
        emus = [c for c in allowed if c not in client]
    shared = sorted(set(client) & set(emus))
    if shared:
        sys.exit("compare.py: --client-cpus %s and --emulator-cpus %s share core %d"
                 % (format_cpu_list(client), format_cpu_list(emus), shared[0]))
    if not client or not emus:
        sys.exit("compare.py: no cores left for the %s" % ("client" if not client else "emulators"))
    return client, emus


def pinner(cpus):
    """preexec_fn that pins the child to `cpus` (None when nothing is pinned)."""
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def emulator_count(a, n, piece_ms):
    """From the message rate: an emulator process has one network thread for its first 250
    connections, at about 150 us of CPU per audio message."""
    count = math.ceil(n * 1000.0 / piece_ms / a.messages_per_emulator)
    if a.streams_per_emulator > 0:
        count = max(count, math.ceil(n / a.streams_per_emulator))
    return max(1, count)


def check_args(a):
    for flag, v in (("--piece-ms", a.piece_ms), ("--small-pieces-ms", a.small_pieces_ms)):
        if not 10 <= v <= 1000:
            sys.exit("compare.py: %s %d is outside 10..1000" % (flag, v))
    if not a.messages_per_emulator > 0:
        sys.exit("compare.py: --messages-per-emulator must be above 0")


def main():
    a = parse_args()
    check_args(a)
    a.build = os.path.abspath(a.build)  # the clients run in scratch directories
    clients = [c for c in a.clients.split(",") if c]
    # A comparison that quietly leaves out a peer reads as a win over nobody: refuse instead.
    missing = [c for c in clients if not available(c)]
    if missing:
        sys.stderr.write("compare.py: %s not installed (./dev bench compare installs the peers; "
                         "or pass --clients without them)\n" % ", ".join(missing))
        sys.exit(2)
    a.cpus = choose_cpus(a)
    env = dict(os.environ)
    env["RASR_BENCH_PASSWORD"] = secrets.token_hex(16)
    plan = size_plan(a, clients)
    results, full = {}, {}  # full: the library rows' runs without session resumption
    for n, piece_ms, row_clients, reps in plan:
        emu = Emulators(a.build, emulator_count(a, n, piece_ms), env, a.cpus[1])
        try:
            run_group(a, n, piece_ms, row_clients, reps, emu, env, results, full)
        finally:
            emu.stop()
    floor = floor_figures(a.build, sorted({p * BYTES_PER_MS for _, p, _, _ in plan}))
    print_table(a, plan, results, floor)
    print_connect_table(plan, results, full)
    if a.svg:
        draw_svg(a.svg, [g for g in plan if g[1] == a.piece_ms], clients, results)
    if a.json:
        write_json(a, floor, results, full)


def run_group(a, n, piece_ms, row_clients, reps, emu, env, results, full):
    """The reps of every client of one row group against one set of emulators, interleaved."""
    for rep in range(reps):
        for c in row_clients:
            r = run_client(c, a, n, piece_ms, emu, env, flags_for(a, c))
            results.setdefault((n, piece_ms, c), []).append(r)
            report_run(n, piece_ms, c, "rep %d" % (rep + 1), r)
    # One connection per process has no earlier session to resume.
    if piece_ms != a.piece_ms or n <= 1:
        return
    for rep in range(a.resumption_reps):
        for c in [c for c in row_clients if c in LIBRARY_ROWS]:
            r = run_client(c, a, n, piece_ms, emu, env, flags_for(a, c) + ["--no-resumption"])
            full.setdefault((n, piece_ms, c), []).append(r)
            report_run(n, piece_ms, c, "full handshakes", r)


def run_key(a, key):
    """"1000/library" for the run's own piece length, "1000/20ms/library" for the others."""
    n, piece_ms, c = key
    return "%d/%s" % (n, c) if piece_ms == a.piece_ms else "%d/%dms/%s" % (n, piece_ms, c)


def write_json(a, floor, results, full):
    args = {k: v for k, v in vars(a).items() if k != "cpus"}
    cpus = {"client": format_cpu_list(a.cpus[0]) or None,
            "emulators": format_cpu_list(a.cpus[1]) or None}
    with open(a.json, "w") as f:
        json.dump({"args": args, "cpus": cpus, "floor": floor,
                   "runs": {run_key(a, k): v for k, v in results.items()},
                   "runs_without_resumption": {run_key(a, k): v for k, v in full.items()}},
                  f, indent=1)


def sizes_of(text):
    return [int(x) for x in text.split(",") if x]


SMALL_PIECE_CLIENTS = ("library-shared", "python", "node")


def size_plan(a, clients):
    """[(N, piece ms, clients, reps)]: every client at --sizes, library-shared alone at
    --shared-sizes, library-shared and the peers at --small-pieces-sizes with small pieces."""
    shared_reps = a.shared_reps if a.shared_reps > 0 else a.reps
    plan = [(n, a.piece_ms, clients, a.reps) for n in sizes_of(a.sizes)]
    if "library-shared" in clients:
        plan += [(n, a.piece_ms, ["library-shared"], shared_reps) for n in sizes_of(a.shared_sizes)
                 if n not in sizes_of(a.sizes)]
    small = [c for c in clients if c in SMALL_PIECE_CLIENTS]
    if small and a.small_pieces_ms != a.piece_ms:
        plan += [(n, a.small_pieces_ms, small, a.reps) for n in sizes_of(a.small_pieces_sizes)]
    return sorted(plan, key=lambda p: (p[0], -p[1]))


def flags_for(a, client):
    return ["--runtime", str(a.runtime_threads)] if client == "library-shared" else []


def report_run(n, piece_ms, c, what, r):
    sys.stderr.write("  N=%-5d %4d ms %-14s %s: cpu/stream-min %.4f s, ctx sw/msg %.3f, "
                     "rss/stream %.0f KiB, p99 %.2f ms, connect p50 %.1f ms, failed %d, "
                     "dropped %d\n"
                     % (n, piece_ms, c, what, r["cpu_s_per_stream_min"],
                        r.get("ctx_switches_per_msg", float("nan")), r["rss_per_stream_kb"],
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
    for n, piece_ms, row_clients, _ in plan:
        for c in row_clients:
            key = (n, piece_ms, c)
            if key not in full:
                continue
            on, off = results[key], full[key]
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
            for n, piece_ms, row_clients, _ in plan:
                if c in row_clients:
                    script.append("%d %g" % (n, median(results[(n, piece_ms, c)], metric)))
            script.append("e")
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, check=True)


def stream_min_bytes(piece_ms):
    """Bytes of one stream-minute: the audio out and about one reply back per piece."""
    return (piece_ms * BYTES_PER_MS + REPLY_BYTES) * 60000 / piece_ms


def floor_per_stream_min(floor, piece_ms):
    """CPU s of TLS record crypto per stream-minute at `piece_ms` pieces."""
    bps = floor["aes_gcm_bytes_per_s_at"].get(str(piece_ms * BYTES_PER_MS), float("nan"))
    return stream_min_bytes(piece_ms) / bps if bps == bps and bps else float("nan")


def describe_cpus(a):
    client, emus = a.cpus
    if not client:
        return "Cores: nothing pinned (too few cores to give the emulators their own)."
    return ("Cores: each client under test pinned to %s, the emulator processes to %s "
            "(sched_setaffinity; %d cores here)." % (format_cpu_list(client), format_cpu_list(emus),
                                                    len(os.sched_getaffinity(0))))


def print_table(a, plan, results, floor):
    small = sorted({n for n, p, _, _ in plan if p != a.piece_ms})
    print("Side by side: %.0f s of audio per stream, real time, %d ms pieces%s, interim results "
          "on; medians of %d runs (%s at --shared-sizes)"
          % (a.seconds, a.piece_ms,
             " (and %d ms pieces at N = %s)" % (a.small_pieces_ms, ", ".join(map(str, small)))
             if small else "", a.reps, a.shared_reps or a.reps))
    print()
    print(describe_cpus(a) + " Emulator processes per row: N x pieces per second / %g, "
          "rounded up." % a.messages_per_emulator)
    print()
    print("| N | piece ms | client | CPU s / stream-min | ctx sw / msg | ctx sw / stream-min "
          "| x crypto floor | RSS KiB / stream | p50 / p99 / max latency ms | connect p50 / p99 ms "
          "| END->END p50 ms | failed | dropped | emulators | emulator CPU s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for n, piece_ms, row_clients, _ in plan:
        crypto = floor_per_stream_min(floor, piece_ms)
        for c in row_clients:
            runs = results[(n, piece_ms, c)]
            cpu = median(runs, "cpu_s_per_stream_min")
            print("| %d | %d | %s | %.4f | %.2f | %.0f | %.0f | %.0f | %.2f / %.2f / %.1f "
                  "| %.1f / %.1f | %.2f | %d | %d | %d | %.1f |"
                  % (n, piece_ms, c, cpu, median(runs, "ctx_switches_per_msg"),
                     median(runs, "ctx_switches_per_stream_min"),
                     cpu / crypto if crypto == crypto else float("nan"),
                     median(runs, "rss_per_stream_kb"),
                     median(runs, "latency_ms", "p50"), median(runs, "latency_ms", "p99"),
                     median(runs, "latency_ms", "max"), median(runs, "connect_ms", "p50"),
                     median(runs, "connect_ms", "p99"), median(runs, "end_ms", "p50"),
                     max(r["streams_failed"] for r in runs), max(r["dropped_frames"] for r in runs),
                     runs[0]["emulators"], median(runs, "emulator_cpu_s")))
    print_ratios(plan, results)
    print_floor(floor, sorted({p for _, p, _, _ in plan}, reverse=True))


def print_ratios(plan, results):
    pairs = [(n, p, lib, c) for n, p, row_clients, _ in plan for lib in LIBRARY_ROWS
             if lib in row_clients for c in row_clients if c not in LIBRARY_ROWS]
    if not pairs:
        return
    print()
    print("Ratios library row / peer (below 1: the library needs less)")
    print()
    print("| N | piece ms | library row | peer | CPU / stream-min | ctx sw / msg | RSS / stream "
          "| p99 latency | connect p50 |")
    print("|---|---|---|---|---|---|---|---|---|")
    for n, piece_ms, lib_name, c in pairs:
        lib, peer = results[(n, piece_ms, lib_name)], results[(n, piece_ms, c)]

        def ratio(*path):
            x, y = median(lib, *path), median(peer, *path)
            return x / y if y else float("nan")

        print("| %d | %d | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f |"
              % (n, piece_ms, lib_name, c, ratio("cpu_s_per_stream_min"),
                 ratio("ctx_switches_per_msg"), ratio("rss_per_stream_kb"),
                 ratio("latency_ms", "p99"), ratio("connect_ms", "p50")))


def print_floor(floor, piece_lengths):
    rtt = floor.get("loopback_rtt_us", {})
    print()
    print("Floor on this machine:")
    for piece_ms in piece_lengths:
        size = piece_ms * BYTES_PER_MS
        bps = floor["aes_gcm_bytes_per_s_at"].get(str(size), float("nan"))
        print("- TLS record crypto at %d ms pieces: `openssl speed -evp aes-128-gcm` at %d-byte "
              "blocks = %.0f MB/s; one stream-minute moves about %.2f MB (%d B audio + ~%d B "
              "reply per %d ms), i.e. %.6f CPU s per stream-minute"
              % (piece_ms, size, bps / 1e6, stream_min_bytes(piece_ms) / 1e6, size, REPLY_BYTES,
                 piece_ms, floor_per_stream_min(floor, piece_ms)))
    if rtt:
        print("- loopback TCP round trip (rasr-loopback-rtt, 200-byte messages): p50 %.1f us, "
              "p99 %.1f us" % (rtt["p50"], rtt["p99"]))


if __name__ == "__main__":
    main()
