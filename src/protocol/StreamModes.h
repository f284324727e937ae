#pragma once

// Internal: the stream mode's last path segment of the recognition endpoint, for the client that
// composes the endpoint, the tools that show it and the emulator that routes on it.

#include <cstddef>
#include <string>

#include <vessik/speech/RAsrClient.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// The segments indexed by mode value: short (0), continue (1), sentence (2).
inline constexpr const char* kStreamSegments[] = {"short-stream", "continue-stream",
                                                  "sentence-stream"};
inline constexpr size_t kStreamModeCount = sizeof kStreamSegments / sizeof kStreamSegments[0];

/// The segment for `mode`; any value not listed is the short mode's.
inline const char* segmentOf(STREAM_MODE mode) {
    return mode < kStreamModeCount ? kStreamSegments[mode] : kStreamSegments[_SHORT];
}

/// The mode whose segment is `segment`; false when there is none.
inline bool modeOfSegment(const std::string& segment, STREAM_MODE& mode) {
    for (size_t i = 0; i < kStreamModeCount; ++i) {
        if (segment == kStreamSegments[i]) {
            mode = static_cast<STREAM_MODE>(i);
            return true;
        }
    }
    return false;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
