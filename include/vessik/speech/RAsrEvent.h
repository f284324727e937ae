#pragma once

/// @file
/// What a stream reports to its callback: connection events, results and failures.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vessik/speech/Export.h>
#include <vessik/speech/RAsrFailure.h>

namespace com {
namespace vessik {
namespace speech {

namespace internal {
struct EventStamp;
}  // namespace internal

/// What kind of server reply an event was made from; None for the events of the connection itself
/// (open, fail, close).
enum class RAsrReplyKind {
    None,
    Start,    ///< "START": the recognition opened
    Result,   ///< "RESULT": see getSegments
    End,      ///< "END": the recognition ended
    Error,    ///< "ERROR": see getErrorCode and getErrorMessage
    NotJson,  ///< a reply that is not JSON (the event's text is the reply itself)
};

/// One element of a result: a stretch of recognised speech, final or interim. Members the reply
/// did not carry (or carried in another JSON type) are absent.
struct RAsrSegment {
    /// True for a final result; false for an interim one, which a later result replaces.
    bool isFinal = false;
    /// The recognised text.
    std::string text;
    ///@{
    /// Start and end of the stretch, in ms from the recognition's start.
    std::optional<int64_t> startMs;  ///< from the recognition's start
    std::optional<int64_t> endMs;
    ///@}
    /// The service's confidence in the text.
    std::optional<double> score;
};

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
    /// An event made from a server reply, with what the reply carried.
    RAsrEvent(int code, const std::string& msg, int type, RAsrReplyKind kind, std::string traceId,
              std::vector<RAsrSegment> segments, std::optional<std::string> errorCode,
              std::optional<std::string> errorMessage);
    /// A fail event with the reason the connection could not be made.
    RAsrEvent(int code, const std::string& msg, int type, RAsrFailure failure);
    /// A close event with the close code and reason of the connection's closing handshake, and
    /// whether this side began it.
    RAsrEvent(int code, const std::string& msg, int type, int closeCode, std::string closeReason,
              bool closedByClient);
    ~RAsrEvent();

    /// 0 for ordinary events, 1 for failure reports.
    int getCode() { return mCode; }
    /// The event's text; valid while the event lives.
    const std::string& getMessage() { return mMsg; }
    /// One of the TYPE_ codes.
    int getType() { return mType; }

    // What the reply or the failure carried, read-only. Like the rest of the event it belongs to
    // the application, which deletes the event: references stay valid until then. An event that
    // did not carry a member reads it as empty or absent.

    /// The kind of server reply the event was made from; None for open, fail and close.
    RAsrReplyKind getReplyKind() const;
    /// True for an event made from an ERROR reply; its text then is "ERROR code message".
    bool isError() const { return getReplyKind() == RAsrReplyKind::Error; }
    /// The reply's "trace_id"; empty when it had none.
    const std::string& getTraceId() const;
    /// Result: its segments in order.
    const std::vector<RAsrSegment>& getSegments() const;
    ///@{
    /// Error: the service's "error_code" and "error_msg".
    const std::optional<std::string>& getErrorCode() const;
    const std::optional<std::string>& getErrorMessage() const;
    ///@}
    /// Fail event: why the connection could not be made; absent for every other event (and for
    /// a fail event made from a reply that is not JSON).
    const std::optional<RAsrFailure>& getFailure() const;
    ///@{
    /// Close event: the WebSocket close code and reason the service's close frame carried (1000
    /// for a normal end; 1006 and "" when the connection broke off without a close frame); 0 and
    /// "" for every other event, and for a close the library made while no connection was open.
    int getCloseCode() const;
    const std::string& getCloseReason() const;
    ///@}
    /// Close event: true when the client began the close (close or cancel); false when the
    /// service closed the connection or it broke off, and for every other event.
    bool isClosedByClient() const;
    /// Reply events of a recognition (START, RESULT, END, ERROR): where that recognition began
    /// on the stream's own clock, in milliseconds since the first byte the application wrote to
    /// the client, counted across rebuilds, replays and new recognitions. A segment's time on
    /// that clock is this plus its startMs or endMs; the segment's own times start again with
    /// every recognition. With continuity it is where the policy sent the recognition's first
    /// byte from; without, the audio written before its START (pieces dropped while the
    /// connection was down then shift it). Absent for every other event, and when the
    /// recognition's times cannot be mapped onto the stream (continuity let audio go within it).
    std::optional<int64_t> getStreamOffsetMs() const;

  private:
    friend struct internal::EventStamp;
    RAsrEvent(const RAsrEvent&);
    RAsrEvent& operator=(const RAsrEvent&);

    int32_t mCode;
    std::string mMsg;
    int32_t mType;
    // What a reply or a failure carried; null for the plain events (src/RAsrEvent.cpp).
    struct Detail;
    std::unique_ptr<const Detail> mDetail;
};

/// The application's callback; called with a non-null event that it then owns.
using CallBackFunction = std::function<void(RAsrEvent*)>;

}  // namespace speech
}  // namespace vessik
}  // namespace com
