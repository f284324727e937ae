#pragma once

#include <cstddef>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {

/// A read-only view of a byte payload; it owns nothing and frees nothing.
class VESSIK_SPEECH_API RAsrMessage {
  public:
    RAsrMessage();
    ~RAsrMessage();

    const char* getPayload() { return mData; }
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
