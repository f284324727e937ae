/*
 * Runs emulator processes for one load run and owns them and their temporary directory. start()
 * prepares credentials and directory, then brings the children up one after another, adding an
 * address to hosts as each reports its port. Whatever was started is stopped by the destructor,
 * also after a start() that failed halfway.
 */
#include "PrivateEmulators.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "CpuList.h"
#include "Metrics.h"
#include "common/RandomHex.h"

namespace rasr_bench {

namespace {

std::string selfDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Falls back to the working directory when the link cannot be read.
    return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace

PrivateEmulators::~PrivateEmulators() {
    // Children stop before the directory they were given is removed.
    for (auto& c : mChildren) c->stop();
    if (!mDir.empty()) {
        // With an error code, remove_all reports failure without throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(mDir, ec);
    }
}

bool PrivateEmulators::start(const LoadOptions& o, std::vector<std::string>* hosts) {
    // A value already set is kept; otherwise a random one is put in place before any child is
    // spawned.
    if (!std::getenv("RASR_BENCH_PASSWORD")) {
        setenv("RASR_BENCH_PASSWORD", com::vessik::speech::internal::randomHex(16).c_str(), 1);
    }
    if (o.aksk && !std::getenv("RASR_BENCH_SK")) {
        setenv("RASR_BENCH_SK", com::vessik::speech::internal::randomHex(24).c_str(), 1);
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/rasr-load-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("rasr-load: mkdtemp");
        return false;
    }
    mDir = tmpl;
    const std::string exe = o.emulator.empty() ? selfDir() + "/rasr-bench-emulator" : o.emulator;
    // The children inherit the spawning thread's cores; this thread gets its own back after.
    const ScopedPinning pinning(o.emulatorCpuList);
    if (!pinning.ok()) {
        std::fprintf(stderr, "rasr-load: --emulator-cpus: %s\n", pinning.error().c_str());
        return false;
    }
    for (int k = 0; k < o.emulators; ++k) {
        // Each call waits for the ready line, so the first has reported ready before another is
        // told to reuse its certificates.
        if (!startOne(o, exe, k == 0, hosts)) return false;
    }
    return true;
}

bool PrivateEmulators::startOne(const LoadOptions& o, const std::string& exe, bool first,
                                std::vector<std::string>* hosts) {
    // The first one writes the certificates; the others serve the same ones.
    std::vector<std::string> args = {exe,        "--dir",  mDir,        "--user", o.user,
                                     "--domain", o.domain, "--project", o.project};
    if (!first) args.push_back("--reuse-certs");
    if (o.aksk) {
        args.push_back("--ak");
        args.push_back(o.ak);
    }
    // Stored before spawning, so the destructor also covers a child that fails to come up.
    mChildren.push_back(std::make_unique<Child>());
    std::string line, error;
    // error may be empty when the process started but its ready line did not arrive or did not
    // match.
    if (!mChildren.back()->spawn(args, &error) || !mChildren.back()->readLine(&line, 30000) ||
        line.compare(0, 11, "ready port=") != 0) {
        std::fprintf(stderr, "rasr-load: the emulator did not come up %s\n", error.c_str());
        return false;
    }
    // "ready port=" has 11 characters, so "ready port=40123" leaves 40123.
    hosts->push_back("wss://127.0.0.1:" + line.substr(11));
    return true;
}

double PrivateEmulators::cpuSeconds() const {
    double sum = 0;
    for (const auto& c : mChildren) {
        const double v = processCpuSeconds(c->pid());
        // One unknown reading makes the whole sum unknown, as a partial sum would look like a
        // lower cost.
        if (v < 0) return -1;
        sum += v;
    }
    return mChildren.empty() ? -1 : sum;
}

}  // namespace rasr_bench
