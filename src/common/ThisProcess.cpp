#include "common/ThisProcess.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

std::atomic<pid_t> gPid{0};

void renew() {
    gPid.store(getpid(), std::memory_order_relaxed);
}

}  // namespace

pid_t thisProcess() {
    // A fork before the first call needs no renewal: the first call in the child reads its own.
    static const bool watching = [] {
        renew();
        pthread_atfork(nullptr, nullptr, renew);
        return true;
    }();
    (void)watching;
    return gPid.load(std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
