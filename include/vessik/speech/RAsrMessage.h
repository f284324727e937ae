#pragma once

/// @file
/// A read-only view of an event's payload.

#include <cstddef>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {

/// A read-only view of a byte payload; it owns nothing and frees nothing.
class VESSIK_SPEECH_API RAsrMessage {
  public:
    /// An empty view.
    RAsrMessage();
    ~RAsrMessage();

    /// The bytes viewed (not NUL-terminated); valid while the event that holds the view lives.
    const char* getPayload() { return mData; }
    /// The number of bytes viewed.
    size_t getLength() { return mSize; }

  private:
    RAsrMessage(const RAsrMessage&);
    RAsrMessage& operator=(const RAsrMessage&);

    char* mData;
    size_t mSize;
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
