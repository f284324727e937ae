#include <vessik/speech/RAsrMessage.h>

namespace com {
namespace vessik {
namespace speech {

RAsrMessage::RAsrMessage() : mData(nullptr), mSize(0) {}

RAsrMessage::~RAsrMessage() {}

}  // namespace speech
}  // namespace vessik
}  // namespace com
