// The emulator as a process of its own for the load runs, so that the client's CPU and memory
// figures hold the client alone: probe engine, RESULT replies stamped with their send time.
//
//   rasr-bench-emulator --dir DIR [--reuse-certs] [--port P] [--user U] [--domain D]
//                       [--project P] [--ak AK] [--network-threads N]
//
// The account's password comes from RASR_BENCH_PASSWORD and the secret key for --ak from
// RASR_BENCH_SK, so that neither shows in a process listing. Writes throwaway certificates to
// DIR (DIR/ca.pem is the CA to trust; --reuse-certs serves what another instance wrote), prints
// "ready port=P" on stdout, serves until SIGTERM or SIGINT, then prints its own CPU seconds on
// stderr.

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Emulator.h"
#include "Metrics.h"

namespace {

struct Args {
    std::string dir, user = "bench", domain = "bench-domain", project = "bench", ak;
    int port = 0;
    int networkThreads = 0;
    bool reuse = false;
};

void usage() {
    std::fprintf(
        stderr,
        "usage: rasr-bench-emulator --dir DIR [--reuse-certs] [--port P] [--user U] [--domain D] "
        "[--project P] [--ak AK] [--network-threads N]\n");
}

const char* envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// False for an unknown flag, a flag without its value, or no --dir.
bool parseArgs(int argc, char** argv, Args* a) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--reuse-certs") {
            a->reuse = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (flag == "--dir") {
            a->dir = v;
        } else if (flag == "--port") {
            a->port = std::atoi(v.c_str());
        } else if (flag == "--user") {
            a->user = v;
        } else if (flag == "--domain") {
            a->domain = v;
        } else if (flag == "--project") {
            a->project = v;
        } else if (flag == "--ak") {
            a->ak = v;
        } else if (flag == "--network-threads") {
            a->networkThreads = std::atoi(v.c_str());
        } else {
            return false;
        }
    }
    return !a->dir.empty();
}

rasr_emulator::Config configFor(const Args& a) {
    rasr_emulator::Config cfg;
    cfg.port = static_cast<uint16_t>(a.port);
    cfg.certFile = a.dir + "/server.pem";
    cfg.keyFile = a.dir + "/server.key";
    cfg.engine = rasr_emulator::Engine::Probe;
    cfg.stampSendTime = true;
    cfg.networkThreads = a.networkThreads;
    cfg.accounts = {{a.user, envOr("RASR_BENCH_PASSWORD", "bench-password"), a.domain, a.project}};
    if (!a.ak.empty()) cfg.keys = {{a.ak, envOr("RASR_BENCH_SK", "bench-secret-key")}};
    return cfg;
}

// The signals are taken by sigwait; blocked before any thread starts so that every thread
// inherits the mask.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parseArgs(argc, argv, &args)) {
        usage();
        return 2;
    }

    // One descriptor per connection: a thousand streams need more than the usual soft limit.
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    const sigset_t stopSignals = blockStopSignals();

    std::string error;
    if (!args.reuse && !rasr_emulator::makeCertificates(args.dir, &error)) {
        std::fprintf(stderr, "rasr-bench-emulator: certificates: %s\n", error.c_str());
        return 1;
    }
    rasr_emulator::Emulator emu(configFor(args));
    if (!emu.start(&error)) {
        std::fprintf(stderr, "rasr-bench-emulator: %s\n", error.c_str());
        return 1;
    }
    std::printf("ready port=%u\n", unsigned(emu.port()));
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    emu.stop();

    const rasr_bench::Usage self = rasr_bench::selfUsage();
    std::fprintf(stderr, "rasr-bench-emulator: cpu_s=%.3f max_rss_kb=%ld\n", self.cpuSeconds,
                 self.maxRssKb);
    return 0;
}
