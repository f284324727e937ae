#pragma once
// Measurement helpers shared by the load tools: clocks, percentiles, process usage, JSON text.

#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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
    // Context switches of all threads so far: waits (voluntary) and preemptions (involuntary).
    long voluntarySwitches = 0, involuntarySwitches = 0;
};
Usage selfUsage();
// Current resident set of this process (VmRSS), in KiB; 0 when unknown.
long currentRssKb();
// CPU seconds (user + system) used so far by another process of ours; -1 when unknown.
double processCpuSeconds(int pid);

// One JSON object, members in the order they are added, written by RapidJSON. Numbers of
// measurement keep six significant digits ("%.6g"); non-finite ones become null.
class JsonObject {
  public:
    JsonObject();
    JsonObject& text(const char* key, const std::string& value);
    JsonObject& count(const char* key, int64_t value);
    JsonObject& number(const char* key, double value);
    JsonObject& flag(const char* key, bool value);
    JsonObject& null(const char* key);
    // {"p50":..,"p99":..,"max":..,"samples":N}
    JsonObject& summary(const char* key, const Summary& s);
    // Closes the object; nothing may be added after.
    std::string str();

  private:
    void writeNumber(double value);

    rapidjson::StringBuffer mBuffer;
    rapidjson::Writer<rapidjson::StringBuffer> mWriter;
};

}  // namespace rasr_bench
