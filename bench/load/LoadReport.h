#pragma once
// rasr-load's report: one table and one JSON line on stdout.

#include <cstddef>

#include "LoadRun.h"
#include "LoadStream.h"
#include "Metrics.h"

namespace rasr_bench {

// What was measured around the run.
struct Measures {
    long baselineRssKb = 0;  // before the first connection
    Usage before, after;
    double emulatorCpuBefore = -1, emulatorCpuAfter = -1;  // -1: not known (not ours)
    RunClock clock;
    int64_t resumedHandshakes = 0;  // TLS handshakes of the run that resumed a session
};

// Prints the report of a finished run against `emulators` service processes; returns the exit
// code: 0, or 3 when a stream failed or frames were dropped or out of order.
int report(const Run& run, size_t emulators, const Measures& m);

}  // namespace rasr_bench
