#include <vessik/speech/RAsrEvent.h>

namespace com {
namespace vessik {
namespace speech {

const int32_t RAsrEvent::TYPE_CONNECTION_INIT = -1;
const int32_t RAsrEvent::TYPE_CONNECTION_PRECONNECT = 0;
const int32_t RAsrEvent::TYPE_CONNECTION_OPEN = 1;
const int32_t RAsrEvent::TYPE_SENTENCESTART = 2;
const int32_t RAsrEvent::TYPE_SENTENCEEND = 3;
const int32_t RAsrEvent::TYPE_CONNECTION_FAIL = 4;
const int32_t RAsrEvent::TYPE_CONNECTION_CLOSE = 5;

RAsrEvent::RAsrEvent(int code, const std::string& msg, int type)
    : mCode(code), mMsg(msg), mType(type) {}

RAsrEvent::~RAsrEvent() = default;

}  // namespace speech
}  // namespace vessik
}  // namespace com
