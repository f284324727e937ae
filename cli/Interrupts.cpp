#include "Interrupts.h"

#include <pthread.h>

#include <atomic>

namespace rasr_cli {

namespace {

// The handler only counts (a handler cannot notify a condition variable; the waits of a run look
// at the count every 50 ms).
std::atomic<int> gInterrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free count");

extern "C" void onInterrupt(int) {
    if (gInterrupts.fetch_add(1) + 1 >= 2) {
        // signal() is async-signal-safe; the guard's destructor puts the old action back anyway.
        ::signal(SIGINT, SIG_DFL);
    }
}

}  // namespace

bool interrupted() {
    return gInterrupts.load() > 0;
}

int interruptCount() {
    return gInterrupts.load();
}

InterruptGuard::InterruptGuard() {
    gInterrupts = 0;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, &mOld);
}

InterruptGuard::~InterruptGuard() {
    ::sigaction(SIGINT, &mOld, nullptr);
}

InterruptsHeld::InterruptsHeld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, &mOld);
}

InterruptsHeld::~InterruptsHeld() {
    ::pthread_sigmask(SIG_SETMASK, &mOld, nullptr);
}

}  // namespace rasr_cli
