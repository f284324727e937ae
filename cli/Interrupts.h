#pragma once

// Ctrl-C (SIGINT) for rasr stream: counted, not acted on, so that each phase of a run decides
// what it means there.

#include <signal.h>

namespace rasr_cli {

/// True once Ctrl-C came while an InterruptGuard is in place.
bool interrupted();
/// How many times Ctrl-C came while the InterruptGuard is in place.
int interruptCount();

/// Counts Ctrl-C for its lifetime, from zero. The second puts the default action back, so that a
/// third ends the process even if the second's cancel should hang; no SA_RESTART, so a blocking
/// read of standard input returns.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

  private:
    struct sigaction mOld {};
};

/// Holds SIGINT back on this thread during a library call. The threads the library starts in it
/// (a connection's worker) inherit the mask, so Ctrl-C always lands on this thread, where it also
/// interrupts a blocking read of standard input; one that comes during the call is taken when it
/// returns.
class InterruptsHeld {
  public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

  private:
    sigset_t mOld;
};

}  // namespace rasr_cli
