/*
 * Converts a delivered RAsrEvent into a rasr_event once, then answers the C getters from that
 * stored copy. The getters accept a null event and answer with a neutral value instead of failing.
 * Text they return from an event points into its own strings, so it is valid only until
 * rasr_event_free.
 */
#include "c/CEvent.h"

#include <optional>

#include <vessik/speech/speech_c.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

std::unique_ptr<rasr_event> toCEvent(RAsrEvent* event) {
    // Ownership is taken before anything that can throw, so the event is freed even when an
    // allocation below fails.
    std::unique_ptr<RAsrEvent> owned(event);
    auto c = std::make_unique<rasr_event>();
    c->type = owned->getType();
    c->code = owned->getCode();
    c->message = owned->getMessage();
    // The reading has to be made now, because owned deletes the event on return.
    c->reading = readEvent(*owned);
    return c;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com

namespace {

// The result points into text, so text must outlive the call; passing a temporary would leave the
// caller a dangling pointer. The length lets a caller handle text that contains a zero byte.
const char* sized(const std::string& text, size_t* length) {
    if (length != nullptr) *length = text.size();
    return text.c_str();
}

// It lives as long as the process because getters hand out its c_str(). Being a const std::string,
// like the members read through a const event, it also keeps their conditional expressions from
// creating a temporary copy.
const std::string kNone;

using com::vessik::speech::internal::EventSegment;

// The optional member `member` of segment `index`; absent out of range.
template <typename T>
std::optional<T> segmentAt(const rasr_event* event, size_t index,
                           std::optional<T> EventSegment::*member) {
    // The index is unsigned, so a negative number passed from C turns into a huge one and is
    // caught here too. With two segments, index 2 is already out of range.
    if (event == nullptr || index >= event->reading.segments.size()) return std::nullopt;
    return event->reading.segments[index].*member;
}

// The return value tells an absent figure from a zero one: a stored 0 gives 1 with *out set to 0,
// while an absent value gives 0 and leaves *out alone. A null out merely asks whether the figure
// is there.
template <typename T, typename Out>
int present(const std::optional<T>& value, Out* out) {
    if (!value) return 0;
    if (out != nullptr) *out = static_cast<Out>(*value);
    return 1;
}

}  // namespace

extern "C" {

int rasr_event_type(const rasr_event* event) {
    return event != nullptr ? event->type : 0;
}

int rasr_event_code(const rasr_event* event) {
    return event != nullptr ? event->code : 0;
}

const char* rasr_event_message(const rasr_event* event, size_t* length) {
    return sized(event != nullptr ? event->message : kNone, length);
}

int rasr_event_kind(const rasr_event* event) {
    return event != nullptr ? event->reading.kind : RASR_KIND_STATUS;
}

size_t rasr_event_segment_count(const rasr_event* event) {
    return event != nullptr ? event->reading.segments.size() : 0;
}

// A missing segment gives a null pointer, whereas an existing segment without text gives a valid
// pointer and length 0.
const char* rasr_event_segment_text(const rasr_event* event, size_t index, size_t* length) {
    if (event == nullptr || index >= event->reading.segments.size()) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    return sized(event->reading.segments[index].text, length);
}

// 0 covers both a segment that is not final and an index that does not exist;
// rasr_event_segment_count tells them apart.
int rasr_event_segment_is_final(const rasr_event* event, size_t index) {
    if (event == nullptr || index >= event->reading.segments.size()) return 0;
    return event->reading.segments[index].isFinal ? 1 : 0;
}

const char* rasr_event_error_code(const rasr_event* event) {
    return (event != nullptr ? event->reading.errorCode : kNone).c_str();
}

const char* rasr_event_error_message(const rasr_event* event) {
    return (event != nullptr ? event->reading.errorMessage : kNone).c_str();
}

const char* rasr_event_trace_id(const rasr_event* event) {
    return (event != nullptr ? event->reading.traceId : kNone).c_str();
}

int rasr_event_segment_start_ms(const rasr_event* event, size_t index, long long* out) {
    return present(segmentAt(event, index, &EventSegment::startMs), out);
}

int rasr_event_segment_end_ms(const rasr_event* event, size_t index, long long* out) {
    return present(segmentAt(event, index, &EventSegment::endMs), out);
}

int rasr_event_segment_score(const rasr_event* event, size_t index, double* out) {
    return present(segmentAt(event, index, &EventSegment::score), out);
}

int rasr_event_stream_offset_ms(const rasr_event* event, long long* out) {
    return event != nullptr ? present(event->reading.streamOffsetMs, out) : 0;
}

int rasr_event_failure_kind(const rasr_event* event) {
    return event != nullptr ? event->reading.failureKind : RASR_FAILURE_NONE;
}

long rasr_event_failure_http_status(const rasr_event* event) {
    return event != nullptr ? event->reading.failureHttpStatus : 0;
}

const char* rasr_event_failure_service_code(const rasr_event* event) {
    return (event != nullptr ? event->reading.failureServiceCode : kNone).c_str();
}

const char* rasr_event_failure_text(const rasr_event* event) {
    return (event != nullptr ? event->reading.failureText : kNone).c_str();
}

int rasr_event_close_code(const rasr_event* event) {
    return event != nullptr ? event->reading.closeCode : 0;
}

const char* rasr_event_close_reason(const rasr_event* event) {
    return (event != nullptr ? event->reading.closeReason : kNone).c_str();
}

int rasr_event_closed_by_client(const rasr_event* event) {
    // The && binds tighter than the conditional, so a null event short-circuits to 0 before
    // reading is touched.
    return event != nullptr && event->reading.closedByClient ? 1 : 0;
}

void rasr_event_free(rasr_event* event) {
    // Matches the make_unique in toCEvent, so the event must have been released from its
    // unique_ptr first. Deleting null does nothing.
    delete event;
}
}
