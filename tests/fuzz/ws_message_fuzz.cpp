// The reading of server messages (StreamReplies): each line of the input is one message payload
// (any bytes but "\n"), read in order, the status carried from one to the next as the transport
// keeps it, so that sequences of replies drive the status as a server could.
//
// Properties: no crash, no leak, no log line; the status and every event type stay among the type
// codes; a payload that is not one JSON text gives exactly the failure event carrying the payload
// and leaves the status alone; a JSON reply gives at most one event, with code 0, and the kinds
// that always move the status (START, RESULT, END, ERROR) do; the reading is the same every time.

#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include <vessik/speech/RAsrEvent.h>

#include "FuzzSupport.h"
#include "protocol/StreamReplies.h"

namespace {

using com::vessik::speech::RAsrEvent;
using com::vessik::speech::internal::parseStreamReply;
using com::vessik::speech::internal::StreamReply;

bool isTypeCode(int v) {
    return v >= RAsrEvent::TYPE_CONNECTION_INIT && v <= RAsrEvent::TYPE_CONNECTION_CLOSE;
}

// Standard JSON, one text with nothing but white space after it. The reference is RapidJSON's
// own iterative parser, which accepts what its default one does: the corpus holds nesting that
// deep that the default parser's recursion would overflow the stack.
bool isJson(const std::string& payload) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(payload.data(), payload.size());
    return !doc.HasParseError();
}

bool sameReading(const StreamReply& a, const StreamReply& b) {
    const bool sameEvent =
        a.event.has_value() == b.event.has_value() &&
        (!a.event || (a.event->code == b.event->code && a.event->text == b.event->text &&
                      a.event->type == b.event->type));
    return a.kind == b.kind && a.status == b.status && sameEvent && a.respType == b.respType &&
           a.traceId == b.traceId && a.eventName == b.eventName;
}

void checkJsonReply(const StreamReply& reply, const std::string& payload) {
    FUZZ_CHECK(reply.kind != StreamReply::NotJson, payload);
    if (reply.event) {
        FUZZ_CHECK(reply.event->code == 0, payload);
    }
    const bool movesStatus = reply.kind == StreamReply::Start ||
                             reply.kind == StreamReply::Result || reply.kind == StreamReply::End ||
                             reply.kind == StreamReply::Error;
    if (movesStatus) {
        FUZZ_CHECK(reply.status.has_value(), payload);
    }
    if (reply.kind == StreamReply::Unknown) {
        FUZZ_CHECK(!reply.status && !reply.event, payload);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rasr_fuzz::capturedLog().messages.clear();
    const std::string input(reinterpret_cast<const char*>(data), size);

    int status = RAsrEvent::TYPE_CONNECTION_INIT;
    for (const std::string& payload : rasr_fuzz::split(input, '\n')) {
        const StreamReply reply = parseStreamReply(payload);
        const int before = status;
        status = reply.status.value_or(status);

        FUZZ_CHECK(isTypeCode(status), std::to_string(status));
        if (reply.event) {
            FUZZ_CHECK(isTypeCode(reply.event->type), std::to_string(reply.event->type));
        }
        if (!isJson(payload)) {
            FUZZ_CHECK(reply.kind == StreamReply::NotJson, payload);
            FUZZ_CHECK(reply.event.has_value(), payload);
            FUZZ_CHECK(
                reply.event->code == 1 && reply.event->type == RAsrEvent::TYPE_CONNECTION_FAIL,
                payload);
            FUZZ_CHECK(reply.event->text == payload, payload);
            FUZZ_CHECK(status == before, payload);
        } else {
            checkJsonReply(reply, payload);
        }
        FUZZ_CHECK(sameReading(reply, parseStreamReply(payload)), payload);
    }
    FUZZ_CHECK(rasr_fuzz::capturedLog().messages.empty(), rasr_fuzz::capturedLog().messages[0]);
    return 0;
}
