#pragma once
// The emulator's send stamp of the reply being handled, for rasr-load's latency figure.
//
// The library's callback only sees the event text, not the reply's other members; the stamp
// ("send_mono_ns") is picked up from the library's own "get message" log line, which the
// transport writes on the same worker thread just before it parses the reply and calls the
// callback. A second log sink keeps it in a thread-local; the callback takes it.

#include <cstdint>

namespace rasr_bench {

// Adds the sink to the library's logger. Called before any other thread logs.
void installStampTap();

// The stamp the tap last saw on this thread, or 0; the next call returns 0 until it sees another.
int64_t takeSendStamp();

}  // namespace rasr_bench
