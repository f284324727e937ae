#include "FaultInjection.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace rasr_emulator {

namespace {

const char* const kShapes[] = {"non-json", "root-array", "numeric-error-code",
                               "segment-without-result", "unknown-resp-type"};

// ["START","T"]: the right members, but not in an object.
std::string rootArray(const std::string& traceId) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    w.String("START");
    w.String(traceId.c_str(), static_cast<rapidjson::SizeType>(traceId.size()));
    w.EndArray();
    return sb.GetString();
}

std::string badStartReply(const std::string& shape, const std::string& traceId) {
    if (shape == "non-json") return "this reply is not JSON";
    if (shape == "root-array") return rootArray(traceId);
    if (shape == "numeric-error-code") {
        return ReplyWriter("ERROR", traceId)
            .number("error_code", 401)
            .text("error_msg", "numeric error code")
            .done();
    }
    if (shape == "segment-without-result") {
        Segment empty;
        empty.isFinal = true;
        return ReplyWriter("RESULT", traceId).segment(empty, false).done();
    }
    if (shape == "unknown-resp-type") return ReplyWriter("SURPRISE", traceId).done();
    return std::string();
}

}  // namespace

bool isBadReplyShape(const std::string& shape) {
    for (const char* known : kShapes) {
        if (shape == known) return true;
    }
    return false;
}

bool faultyReply(const Faults& faults, const Reply& reply, std::string* text) {
    if (reply.answersEnd && faults.silentAfterEnd) return false;
    *text = reply.text;
    if (reply.kind == Reply::Kind::Start && isBadReplyShape(faults.badReplies)) {
        *text = badStartReply(faults.badReplies, reply.traceId);
    }
    return true;
}

}  // namespace rasr_emulator
