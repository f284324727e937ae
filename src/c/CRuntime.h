#pragma once

// Internal: what stands behind a rasr_runtime handle. The streams that use it take their own
// reference, so the handle may go first.

#include <memory>

#include <vessik/speech/RAsrRuntime.h>
#include <vessik/speech/speech_c.h>

struct rasr_runtime {
    explicit rasr_runtime(unsigned threads)
        : runtime(std::make_shared<com::vessik::speech::RAsrRuntime>(threads)) {}
    std::shared_ptr<com::vessik::speech::RAsrRuntime> runtime;
};
