#pragma once
// Measurement helpers shared by the load tools: clocks, percentiles, process usage, JSON text.

#include <cstdint>
#include <string>
#include <vector>

namespace rasr_bench {

// CLOCK_MONOTONIC in nanoseconds: the clock the emulator stamps its replies with.
int64_t monoNs();

struct Summary {
    size_t samples = 0;
    double p50 = 0, p99 = 0, max = 0;  // in the unit of the input
};
// Nearest-rank percentiles; sorts `values`.
Summary summarize(std::vector<double>& values);

struct Usage {
    double cpuSeconds = 0;  // user + system, all threads
    long maxRssKb = 0;      // peak resident set since the process started
};
Usage selfUsage();
// Current resident set of this process (VmRSS), in KiB; 0 when unknown.
long currentRssKb();
// CPU seconds (user + system) used so far by another process of ours; -1 when unknown.
double processCpuSeconds(int pid);

// A number as JSON (non-finite values become null).
std::string jsonNumber(double v);
std::string jsonSummary(const Summary& s);
std::string jsonString(const std::string& s);

}  // namespace rasr_bench
