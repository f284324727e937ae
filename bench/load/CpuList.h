#pragma once
// Core lists ("0-4,7") for pinning rasr-load and its private emulators, so that the client's
// figures are not shared with the service's on the same cores.

#include <sched.h>

#include <string>
#include <vector>

namespace rasr_bench {

// "0-4,7" -> {0,1,2,3,4,7}, sorted, each once. False with the reason in `error` for text that is
// not such a list or names a core this process may not run on (one the machine lacks).
bool parseCpuList(const std::string& text, std::vector<int>* cpus, std::string* error);

// {0,1,2,3,4,7} -> "0-4,7".
std::string formatCpuList(const std::vector<int>& cpus);

// The cores this thread may run on, as a list ("0-14").
std::string currentCpus();

// Pins the calling thread (and so the threads and processes it starts afterwards).
bool pinCurrentThread(const std::vector<int>& cpus, std::string* error);

// Pins the calling thread to `cpus` for the object's lifetime and restores its mask after:
// children spawned meanwhile inherit the pinning, the caller keeps its own. Empty: no change.
class ScopedPinning {
  public:
    explicit ScopedPinning(const std::vector<int>& cpus);
    ~ScopedPinning();
    ScopedPinning(const ScopedPinning&) = delete;
    ScopedPinning& operator=(const ScopedPinning&) = delete;
    bool ok() const { return mOk; }
    const std::string& error() const { return mError; }

  private:
    cpu_set_t mSaved{};
    bool mRestore = false;
    bool mOk = true;
    std::string mError;
};

}  // namespace rasr_bench
