// The emulator as a process of its own for the load runs, so that the client's CPU and memory
// figures hold the client alone: probe engine, RESULT replies stamped with their send time.
//
//   rasr-bench-emulator --dir DIR [--reuse-certs] [--port P] [--user U] [--domain D]
//                       [--project P] [--ak AK]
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

namespace {

void usage() {
    std::fprintf(
        stderr,
        "usage: rasr-bench-emulator --dir DIR [--reuse-certs] [--port P] [--user U] [--domain D] "
        "[--project P] [--ak AK]\n");
}

const char* envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir, user = "bench", domain = "bench-domain", project = "bench", ak;
    int port = 0;
    bool reuse = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--dir") {
            dir = value();
        } else if (a == "--port") {
            port = std::atoi(value().c_str());
        } else if (a == "--user") {
            user = value();
        } else if (a == "--domain") {
            domain = value();
        } else if (a == "--project") {
            project = value();
        } else if (a == "--reuse-certs") {
            reuse = true;
        } else if (a == "--ak") {
            ak = value();
        } else {
            usage();
            return 2;
        }
    }
    if (dir.empty()) {
        usage();
        return 2;
    }

    // One descriptor per connection: a thousand streams need more than the usual soft limit.
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    // The signals are taken by sigwait below; blocked before any thread starts so that every
    // thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string error;
    if (!reuse && !rasr_emulator::makeCertificates(dir, &error)) {
        std::fprintf(stderr, "rasr-bench-emulator: certificates: %s\n", error.c_str());
        return 1;
    }
    rasr_emulator::Config cfg;
    cfg.port = static_cast<uint16_t>(port);
    cfg.certFile = dir + "/server.pem";
    cfg.keyFile = dir + "/server.key";
    cfg.engine = rasr_emulator::Engine::Probe;
    cfg.stampSendTime = true;
    cfg.accounts = {{user, envOr("RASR_BENCH_PASSWORD", "bench-password"), domain, project}};
    if (!ak.empty()) cfg.keys = {{ak, envOr("RASR_BENCH_SK", "bench-secret-key")}};
    rasr_emulator::Emulator emu(cfg);
    if (!emu.start(&error)) {
        std::fprintf(stderr, "rasr-bench-emulator: %s\n", error.c_str());
        return 1;
    }
    std::printf("ready port=%u\n", unsigned(emu.port()));
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    emu.stop();

    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::fprintf(stderr, "rasr-bench-emulator: cpu_s=%.3f max_rss_kb=%ld\n",
                 double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6 +
                     double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6,
                 ru.ru_maxrss);
    return 0;
}
