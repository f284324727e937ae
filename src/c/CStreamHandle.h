#pragma once

// Internal: the rasr_stream handle, shared by the translation units of the C interface that
// take one.

#include <string>

#include "c/CApiErrors.h"
#include "c/CStream.h"
#include "common/ThisProcess.h"

struct rasr_stream {
    explicit rasr_stream(const std::string& key) : impl(key) {}
    com::vessik::speech::internal::CStream impl;
    // The process that made it. A child of fork finds its locks as the parent's threads held
    // them at that moment (one caught in a write, or delivering an event): nothing of it is
    // touched there, a call on it fails and a free leaves it behind.
    const pid_t madeIn = com::vessik::speech::internal::thisProcess();
    bool inherited() const { return madeIn != com::vessik::speech::internal::thisProcess(); }
};

namespace com {
namespace vessik {
namespace speech {
namespace internal {

inline rasr_status refuseInherited(const rasr_stream* stream) {
    if (stream == nullptr || !stream->inherited()) return RASR_OK;
    return fail(RASR_ERR_STATE,
                "the stream was made by another process (fork): make a new one in this process");
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
