/*
 * Turns what the recognition library delivers into text fit to print. Event text is classified by
 * eventKind, which uses splitResultText to tell a result from anything else, and eventJson builds
 * a one-line JSON object around that kind. One-shot replies take a separate path through
 * readRecognizeReply, which gives either the transcript or a one-line reason. The functions share
 * no mutable state, so they can be called in any order.
 */
#include "Output.h"

#include <cstdio>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vessik/speech/RAsrEvent.h>

#include "common/JsonParse.h"

namespace rasr_cli {

using com::vessik::speech::RAsrEvent;

namespace {

// Null for a missing member and for a value that is no object, which FindMember must not be called
// on. The pointer leads into `v`, so the document has to outlive it.
const rapidjson::Value* member(const rapidjson::Value& v, const char* name) {
    if (!v.IsObject()) return nullptr;
    auto it = v.FindMember(name);
    return it == v.MemberEnd() ? nullptr : &it->value;
}

// An integer is taken too and becomes its decimal digits, so an error code may arrive as 7 or as
// "7".
std::string stringMember(const rapidjson::Value& v, const char* name) {
    const rapidjson::Value* m = member(v, name);
    if (!m) return "";
    if (m->IsString()) return std::string(m->GetString(), m->GetStringLength());
    if (m->IsInt64()) return std::to_string(m->GetInt64());
    return "";
}

// `text` as one JSON string, quotes included. RapidJSON writes it in ASCII, every character past
// U+007F as a \u escape, so that C1 controls and bidirectional overrides reach no terminal raw;
// the writer needs valid UTF-8 for that, hence U+FFFD for what is not. DEL is the one character
// JSON leaves bare that the terminal filter takes, and it can only stand inside the string.
std::string jsonString(const std::string& text) {
    const std::string valid = validUtf8(text);
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> writer(buf);
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
    std::string out(buf.GetString(), buf.GetSize());
    for (size_t at = out.find('\x7f'); at != std::string::npos; at = out.find('\x7f', at)) {
        // The search resumes at the same index; the escape put there holds no DEL, so the loop
        // ends.
        out.replace(at, 1, "\\u007F");
    }
    return out;
}

const std::string kInter = "INTER ";
const std::string kFinal = "FINAL ";

// npos is the largest size_t, so the smaller value is the nearer label even when one is absent:
// npos and 12 give 12, and npos comes back only when both are absent.
size_t nextLabel(const std::string& text, size_t from) {
    const size_t a = text.find(kInter, from);
    const size_t b = text.find(kFinal, from);
    return a < b ? a : b;
}

}  // namespace

std::vector<Segment> splitResultText(const std::string& text) {
    std::vector<Segment> out;
    size_t at = 0;
    if (text.compare(0, kInter.size(), kInter) != 0 &&
        text.compare(0, kFinal.size(), kFinal) != 0) {
        return out;
    }
    while (at < text.size()) {
        const bool isFinal = text.compare(at, kFinal.size(), kFinal) == 0;
        // Both labels are six characters long, so kInter's length skips either. "INTER heFINAL
        // hello" gives start 6 and next 8, hence "he", then start 14 and "hello". A label at the
        // very end gives an empty segment, as substr accepts a start equal to the size.
        const size_t start = at + kInter.size();
        const size_t next = nextLabel(text, start);
        out.push_back({isFinal, text.substr(start, next == std::string::npos ? std::string::npos
                                                                             : next - start)});
        if (next == std::string::npos) break;
        at = next;
    }
    return out;
}

std::string eventKind(int type, int code, const std::string& text) {
    if (type == RAsrEvent::TYPE_CONNECTION_OPEN) return "open";
    if (type == RAsrEvent::TYPE_CONNECTION_CLOSE) return "close";
    if (type == RAsrEvent::TYPE_SENTENCEEND) return "end";
    if (type == RAsrEvent::TYPE_CONNECTION_FAIL) {
        // One event type carries both cases; only this exact code and text pair means a failed
        // session.
        return code == 1 && text == "session fail" ? "fail" : "bad-reply";
    }
    // Three kinds share this type, so the text decides.
    if (type == RAsrEvent::TYPE_SENTENCESTART) {
        if (text == "session started") return "started";
        if (text.compare(0, 6, "ERROR ") == 0) return "error";
        if (!splitResultText(text).empty()) return "result";
    }
    return "other";
}

std::string eventJson(double seconds, int type, int code, const std::string& text) {
    return eventJson(seconds, eventKind(type, code, text), type, code, text, std::string());
}

std::string eventJson(double seconds, const std::string& kind, int type, int code,
                      const std::string& text, const std::string& reason) {
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", seconds);
    return std::string("{\"time\": ") + time + ", \"event\": " + jsonString(kind) +
           ", \"type\": " + std::to_string(type) + ", \"code\": " + std::to_string(code) +
           ", \"text\": " + jsonString(text) +
           (reason.empty() ? std::string() : ", \"reason\": " + jsonString(reason)) + "}";
}

RecognizeReply readRecognizeReply(long status, const std::string& body) {
    RecognizeReply reply;
    rapidjson::Document doc;
    // Parsed before the status is looked at, because a refusal may explain itself in JSON as well.
    const bool json = com::vessik::speech::internal::parseJson(doc, body);
    if (status != 200) {
        std::string detail;
        if (json) {
            detail = stringMember(doc, "error_code");
            const std::string msg = stringMember(doc, "error_msg");
            // Code 7 with message "busy" gives "7 busy"; either one alone gets no stray space.
            if (!msg.empty()) detail += (detail.empty() ? "" : " ") + msg;
        }
        reply.error = "the service refused the request: HTTP " + std::to_string(status) +
                      (detail.empty() ? "" : " " + shortened(printable(detail), 200));
        return reply;
    }
    const rapidjson::Value* result = json ? member(doc, "result") : nullptr;
    const rapidjson::Value* said = result ? member(*result, "text") : nullptr;
    // "data" is the fallback when "text" is missing or is not a string.
    if (!said || !said->IsString()) said = result ? member(*result, "data") : nullptr;
    if (!said || !said->IsString()) {
        reply.error = "the service's reply holds no result text: " + shortened(printable(body));
        return reply;
    }
    // An empty transcript is still a success.
    reply.ok = true;
    reply.text = printable(std::string(said->GetString(), said->GetStringLength()));
    return reply;
}

}  // namespace rasr_cli
