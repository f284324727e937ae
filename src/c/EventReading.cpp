#include "EventReading.h"

#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/speech_c.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

const std::string kInter = "INTER ";
const std::string kFinal = "FINAL ";
const std::string kError = "ERROR ";

bool labelAt(const std::string& text, size_t at) {
    return text.compare(at, kInter.size(), kInter) == 0 ||
           text.compare(at, kFinal.size(), kFinal) == 0;
}

// The segments of a text that starts with a label: each label begins a segment whose text runs
// to the next label.
std::vector<EventSegment> splitSegments(const std::string& text) {
    std::vector<EventSegment> segments;
    size_t at = 0;
    while (at < text.size()) {
        EventSegment s;
        s.isFinal = text.compare(at, kFinal.size(), kFinal) == 0;
        size_t end = at + kInter.size();
        size_t next = end;
        while (next < text.size() && !labelAt(text, next)) ++next;
        s.text = text.substr(end, next - end);
        segments.push_back(std::move(s));
        at = next;
    }
    return segments;
}

EventReading failure(std::string code, std::string message) {
    EventReading r;
    r.kind = RASR_KIND_FAILURE;
    r.errorCode = std::move(code);
    r.errorMessage = std::move(message);
    return r;
}

}  // namespace

EventReading readEvent(int code, const std::string& text, int type) {
    if (type == RAsrEvent::TYPE_CONNECTION_FAIL || code != 0) return failure("", text);
    if (type != RAsrEvent::TYPE_SENTENCESTART) return EventReading();
    if (text.compare(0, kError.size(), kError) == 0) {
        const std::string rest = text.substr(kError.size());
        const size_t space = rest.find(' ');
        if (space == std::string::npos) return failure(rest, "");
        return failure(rest.substr(0, space), rest.substr(space + 1));
    }
    if (!labelAt(text, 0)) return EventReading();  // "session started"
    EventReading r;
    r.kind = RASR_KIND_RESULT;
    r.segments = splitSegments(text);
    return r;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
