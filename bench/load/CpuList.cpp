#include "CpuList.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rasr_bench {

namespace {

bool allowedCpus(cpu_set_t* set) {
    CPU_ZERO(set);
    return sched_getaffinity(0, sizeof *set, set) == 0;
}

// One decimal number of at most four digits at text[*at], advancing past it; -1 if none.
int readNumber(const std::string& text, size_t* at) {
    int v = 0;
    size_t digits = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && digits < 5) {
        v = v * 10 + (text[*at] - '0');
        ++*at;
        ++digits;
    }
    return digits == 0 || digits > 4 ? -1 : v;
}

// "A" or "A-B" at text[*at] into `cpus`; false if malformed.
bool readRange(const std::string& text, size_t* at, std::vector<int>* cpus) {
    const int first = readNumber(text, at);
    int last = first;
    if (*at < text.size() && text[*at] == '-') {
        ++*at;
        last = readNumber(text, at);
    }
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (int c = first; c <= last; ++c) cpus->push_back(c);
    return true;
}

}  // namespace

bool parseCpuList(const std::string& text, std::vector<int>* cpus, std::string* error) {
    cpus->clear();
    for (size_t at = 0; at < text.size();) {
        if (!readRange(text, &at, cpus) || (at < text.size() && text[at++] != ',')) {
            *error = "'" + text + "' is not a core list such as 0-4,7";
            return false;
        }
    }
    if (cpus->empty()) {
        *error = "an empty core list";
        return false;
    }
    std::sort(cpus->begin(), cpus->end());
    cpus->erase(std::unique(cpus->begin(), cpus->end()), cpus->end());
    cpu_set_t allowed;
    if (!allowedCpus(&allowed)) {
        *error = std::string("sched_getaffinity: ") + std::strerror(errno);
        return false;
    }
    for (int c : *cpus) {
        if (!CPU_ISSET(c, &allowed)) {
            *error = "core " + std::to_string(c) + " of '" + text + "' is not one of this " +
                     "machine's cores available here (" + currentCpus() + ")";
            return false;
        }
    }
    return true;
}

std::string formatCpuList(const std::vector<int>& cpus) {
    std::string out;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(cpus[i]);
        if (j > i) out += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return out;
}

std::string currentCpus() {
    cpu_set_t set;
    if (!allowedCpus(&set)) return "?";
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    return formatCpuList(cpus);
}

bool pinCurrentThread(const std::vector<int>& cpus, std::string* error) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        *error = "cannot pin to cores " + formatCpuList(cpus) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

ScopedPinning::ScopedPinning(const std::vector<int>& cpus) {
    if (cpus.empty()) return;
    mRestore = allowedCpus(&mSaved);
    mOk = mRestore && pinCurrentThread(cpus, &mError);
}

ScopedPinning::~ScopedPinning() {
    if (mRestore) sched_setaffinity(0, sizeof mSaved, &mSaved);
}

}  // namespace rasr_bench
