#include "CEvent.h"

#include <vessik/speech/speech_c.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

std::unique_ptr<rasr_event> toCEvent(RAsrEvent* event) {
    std::unique_ptr<RAsrEvent> owned(event);
    auto c = std::make_unique<rasr_event>();
    c->type = owned->getType();
    c->code = owned->getCode();
    c->message = owned->getMessage();
    c->reading = readEvent(c->code, c->message, c->type);
    return c;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com

namespace {

const char* sized(const std::string& text, size_t* length) {
    if (length != nullptr) *length = text.size();
    return text.c_str();
}

const std::string kNone;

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

const char* rasr_event_segment_text(const rasr_event* event, size_t index, size_t* length) {
    if (event == nullptr || index >= event->reading.segments.size()) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    return sized(event->reading.segments[index].text, length);
}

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

void rasr_event_free(rasr_event* event) {
    delete event;
}
}
