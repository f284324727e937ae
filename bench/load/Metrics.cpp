/*
 * Supplies the numbers behind the report and the writer that prints them. Process figures come
 * from getrusage and from text under /proc, and are running totals or momentary values, so a
 * caller reads them before and after a run and subtracts. JsonObject streams members straight into
 * its buffer: the constructor opens the object, each call appends, and str() closes it.
 */
#include "Metrics.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace rasr_bench {

int64_t monoNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

Summary summarize(std::vector<double>& values) {
    Summary s;
    s.samples = values.size();
    // No values leave all figures at 0, with samples 0 to tell that apart from real zeros.
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    // For 10 values p50 takes rank ceil(5) = 5, index 4, and p99 rank ceil(9.9) = 10, the largest.
    // Below 100 values p99 always equals max.
    auto rank = [&](double q) {
        size_t r = static_cast<size_t>(std::ceil(q * double(values.size())));
        if (r == 0) r = 1;
        return values[std::min(r, values.size()) - 1];
    };
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    s.max = values.back();
    return s;
}

Usage selfUsage() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    Usage u;
    u.cpuSeconds = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6 +
                   double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
    // Linux gives this in KiB; it never falls, so it cannot show memory being released.
    u.maxRssKb = ru.ru_maxrss;
    u.voluntarySwitches = ru.ru_nvcsw;
    u.involuntarySwitches = ru.ru_nivcsw;
    return u;
}

long currentRssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            // Skips the six-character label; extraction then passes over the padding and stops
            // before the unit.
            std::istringstream fields(line.substr(6));
            long kb = 0;
            fields >> kb;
            return kb;
        }
    }
    return 0;
}

double processCpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces; the fields follow the last ')'.
    const size_t close = text.rfind(')');
    // A process that is gone leaves the text empty, which ends here as unknown.
    if (close == std::string::npos) return -1;
    // Skips the parenthesis and the space after it, so the first field read is the state.
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    // Fields after the name start at field 3 (state); utime is 14, stime 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    const double ticks = double(sysconf(_SC_CLK_TCK));
    // The fields count clock ticks: at 100 per second, 250 user and 50 system ticks make 3 s.
    return ticks > 0 ? (utime + stime) / ticks : -1;
}

JsonObject::JsonObject() : mWriter(mBuffer) {
    mWriter.StartObject();
}

JsonObject& JsonObject::text(const char* key, const std::string& value) {
    mWriter.Key(key);
    mWriter.String(value.data(), rapidjson::SizeType(value.size()));
    return *this;
}

JsonObject& JsonObject::count(const char* key, int64_t value) {
    mWriter.Key(key);
    mWriter.Int64(value);
    return *this;
}

JsonObject& JsonObject::number(const char* key, double value) {
    mWriter.Key(key);
    writeNumber(value);
    return *this;
}

JsonObject& JsonObject::flag(const char* key, bool value) {
    mWriter.Key(key);
    mWriter.Bool(value);
    return *this;
}

JsonObject& JsonObject::null(const char* key) {
    mWriter.Key(key);
    mWriter.Null();
    return *this;
}

JsonObject& JsonObject::summary(const char* key, const Summary& s) {
    mWriter.Key(key);
    mWriter.StartObject();
    // These go through the same writer, so they land inside the nested object until EndObject.
    number("p50", s.p50);
    number("p99", s.p99);
    number("max", s.max);
    count("samples", int64_t(s.samples));
    mWriter.EndObject();
    return *this;
}

// Call it once, as it ends the object each time.
std::string JsonObject::str() {
    mWriter.EndObject();
    return std::string(mBuffer.GetString(), mBuffer.GetSize());
}

void JsonObject::writeNumber(double value) {
    // RawValue copies text unchecked, and "nan" or "inf" would make the line invalid JSON.
    if (!std::isfinite(value)) {
        mWriter.Null();
        return;
    }
    char buf[64];
    // For example, 1234567 becomes 1.23457e+06, which is still a valid JSON number.
    const int n = std::snprintf(buf, sizeof buf, "%.6g", value);
    mWriter.RawValue(buf, size_t(n), rapidjson::kNumberType);
}

}  // namespace rasr_bench
