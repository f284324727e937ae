#pragma once
// The emulator's send stamp of the reply being handled, for rasr-load's latency figure.
//
// The library's callback only sees the event text, not the reply's other members; the stamp
// ("send_mono_ns") is picked up from the reply itself through the library's stream observer,
// which reports each message on the connection's worker thread just before the transport reads
// it and calls the callback. The tap keeps it in a thread-local; the callback takes it.

#include <cstdint>

namespace rasr_bench {

// Installs the observer. Called before any stream exists.
void installStampTap();

// The stamp the tap last saw on this thread, or 0; the next call returns 0 until it sees another.
int64_t takeSendStamp();

}  // namespace rasr_bench
