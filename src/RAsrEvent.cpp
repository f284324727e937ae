/*
 * Implements a read-only event made of a code, a message and a type, plus an optional detail
 * record for replies, failures and closes. The constructor chosen decides which part of the detail
 * is filled. Each detail getter looks through mDetail and falls back to a neutral value when there
 * is none, so a caller may ask any event any question without checking its type first. The stream
 * offset is the one value set after construction, through EventStamp.
 */
#include <vessik/speech/RAsrEvent.h>

#include <utility>

#include "protocol/ReplyEvents.h"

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

// One record serves three kinds of event. A constructor fills its own group of fields and leaves
// the others at these defaults, so a close event still answers getSegments with an empty list and
// getReplyKind with None.
struct RAsrEvent::Detail {
    RAsrReplyKind kind = RAsrReplyKind::None;
    std::string traceId;
    std::vector<RAsrSegment> segments;
    std::optional<std::string> errorCode;
    std::optional<std::string> errorMessage;
    std::optional<RAsrFailure> failure;
    int closeCode = 0;
    std::string closeReason;
    bool closedByClient = false;
    std::optional<int64_t> streamOffsetMs;
};

namespace {

// What a plain event reads for every detail.
const struct {
    // Getters that return references need an object that outlives the call; a temporary made in
    // the getter would leave the caller with a dangling reference.
    std::string text;
    std::vector<RAsrSegment> segments;
    std::optional<std::string> absentText;
    std::optional<RAsrFailure> absentFailure;
} kNone{};

}  // namespace

RAsrEvent::RAsrEvent(int code, const std::string& msg, int type)
    : mCode(code), mMsg(msg), mType(type) {}

RAsrEvent::RAsrEvent(int code, const std::string& msg, int type, RAsrReplyKind kind,
                     std::string traceId, std::vector<RAsrSegment> segments,
                     std::optional<std::string> errorCode, std::optional<std::string> errorMessage)
    : mCode(code), mMsg(msg), mType(type) {
    std::unique_ptr<Detail> d(new Detail);
    d->kind = kind;
    d->traceId = std::move(traceId);
    d->segments = std::move(segments);
    d->errorCode = std::move(errorCode);
    d->errorMessage = std::move(errorMessage);
    mDetail = std::move(d);
}

// The reply kind stays None here, so getFailure is what tells this event from a plain one.
RAsrEvent::RAsrEvent(int code, const std::string& msg, int type, RAsrFailure failure)
    : mCode(code), mMsg(msg), mType(type) {
    std::unique_ptr<Detail> d(new Detail);
    d->failure = std::move(failure);
    mDetail = std::move(d);
}

RAsrEvent::RAsrEvent(int code, const std::string& msg, int type, int closeCode,
                     std::string closeReason, bool closedByClient)
    : mCode(code), mMsg(msg), mType(type) {
    std::unique_ptr<Detail> d(new Detail);
    d->closeCode = closeCode;
    d->closeReason = std::move(closeReason);
    d->closedByClient = closedByClient;
    mDetail = std::move(d);
}

RAsrEvent::~RAsrEvent() = default;

RAsrReplyKind RAsrEvent::getReplyKind() const {
    return mDetail ? mDetail->kind : RAsrReplyKind::None;
}

const std::string& RAsrEvent::getTraceId() const {
    return mDetail ? mDetail->traceId : kNone.text;
}

const std::vector<RAsrSegment>& RAsrEvent::getSegments() const {
    return mDetail ? mDetail->segments : kNone.segments;
}

const std::optional<std::string>& RAsrEvent::getErrorCode() const {
    return mDetail ? mDetail->errorCode : kNone.absentText;
}

const std::optional<std::string>& RAsrEvent::getErrorMessage() const {
    return mDetail ? mDetail->errorMessage : kNone.absentText;
}

const std::optional<RAsrFailure>& RAsrEvent::getFailure() const {
    return mDetail ? mDetail->failure : kNone.absentFailure;
}

// Zero is the answer both for an event without a detail and for a detail that holds no close, so
// zero alone does not show that a connection was closed.
int RAsrEvent::getCloseCode() const {
    return mDetail ? mDetail->closeCode : 0;
}

const std::string& RAsrEvent::getCloseReason() const {
    return mDetail ? mDetail->closeReason : kNone.text;
}

bool RAsrEvent::isClosedByClient() const {
    return mDetail && mDetail->closedByClient;
}

// Returned by value, unlike the other optionals, so the empty answer can be made on the spot and
// needs no entry in kNone.
std::optional<int64_t> RAsrEvent::getStreamOffsetMs() const {
    return mDetail ? mDetail->streamOffsetMs : std::nullopt;
}

namespace internal {

// Only reply events carry a detail, and each detail was made for its event alone.
void EventStamp::streamOffset(RAsrEvent& event, std::optional<int64_t> offsetMs) {
    // An event without a detail is left as it is, and its offset keeps reading as empty.
    if (event.mDetail) const_cast<RAsrEvent::Detail&>(*event.mDetail).streamOffsetMs = offsetMs;
}

}  // namespace internal

}  // namespace speech
}  // namespace vessik
}  // namespace com
