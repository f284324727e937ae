/*
 * Builds the emulator's JSON texts piece by piece with a rapidjson writer. A reply starts when
 * ReplyWriter is constructed, gains members through chained calls and ends with done(), which
 * closes the object and hands back the string. errorBody drives a writer of its own, since its
 * object carries neither resp_type nor trace_id.
 */
#include "Replies.h"

namespace rasr_emulator {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void kv(Writer& w, const char* k, const std::string& v) {
    w.Key(k);
    w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
}

}  // namespace

ReplyWriter::ReplyWriter(const char* type, const std::string& traceId) : mWriter(mBuffer) {
    mWriter.StartObject();
    kv(mWriter, "resp_type", type);
    kv(mWriter, "trace_id", traceId);
}

ReplyWriter& ReplyWriter::text(const char* key, const std::string& value) {
    kv(mWriter, key, value);
    return *this;
}

ReplyWriter& ReplyWriter::number(const char* key, int64_t value) {
    mWriter.Key(key);
    mWriter.Int64(value);
    return *this;
}

ReplyWriter& ReplyWriter::segment(const Segment& seg, bool withResult) {
    // The key and its array are written together, so a second call on one reply would repeat
    // "segments" instead of adding an element.
    mWriter.Key("segments");
    mWriter.StartArray();
    mWriter.StartObject();
    mWriter.Key("start_time");
    mWriter.Int64(seg.startMs);
    mWriter.Key("end_time");
    mWriter.Int64(seg.endMs);
    mWriter.Key("is_final");
    mWriter.Bool(seg.isFinal);
    if (withResult) {
        mWriter.Key("result");
        mWriter.StartObject();
        kv(mWriter, "text", seg.text);
        mWriter.Key("score");
        mWriter.Double(seg.score);
        mWriter.EndObject();
    }
    mWriter.EndObject();
    mWriter.EndArray();
    return *this;
}

std::string ReplyWriter::done() {
    // Closes the object the constructor opened: members must be added before this, and it may be
    // called only once.
    mWriter.EndObject();
    return mBuffer.GetString();
}

std::string startReply(const std::string& traceId) {
    return ReplyWriter("START", traceId).done();
}

std::string errorReply(const std::string& traceId, const std::string& code,
                       const std::string& message) {
    return ReplyWriter("ERROR", traceId).text("error_code", code).text("error_msg", message).done();
}

std::string endReply(const std::string& traceId, const std::string& reason) {
    return ReplyWriter("END", traceId).text("reason", reason).done();
}

std::string eventReply(const std::string& traceId, const std::string& event) {
    return ReplyWriter("EVENT", traceId).text("EVENT", event).done();
}

std::string resultReply(const std::string& traceId, const Segment& seg) {
    return ReplyWriter("RESULT", traceId).segment(seg).done();
}

std::string errorBody(const std::string& code, const std::string& message) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    kv(w, "error_code", code);
    kv(w, "error_msg", message);
    w.EndObject();
    return sb.GetString();
}

}  // namespace rasr_emulator
