// Its lines carry the unit the transport's lines have always carried.
#define RASR_LOG_UNIT "WebSocketClient"
#include "transport/Outbox.h"

#include <utility>

#include "log/Log.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

bool Outbox::push(WebSocketClient::message_ptr msg) {
    std::lock_guard<std::mutex> lock(mMutex);
    mWaiting.push_back(std::move(msg));
    if (mDrainAsked) return false;
    mDrainAsked = true;
    return true;
}

int64_t Outbox::drainInto(const Connection& con, const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDraining.swap(mWaiting);
        mDrainAsked = false;
    }
    int64_t bytes = 0;
    size_t refused = 0;
    websocketpp::lib::error_code why;
    for (WebSocketClient::message_ptr& msg : mDraining) {
        bytes += static_cast<int64_t>(msg->get_payload().size());
        // websocketpp gathers everything queued into the one write under way, or the next.
        const websocketpp::lib::error_code ec = con->send(msg);
        if (ec && refused++ == 0) why = ec;
    }
    mDraining.clear();
    // A connection that is no longer open refuses the whole batch, which may be hundreds of
    // pieces: one line for it.
    if (refused == 1) {
        RASR_ERROR("WebSocketClient {} could not send a message {}", key, why.message());
    } else if (refused > 1) {
        RASR_ERROR("WebSocketClient {} could not send {} messages {}", key, refused, why.message());
    }
    return bytes;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
