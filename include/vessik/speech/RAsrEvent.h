#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {

/// One happening on a streaming connection, handed to the application's callback. Each event is
/// allocated for a single delivery and belongs to the application from then on: delete it when
/// done. The type codes double as a transport's connection status.
class VESSIK_SPEECH_API RAsrEvent {
  public:
    static const int32_t TYPE_CONNECTION_INIT;        ///< status only: nothing launched yet
    static const int32_t TYPE_CONNECTION_PRECONNECT;  ///< status only: handshake under way
    static const int32_t TYPE_CONNECTION_OPEN;        ///< the connection opened
    static const int32_t TYPE_SENTENCESTART;          ///< START acknowledged; results; errors
    static const int32_t TYPE_SENTENCEEND;            ///< the recognition ended
    static const int32_t TYPE_CONNECTION_FAIL;        ///< failure, or a reply that is not JSON
    static const int32_t TYPE_CONNECTION_CLOSE;       ///< the connection closed

    /// Stores a copy of `msg`.
    RAsrEvent(int code, const std::string& msg, int type);
    ~RAsrEvent();

    /// 0 for ordinary events, 1 for failure reports.
    int getCode() { return mCode; }
    /// The event's text; valid while the event lives.
    const std::string& getMessage() { return mMsg; }
    /// One of the TYPE_ codes.
    int getType() { return mType; }

  private:
    RAsrEvent(const RAsrEvent&);
    RAsrEvent& operator=(const RAsrEvent&);

    int32_t mCode;
    std::string mMsg;
    int32_t mType;
};

/// The application's callback; called with a non-null event that it then owns.
using CallBackFunction = std::function<void(RAsrEvent*)>;

}  // namespace speech
}  // namespace vessik
}  // namespace com
