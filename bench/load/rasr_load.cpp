// rasr-load: N concurrent RAsrClient streams from this process against one emulator in another
// process. Each stream sends a WAV file in 100 ms pieces (--piece-ms), in real time (or flat out
// with --fast), for D seconds of audio with interim results on, then END, and waits for the final
// END reply.
//
// Reported: client CPU seconds per stream-minute (getrusage, whole process), peak RSS and RSS per
// stream, context switches per message, the latency from the emulator sending a RESULT (its
// CLOCK_MONOTONIC stamp "send_mono_ns") to the callback receiving it, start -> open, END -> final
// END reply, and frames that were dropped or arrived out of order (the probe engine's CRC over the
// bytes it received, checked against the bytes handed to writeAudio). One table and one JSON line
// on stdout.
//
// The parts: LoadOptions (the command line), PrivateEmulators (the service when none is named),
// LoadRun (the streams' threads) with LoadStream (each stream's accounting) and StampTap (the
// latency stamp), LoadReport (the output). This file prepares the run and measures around it.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <vessik/speech/RAsrHttpClient.h>

#include "CpuList.h"
#include "LoadOptions.h"
#include "LoadReport.h"
#include "LoadRun.h"
#include "LoadStream.h"
#include "Metrics.h"
#include "PrivateEmulators.h"
#include "StampTap.h"
#include "Wav.h"
#include "transport/TlsPeer.h"

using namespace rasr_bench;

namespace {

// Each stream holds a socket, and without a runtime its own event loop's descriptors too.
void raiseFileLimit(int streams, bool sharedRuntime) {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    const rlim_t need = rlim_t(streams) * (sharedRuntime ? 2 : 6) + 64;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
        // Only a privileged process may raise the hard limit; otherwise the warning below.
        struct rlimit more = {need, need};
        if (setrlimit(RLIMIT_NOFILE, &more) == 0) lim = more;
    }
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
        std::fprintf(stderr, "rasr-load: warning: %llu file descriptors allowed, %llu wanted\n",
                     static_cast<unsigned long long>(lim.rlim_cur),
                     static_cast<unsigned long long>(need));
    }
}

// D seconds of the WAV, looped, in pieces of --piece-ms (32 bytes per ms of 16 kHz 16-bit mono:
// 3200 at 100 ms, 640 at 20 ms).
bool prepareAudio(Run& run) {
    const LoadOptions& o = run.opt;
    rasr_cli::AudioSource wav;
    std::string error;
    if (!wav.open(o.wav, 16000, error)) {
        std::fprintf(stderr, "rasr-load: %s\n", error.c_str());
        return false;
    }
    if (wav.info().sampleRate != 16000) {
        std::fprintf(stderr, "rasr-load: %s is not 16 kHz mono 16-bit PCM\n", o.wav.c_str());
        return false;
    }
    bool over = false;
    const std::string pcm = wav.readAll(SIZE_MAX, over);
    if (pcm.empty()) {
        std::fprintf(stderr, "rasr-load: %s holds no samples\n", o.wav.c_str());
        return false;
    }
    run.pieceBytes = size_t(o.pieceMs) * 32;
    run.pieces = size_t(o.seconds * 1000 / o.pieceMs + 0.5);
    if (run.pieces == 0) run.pieces = 1;
    run.audio.resize(run.pieces * run.pieceBytes);
    for (size_t i = 0; i < run.audio.size(); ++i) run.audio[i] = pcm[i % pcm.size()];
    return true;
}

// One token per host from its identity endpoint, or the single empty one of AK/SK. 0, or the
// exit code.
int fetchTokens(const LoadOptions& o, const char* password, Service* service) {
    if (o.aksk) {
        service->tokens.push_back("");
        return 0;
    }
    if (!password) {
        std::fprintf(stderr, "rasr-load: RASR_BENCH_PASSWORD is not set\n");
        return 2;
    }
    com::vessik::speech::RAsrHttpClient http;
    http.setCaFile(o.ca);
    for (const std::string& host : service->hosts) {
        const std::string https = "https://" + host.substr(host.find("//") + 2);
        service->tokens.push_back(
            http.getUserToken(https + "/v3/auth/tokens", o.user, password, o.domain, o.project));
        if (service->tokens.back().empty()) {
            std::fprintf(stderr, "rasr-load: no token from %s (see run.log)\n", https.c_str());
            return 1;
        }
    }
    return 0;
}

Measures measure(Run& run, const Service& service, const PrivateEmulators& emulators) {
    Measures m;
    m.baselineRssKb = currentRssKb();
    m.before = selfUsage();
    m.emulatorCpuBefore = emulators.cpuSeconds();
    const int64_t resumed = com::vessik::speech::internal::tlsResumedHandshakes();
    m.clock = runStreams(run, service);
    m.resumedHandshakes = com::vessik::speech::internal::tlsResumedHandshakes() - resumed;
    m.after = selfUsage();
    m.emulatorCpuAfter = emulators.cpuSeconds();
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    LoadOptions& o = run.opt;
    if (!parseOptions(argc, argv, &o)) {
        printUsage();
        return 2;
    }
    std::string error;
    // Pinned before any other thread exists: every later one inherits the client's cores.
    if (!checkOptions(&o, &error) ||
        (!o.clientCpuList.empty() && !pinCurrentThread(o.clientCpuList, &error))) {
        std::fprintf(stderr, "rasr-load: %s\n", error.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    raiseFileLimit(o.streams, o.runtimeThreads >= 0);
    if (!prepareAudio(run)) return 1;

    // The service: private emulator processes unless one was named.
    PrivateEmulators emulators;
    Service service;
    service.hosts = o.hosts;
    if (service.hosts.empty()) {
        if (!emulators.start(o, &service.hosts)) return 1;
        o.ca = emulators.caFile();
    }
    const char* password = std::getenv("RASR_BENCH_PASSWORD");
    const char* sk = std::getenv("RASR_BENCH_SK");
    service.sk = sk ? sk : "";
    if (o.aksk && service.sk.empty()) {
        std::fprintf(stderr, "rasr-load: --aksk needs RASR_BENCH_SK\n");
        return 2;
    }

    com::vessik::speech::internal::setSessionResumption(o.resumption);
    // The tap is in place before any stream exists.
    if (o.tap) installStampTap();
    if (const int rc = fetchTokens(o, password, &service)) return rc;

    addStreams(run);
    const Measures m = measure(run, service, emulators);
    return report(run, service.hosts.size(), m);
}
