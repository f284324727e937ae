// The reply readers work for RAsrHttpClient, and their log lines say so.
#define RASR_LOG_UNIT "RAsrHttpClient"

#include "http/HttpReplies.h"

#include <algorithm>
#include <vector>

#include <rapidjson/document.h>

#include <vessik/speech/StringUtil.h>
#include <vessik/speech/utils.h>

#include "common/JsonParse.h"
#include "log/Log.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// The replacement for identity token values in the header trace.
constexpr const char* kRedacted = "<redacted>";

const char* typeName(const rapidjson::Value& value) {
    switch (value.GetType()) {
        case rapidjson::kNullType:
            return "null";
        case rapidjson::kFalseType:
        case rapidjson::kTrueType:
            return "boolean";
        case rapidjson::kObjectType:
            return "object";
        case rapidjson::kArrayType:
            return "array";
        case rapidjson::kStringType:
            return "string";
        case rapidjson::kNumberType:
            return "number";
    }
    return "unknown";
}

// The string member `name` of `object`, or a reason why there is none.
bool readString(const rapidjson::Value& object, const char* name, std::string& out,
                std::string& reason) {
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd()) {
        reason = std::string("no member \"") + name + "\"";
        return false;
    }
    if (!member->value.IsString()) {
        reason = std::string("member \"") + name + "\" is " + typeName(member->value);
        return false;
    }
    out.assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

// The sink at `sink` once `count` more bytes of `part` are counted within its bound; nullptr,
// counting nothing and recording the overrun, when they would pass it.
ReplySink* admit(void* sink, size_t count, ReplySink::Overrun part) {
    auto& s = *static_cast<ReplySink*>(sink);
    size_t& taken = part == ReplySink::Body ? s.bodyBytes : s.headerBytes;
    const size_t limit = part == ReplySink::Body ? s.bodyLimit : s.headerLimit;
    if (count > limit - std::min(taken, limit)) {
        s.overrun = part;
        return nullptr;
    }
    taken += count;
    return &s;
}

}  // namespace

size_t responseProcess(char* ptr, size_t size, size_t nmemb, void* stream) {
    const size_t count = size * nmemb;
    static_cast<std::stringstream*>(stream)->write(ptr, static_cast<std::streamsize>(count));
    return count;
}

size_t headerCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
    const size_t count = size * nmemb;
    auto& headers = *static_cast<std::map<std::string, std::string>*>(userdata);
    const std::string line(ptr, count);
    std::vector<std::string> parts;
    StringUtil::splitString(line, ':', parts);
    if (parts.size() < 2) {
        headers[line] = "ERROR header";
        RASR_DEBUG("Get no kv header {}", StringUtil::cutForMessage(line));
        return count;
    }
    const std::string key = toLowerCaseStr(parts[0]);
    const bool secret = key == "x-subject-token";
    std::string& value = headers[key];
    value = parts[1];
    RASR_DEBUG("Get debug header {} {}", StringUtil::cutForMessage(key),
               secret ? std::string(kRedacted) : StringUtil::cutForMessage(value));
    return count;
}

size_t boundedBody(char* ptr, size_t size, size_t nmemb, void* sink) {
    const size_t count = size * nmemb;
    ReplySink* s = admit(sink, count, ReplySink::Body);
    if (s == nullptr) {
        return 0;
    }
    if (s->body != nullptr) {
        return responseProcess(ptr, size, nmemb, s->body);
    }
    const size_t keep =
        std::min(count, StringUtil::kMessageValueBytes -
                            std::min(s->bodyStart.size(), StringUtil::kMessageValueBytes));
    s->bodyStart.append(ptr, keep);
    return count;
}

size_t boundedHeader(char* ptr, size_t size, size_t nmemb, void* sink) {
    ReplySink* s = admit(sink, size * nmemb, ReplySink::Headers);
    return s != nullptr ? headerCallback(ptr, size, nmemb, s->headers) : 0;
}

RecogReply parseRecogReply(long httpCode, const std::string& body, const char* resultMember) {
    RecogReply reply;
    rapidjson::Document doc;
    // Reads up to the first NUL byte, as this reader always has.
    if (!parseJsonCString(doc, body.c_str())) {
        reply.kind = RecogReply::NotJson;
        return reply;
    }
    reply.kind = RecogReply::WrongShape;
    if (!doc.IsObject()) {
        reply.reason = std::string("root is ") + typeName(doc);
        return reply;
    }
    if (httpCode == 200) {
        const auto result = doc.FindMember("result");
        if (result == doc.MemberEnd()) {
            reply.reason = "no member \"result\"";
            return reply;
        }
        if (!result->value.IsObject()) {
            reply.reason = std::string("member \"result\" is ") + typeName(result->value);
            return reply;
        }
        if (readString(result->value, resultMember, reply.text, reply.reason)) {
            reply.kind = RecogReply::Text;
        }
        return reply;
    }
    std::string code;
    std::string message;
    if (readString(doc, "error_code", code, reply.reason) &&
        readString(doc, "error_msg", message, reply.reason)) {
        reply.kind = RecogReply::Error;
        reply.text = code + " " + message;
    }
    return reply;
}

TokenReply parseTokenReply(long httpCode, const std::map<std::string, std::string>& headers) {
    TokenReply reply;
    if (httpCode >= 300) {
        reply.kind = TokenReply::HttpError;
        return reply;
    }
    const auto found = headers.find("x-subject-token");
    if (found == headers.end()) {
        reply.kind = TokenReply::NoTokenHeader;
        return reply;
    }
    reply.kind = TokenReply::Token;
    reply.token = found->second;
    return reply;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
