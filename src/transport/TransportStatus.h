#pragma once

#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/WebSocketClient.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

// The status the client acts on: a recognition the service failed leaves a connection that no
// longer counts, whatever status a later reply gave it (a RESULT after an ERROR).
inline int actionableStatus(WebSocketClient* client) {
    if (!client) return RAsrEvent::TYPE_CONNECTION_INIT;
    return client->recognition_failed() ? RAsrEvent::TYPE_CONNECTION_FAIL : client->get_status();
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
