/*
 * Turns a finished run into one verdict: each stream's own counters are summed into Totals,
 * figures() combines those sums with the before and after measurements, and the same Figures feed
 * both the table and the JSON line, so the two agree. The order matters: every stream has to be
 * added before figures() runs, because it sorts the collected samples and divides by the summed
 * counts. The exit code comes from the totals alone, after both outputs are printed.
 */
#include "LoadReport.h"

#include <cstdio>
#include <string>
#include <vector>

#include "CpuList.h"

namespace rasr_bench {

namespace {

// The streams' figures added up.
struct Totals {
    // In milliseconds: latency has one value per stamped result message, connect one per stream
    // that opened, endWait one per stream that did not fail and got its END reply.
    std::vector<double> latency, connect, endWait;
    // The units differ: dropped counts pieces, while outOfOrder and noFinal count streams.
    size_t ok = 0, failed = 0, framesSent = 0, dropped = 0, outOfOrder = 0, noFinal = 0;
    size_t interimOk = 0, interimBad = 0, unstamped = 0;
    int64_t bytesSent = 0, replies = 0;
    // First in stream order, which need not be the earliest failure in time.
    std::string firstProblem;
};

// The figures of the report, from the totals and the measures.
struct Figures {
    Summary latency, connect, endWait;
    double audioSeconds = 0, cpu = 0, cpuPerMin = 0, peakMb = 0, baseMb = 0, perStreamKb = 0;
    // emulatorCpu stays at -1 when unknown; the table then leaves out its row and the JSON writes
    // null.
    double emulatorCpu = -1, wall = 0, streamsDone = 0;
    int64_t resumed = 0;
    // The whole process's context switches over the run, and per message handled (pieces sent
    // plus replies received) and per stream-minute.
    int64_t voluntary = 0, involuntary = 0, messages = 0;
    double switchesPerMsg = 0, switchesPerMin = 0;
};

// A final result short of the bytes sent counts the pieces missing; the right length with the
// wrong CRC counts the stream as out of order.
void addFrames(const Run& run, const Stream& s, Totals* t) {
    // A stream lands in at most one of the three counters, and failed streams are judged here too.
    if (!s.finalSeen) {
        ++t->noFinal;
    } else if (s.finalBytes < s.sentBytes) {
        // Rounds up, so a partly missing piece counts as a whole one: with 3200-byte pieces and
        // 3300 bytes missing, (3300 + 3199) / 3200 gives 2.
        t->dropped += size_t((s.sentBytes - s.finalBytes + int64_t(run.pieceBytes) - 1) /
                             int64_t(run.pieceBytes));
    } else if (s.finalBytes != s.sentBytes || s.finalCrc != s.sentCrc) {
        // A final result that claims more bytes than were sent also ends up here.
        ++t->outOfOrder;
    }
}

void addStream(const Run& run, Stream& s, Totals* t) {
    // s.mu guards the byte counts, results and problem text shared by sender and callback;
    // addFrames reads them under this same lock and must not take it again.
    std::lock_guard<std::mutex> lock(s.mu);
    t->framesSent += s.piecesSent;
    t->replies += s.replies.load();
    t->bytesSent += s.sentBytes;
    t->interimOk += s.interimOk;
    t->interimBad += s.interimBad;
    t->unstamped += s.unstamped;
    for (float v : s.latencyMs) t->latency.push_back(v);
    // tOpenNs is 0 until the open event, so streams that never opened give no sample; one that
    // opened and failed later still does.
    if (s.tOpenNs.load() > 0) t->connect.push_back(double(s.tOpenNs.load() - s.tStartNs) / 1e6);
    if (s.failed.load()) {
        ++t->failed;
        if (t->firstProblem.empty()) t->firstProblem = s.key + ": " + s.problem;
    } else {
        ++t->ok;
        // Both times must be set, or the difference would be measured from or to zero.
        if (s.tEndRecvNs.load() > 0 && s.tEndSentNs > 0) {
            t->endWait.push_back(double(s.tEndRecvNs.load() - s.tEndSentNs) / 1e6);
        }
    }
    addFrames(run, s, t);
}

// Takes the totals as non-const because summarize sorts the sample vectors in place.
Figures figures(const Run& run, const Measures& m, Totals& t) {
    const int streams = run.opt.streams;
    Figures f;
    f.latency = summarize(t.latency);
    f.connect = summarize(t.connect);
    f.endWait = summarize(t.endWait);
    f.resumed = m.resumedHandshakes;
    // Audio per stream, from the pieces rather than the requested seconds: 600 pieces of 100 ms
    // make 60 s, and with 10 such streams streamMinutes is 10.
    f.audioSeconds = double(run.pieces) * run.opt.pieceMs / 1000.0;
    const double streamMinutes = double(streams) * f.audioSeconds / 60.0;
    // CPU time and context switches are running totals of the process, so only the difference
    // between the two readings belongs to the run.
    f.cpu = m.after.cpuSeconds - m.before.cpuSeconds;
    f.cpuPerMin = f.cpu / streamMinutes;
    f.voluntary = m.after.voluntarySwitches - m.before.voluntarySwitches;
    f.involuntary = m.after.involuntarySwitches - m.before.involuntarySwitches;
    f.messages = int64_t(t.framesSent) + t.replies;
    const double switches = double(f.voluntary + f.involuntary);
    // With nothing sent or received the ratio is reported as 0 instead of dividing by zero.
    f.switchesPerMsg = f.messages > 0 ? switches / double(f.messages) : 0;
    f.switchesPerMin = switches / streamMinutes;
    f.peakMb = double(m.after.maxRssKb) / 1024.0;
    f.baseMb = double(m.baselineRssKb) / 1024.0;
    // The peak is a high-water mark, not a difference of two peaks; subtracting the resident size
    // before the first connection leaves the growth, shared evenly over the streams.
    f.perStreamKb = double(m.after.maxRssKb - m.baselineRssKb) / double(streams);
    // Either reading may be -1 for unknown, and subtracting such a value would give a false
    // figure.
    if (m.emulatorCpuBefore >= 0 && m.emulatorCpuAfter >= 0) {
        f.emulatorCpu = m.emulatorCpuAfter - m.emulatorCpuBefore;
    }
    f.wall = double(m.clock.t1 - m.clock.t0) / 1e9;
    // Stops before the clients are closed, whereas wall includes closing them.
    f.streamsDone = double(m.clock.streamsDone - m.clock.t0) / 1e9;
    return f;
}

void printRow(const char* name, const Summary& s) {
    std::printf("  %-28s p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)\n", name, s.p50, s.p99,
                s.max, s.samples);
}

void printTable(const Run& run, size_t emulators, const Totals& t, const Figures& f) {
    const LoadOptions& o = run.opt;
    std::printf(
        "rasr-load: %s, %d streams x %.0f s of audio, %s, %s auth, %zu-byte pieces (%d ms), "
        "interim results on, %zu emulator process(es)\n",
        o.label.c_str(), o.streams, f.audioSeconds, o.fast ? "flat out" : "real time",
        o.aksk ? "AK/SK" : "token", run.pieceBytes, o.pieceMs, emulators);
    // Given hosts take precedence over a core list, since then no emulator was started here to be
    // pinned.
    const std::string emulatorCores =
        !o.hosts.empty()            ? std::string("not started here (--service-host)")
        : o.emulatorCpuList.empty() ? std::string("not pinned")
                                    : formatCpuList(o.emulatorCpuList);
    std::printf("  %-28s client %s%s, private emulators %s\n", "cores", currentCpus().c_str(),
                o.clientCpuList.empty() ? " (not pinned)" : "", emulatorCores.c_str());
    std::printf("  %-28s %zu ok, %zu failed%s%s\n", "streams", t.ok, t.failed,
                t.firstProblem.empty() ? "" : "; first: ", t.firstProblem.c_str());
    std::printf("  %-28s %.2f s total, %.4f s per stream-minute\n", "client CPU", f.cpu,
                f.cpuPerMin);
    std::printf(
        "  %-28s %lld (%lld voluntary, %lld involuntary), %.3f per message (%lld pieces sent + "
        "replies received), %.0f per stream-minute\n",
        "context switches", static_cast<long long>(f.voluntary + f.involuntary),
        static_cast<long long>(f.voluntary), static_cast<long long>(f.involuntary),
        f.switchesPerMsg, static_cast<long long>(f.messages), f.switchesPerMin);
    std::printf("  %-28s peak %.1f MiB, before streams %.1f MiB, %.1f KiB per stream\n",
                "client RSS", f.peakMb, f.baseMb, f.perStreamKb);
    // Without the tap the row says so, as an empty summary would print as 0.00 ms.
    if (o.tap) {
        printRow("latency send -> callback", f.latency);
    } else {
        std::printf("  %-28s not measured (--no-latency-tap)\n", "latency send -> callback");
    }
    printRow("connect start -> open", f.connect);
    std::printf("  %-28s %lld of the run's TLS handshakes resumed a session%s\n", "resumption",
                static_cast<long long>(f.resumed), o.resumption ? "" : " (turned off)");
    // Zero is a valid setting that still creates the shared runtime; only a negative value means
    // there is none.
    if (o.runtimeThreads >= 0) {
        std::printf("  %-28s one runtime for all streams (--runtime %d)\n", "threads",
                    o.runtimeThreads);
    }
    printRow("END -> final END reply", f.endWait);
    // MB here is 10^6 bytes, unlike the memory row's MiB. The interim figure is mismatches out of
    // those checked.
    std::printf(
        "  %-28s %zu sent (%.1f MB), %zu dropped, %zu streams out of order, %zu "
        "without final result, %zu/%zu interim results mismatched\n",
        "frames", t.framesSent, double(t.bytesSent) / 1e6, t.dropped, t.outOfOrder, t.noFinal,
        t.interimBad, t.interimBad + t.interimOk);
    if (f.emulatorCpu >= 0) {
        std::printf("  %-28s %.2f s CPU\n", "emulator (other process)", f.emulatorCpu);
    }
    std::printf("  %-28s %.1f s (streams done after %.1f s)\n", "wall", f.wall, f.streamsDone);
}

// Its keys are the peers' keys too (bench/peers): compare.py reads all three alike.
void printJson(const Run& run, size_t emulators, const Totals& t, const Figures& f) {
    const LoadOptions& o = run.opt;
    // The key set is the same for every run: a value that was not measured becomes null instead of
    // being left out, so a reader can rely on each key.
    JsonObject j;
    j.text("tool", "rasr-load").text("impl", o.label).count("n", o.streams);
    j.number("seconds", f.audioSeconds)
        .flag("fast", o.fast)
        .text("auth", o.aksk ? "aksk" : "token");
    j.count("streams_ok", int64_t(t.ok)).count("streams_failed", int64_t(t.failed));
    j.number("cpu_s", f.cpu).number("cpu_s_per_stream_min", f.cpuPerMin);
    j.count("piece_ms", o.pieceMs).count("piece_bytes", int64_t(run.pieceBytes));
    j.count("ctx_switches", f.voluntary + f.involuntary);
    j.count("ctx_switches_voluntary", f.voluntary).count("ctx_switches_involuntary", f.involuntary);
    j.count("messages", f.messages).count("replies", t.replies);
    j.number("ctx_switches_per_msg", f.switchesPerMsg);
    j.number("ctx_switches_per_stream_min", f.switchesPerMin);
    j.text("client_cpus", currentCpus());
    // Depends on the core list alone, so an unpinned run and one against given hosts both write
    // null.
    if (!o.emulatorCpuList.empty()) {
        j.text("emulator_cpus", formatCpuList(o.emulatorCpuList));
    } else {
        j.null("emulator_cpus");
    }
    // Despite the mb in the keys, these are KiB divided by 1024, the same values the table labels
    // MiB.
    j.number("peak_rss_mb", f.peakMb).number("baseline_rss_mb", f.baseMb);
    j.number("rss_per_stream_kb", f.perStreamKb);
    if (o.tap) {
        j.summary("latency_ms", f.latency);
    } else {
        j.null("latency_ms");
    }
    j.summary("connect_ms", f.connect).summary("end_ms", f.endWait);
    // A negative runtime_threads means that no shared runtime was used.
    j.count("runtime_threads", o.runtimeThreads).flag("resumption", o.resumption);
    j.count("resumed_handshakes", f.resumed);
    j.count("frames_sent", int64_t(t.framesSent)).count("bytes_sent", t.bytesSent);
    j.count("dropped_frames", int64_t(t.dropped));
    j.count("out_of_order_streams", int64_t(t.outOfOrder));
    j.count("no_final_streams", int64_t(t.noFinal));
    j.count("interim_mismatch", int64_t(t.interimBad));
    j.count("interim_results", int64_t(t.interimBad + t.interimOk));
    // Result messages without a usable send stamp; they appear only here, not in the table.
    j.count("unstamped_results", int64_t(t.unstamped));
    if (f.emulatorCpu >= 0) {
        j.number("emulator_cpu_s", f.emulatorCpu);
    } else {
        j.null("emulator_cpu_s");
    }
    j.count("emulators", int64_t(emulators)).number("wall_s", f.wall);
    std::printf("%s\n", j.str().c_str());
}

}  // namespace

int report(const Run& run, size_t emulators, const Measures& m) {
    Totals t;
    for (const auto& sp : run.streams) addStream(run, *sp, &t);
    const Figures f = figures(run, m, t);
    printTable(run, emulators, t, f);
    printJson(run, emulators, t, f);
    // Missing final results and interim mismatches are reported but do not change the exit code by
    // themselves.
    return t.failed == 0 && t.dropped == 0 && t.outOfOrder == 0 ? 0 : 3;
}

}  // namespace rasr_bench
