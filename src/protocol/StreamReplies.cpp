#include "protocol/StreamReplies.h"

#include <rapidjson/document.h>

#include <vessik/speech/RAsrEvent.h>

#include "common/JsonParse.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// Replies of an unexpected shape are read, never refused: every member's type is checked before
// it is read. A document that is not an object, or has no string "resp_type", is a reply of
// unknown kind; a missing or non-string text member ("trace_id", "EVENT", "error_code",
// "error_msg", "text") reads as empty; a "segments" element that is not an object is skipped;
// "is_final" counts as true only when it is the boolean true; a segment without an object
// "result" contributes its label and an empty text.
std::string stringMember(const rapidjson::Value& obj, const char* name) {
    if (!obj.IsObject()) {
        return std::string();
    }
    const auto it = obj.FindMember(name);
    if (it == obj.MemberEnd() || !it->value.IsString()) {
        return std::string();
    }
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

std::optional<std::string> optionalString(const rapidjson::Value& obj, const char* name) {
    if (!obj.IsObject()) return std::nullopt;
    const auto it = obj.FindMember(name);
    if (it == obj.MemberEnd() || !it->value.IsString()) return std::nullopt;
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// Times are whole milliseconds; a number with a fraction or outside int64 reads as absent rather
// than as a rounded value that could misplace a segment.
std::optional<int64_t> millisMember(const rapidjson::Value& obj, const char* name) {
    const auto it = obj.FindMember(name);
    if (it == obj.MemberEnd() || !it->value.IsInt64()) return std::nullopt;
    return it->value.GetInt64();
}

ReplySegment readSegment(const rapidjson::Value& segment) {
    ReplySegment out;
    const auto isFinal = segment.FindMember("is_final");
    out.isFinal =
        isFinal != segment.MemberEnd() && isFinal->value.IsBool() && isFinal->value.GetBool();
    out.startMs = millisMember(segment, "start_time");
    out.endMs = millisMember(segment, "end_time");
    const auto result = segment.FindMember("result");
    if (result != segment.MemberEnd()) {
        out.text = stringMember(result->value, "text");
        if (result->value.IsObject()) {
            const auto score = result->value.FindMember("score");
            if (score != result->value.MemberEnd() && score->value.IsNumber()) {
                out.score = score->value.GetDouble();
            }
        }
    }
    return out;
}

std::vector<ReplySegment> readSegments(const rapidjson::Document& doc) {
    std::vector<ReplySegment> out;
    const auto segments = doc.FindMember("segments");
    if (segments == doc.MemberEnd() || !segments->value.IsArray()) {
        return out;
    }
    const rapidjson::Value& list = segments->value;
    out.reserve(list.Size());
    for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
        if (list[i].IsObject()) out.push_back(readSegment(list[i]));
    }
    return out;
}

// "INTER text" or "FINAL text" for each segment, in order, joined with nothing between them.
std::string segmentsText(const std::vector<ReplySegment>& segments) {
    std::string text;
    for (const ReplySegment& segment : segments) {
        text += segment.isFinal ? "FINAL " : "INTER ";
        text += segment.text;
    }
    return text;
}

// The status an EVENT reply leaves: the recognition is over after too much audio or the end of
// the voice, failed after too much silence; other names change nothing.
std::optional<int> statusAfterEvent(const std::string& name) {
    if (name == "EXCEEDED_AUDIO" || name == "VOICE_END") return RAsrEvent::TYPE_SENTENCEEND;
    if (name == "EXCEEDED_SILENCE") return RAsrEvent::TYPE_CONNECTION_FAIL;
    return std::nullopt;
}

// A result text is delivered only when there is one.
std::optional<ReplyEvent> resultEvent(std::string text) {
    if (text.empty()) return std::nullopt;
    return ReplyEvent{0, std::move(text), RAsrEvent::TYPE_SENTENCESTART};
}

}  // namespace

StreamReply parseStreamReply(const std::string& payload) {
    StreamReply reply;
    rapidjson::Document doc;
    if (!parseJson(doc, payload)) {
        reply.kind = StreamReply::NotJson;
        reply.event = ReplyEvent{1, payload, RAsrEvent::TYPE_CONNECTION_FAIL};
        return reply;
    }
    reply.respType = stringMember(doc, "resp_type");
    reply.traceId = stringMember(doc, "trace_id");
    const std::string& kind = reply.respType;
    if (kind == "START") {
        reply.kind = StreamReply::Start;
        reply.status = RAsrEvent::TYPE_SENTENCESTART;
        reply.event = ReplyEvent{0, "session started", RAsrEvent::TYPE_SENTENCESTART};
    } else if (kind == "EVENT") {
        reply.kind = StreamReply::Event;
        reply.eventName = stringMember(doc, "EVENT");
        reply.status = statusAfterEvent(reply.eventName);
    } else if (kind == "RESULT") {
        reply.kind = StreamReply::Result;
        reply.status = RAsrEvent::TYPE_SENTENCESTART;
        reply.segments = readSegments(doc);
        reply.event = resultEvent(segmentsText(reply.segments));
    } else if (kind == "END") {
        reply.kind = StreamReply::End;
        reply.status = RAsrEvent::TYPE_SENTENCEEND;
        reply.event = ReplyEvent{0, "session end", RAsrEvent::TYPE_SENTENCEEND};
    } else if (kind == "ERROR") {
        reply.kind = StreamReply::Error;
        reply.status = RAsrEvent::TYPE_CONNECTION_FAIL;
        reply.errorCode = optionalString(doc, "error_code");
        reply.errorMessage = optionalString(doc, "error_msg");
        reply.event = resultEvent("ERROR " + reply.errorCode.value_or("") + " " +
                                  reply.errorMessage.value_or(""));
    } else {
        reply.kind = StreamReply::Unknown;
    }
    return reply;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
