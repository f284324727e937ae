#pragma once
// This process's open descriptors and threads, from /proc, for tests that check that nothing is
// left behind.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

#include <thread>

namespace rasr_test {

inline int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// Open descriptors of this process (the one that lists the directory included).
inline int fdCount() {
    return countEntries("/proc/self/fd");
}

inline int threadCount() {
    return countEntries("/proc/self/task");
}

// Threads of this process now, after one thread was started and joined, so that helper threads
// that appear with the first thread (a sanitizer's, for one) are already counted.
inline int baselineThreadCount() {
    std::thread([] {}).join();
    return threadCount();
}

// This process's resident memory in bytes, from /proc/self/statm; 0 when unreadable.
inline long long residentBytes() {
    long long pages = 0;
    long long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace rasr_test
