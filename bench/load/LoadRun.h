#pragma once
// rasr-load's run: every stream connected over the ramp, its pieces paced, END sent, the final
// replies awaited, and every stream closed.

#include <cstdint>
#include <string>
#include <vector>

#include "LoadStream.h"

namespace rasr_bench {

// Where the streams connect and how they sign in: stream I uses hosts[I % hosts] and
// tokens[I % tokens] (one token per host, or a single empty one with AK/SK).
struct Service {
    std::vector<std::string> hosts;
    std::vector<std::string> tokens;
    std::string sk;
};

// CLOCK_MONOTONIC at the start, once every stream ended or failed, and after the last close.
struct RunClock {
    int64_t t0 = 0, streamsDone = 0, t1 = 0;
};

// t0 is taken first, t1 last: what the caller measures around this call is the run.
RunClock runStreams(Run& run, const Service& service);

}  // namespace rasr_bench
