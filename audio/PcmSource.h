#pragma once

// Where AudioInput's PCM comes from: a decoded file or a capture device, already in the service's
// format (16-bit little-endian mono at the rate asked for).

#include <cstddef>
#include <cstdint>
#include <string>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class PcmSource {
  public:
    virtual ~PcmSource() = default;

    /// Appends up to `maxBytes` (even) of PCM to `out`, at least one sample unless it returns
    /// false: at the end, after a signal with nothing read, or on a failure (then error() says
    /// which).
    virtual bool pull(std::string& out, size_t maxBytes) = 0;

    const std::string& error() const { return mError; }
    virtual uint64_t overruns() const { return 0; }

  protected:
    std::string mError;
};

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
