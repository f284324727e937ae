#pragma once
// This process's open descriptors and threads, from /proc, for tests that check that nothing is
// left behind.

#include <dirent.h>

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

}  // namespace rasr_test
