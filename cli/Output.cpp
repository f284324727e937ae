#include "Output.h"

#include <cstdio>

#include <rapidjson/document.h>

#include <vessik/speech/RAsrEvent.h>

#include "JsonParse.h"

namespace rasr_cli {

using com::vessik::speech::RAsrEvent;

namespace {

// The code point of the UTF-8 sequence at text[at], its length in `len`; -1 (len 1) for a byte
// that does not start a valid shortest-form sequence (overlong forms and surrogates included:
// a terminal may decode them regardless).
long decodeUtf8(const std::string& text, size_t at, size_t& len) {
    const unsigned char b0 = static_cast<unsigned char>(text[at]);
    len = 1;
    if (b0 < 0x80) return b0;
    size_t n = 0;
    long cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    if (at + n > text.size()) return -1;
    for (size_t i = 1; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(text[at + i]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    len = n;
    return cp;
}

// C0, DEL and C1 drive terminals (U+009B is CSI, like ESC [); the bidirectional controls make a
// line read differently from what it holds.
bool isTerminalControl(long cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
           cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

const rapidjson::Value* member(const rapidjson::Value& v, const char* name) {
    if (!v.IsObject()) return nullptr;
    auto it = v.FindMember(name);
    return it == v.MemberEnd() ? nullptr : &it->value;
}

std::string stringMember(const rapidjson::Value& v, const char* name) {
    const rapidjson::Value* m = member(v, name);
    if (!m) return "";
    if (m->IsString()) return std::string(m->GetString(), m->GetStringLength());
    if (m->IsInt64()) return std::to_string(m->GetInt64());
    return "";
}

const std::string kInter = "INTER ";
const std::string kFinal = "FINAL ";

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
        return code == 1 && text == "session fail" ? "fail" : "bad-reply";
    }
    if (type == RAsrEvent::TYPE_SENTENCESTART) {
        if (text == "session started") return "started";
        if (text.compare(0, 6, "ERROR ") == 0) return "error";
        if (!splitResultText(text).empty()) return "result";
    }
    return "other";
}

std::string jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t at = 0, len = 1; at < text.size(); at += len) {
        const long cp = decodeUtf8(text, at, len);
        char buf[16];
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case -1:
                out += "\\ufffd";  // the line stays valid UTF-8
                break;
            default:
                if (isTerminalControl(cp)) {
                    std::snprintf(buf, sizeof buf, "\\u%04lx", cp);
                    out += buf;
                } else {
                    out.append(text, at, len);
                }
        }
    }
    return out;
}

std::string eventJson(double seconds, int type, int code, const std::string& text) {
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", seconds);
    return std::string("{\"time\": ") + time + ", \"event\": \"" + eventKind(type, code, text) +
           "\", \"type\": " + std::to_string(type) + ", \"code\": " + std::to_string(code) +
           ", \"text\": \"" + jsonEscape(text) + "\"}";
}

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0, len = 1; at < text.size(); at += len) {
        const long cp = decodeUtf8(text, at, len);
        if (cp < 0 || isTerminalControl(cp)) {
            out += ' ';
        } else {
            out.append(text, at, len);
        }
    }
    return out;
}

std::string shortened(const std::string& value, size_t limit) {
    if (value.size() <= limit) return value;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return value.substr(0, cut) + "... (" + std::to_string(value.size()) + " bytes)";
}

RecognizeReply readRecognizeReply(long status, const std::string& body) {
    RecognizeReply reply;
    rapidjson::Document doc;
    const bool json = com::vessik::speech::internal::parseJson(doc, body);
    if (status != 200) {
        std::string detail;
        if (json) {
            detail = stringMember(doc, "error_code");
            const std::string msg = stringMember(doc, "error_msg");
            if (!msg.empty()) detail += (detail.empty() ? "" : " ") + msg;
        }
        reply.error = "the service refused the request: HTTP " + std::to_string(status) +
                      (detail.empty() ? "" : " " + shortened(printable(detail), 200));
        return reply;
    }
    const rapidjson::Value* result = json ? member(doc, "result") : nullptr;
    const rapidjson::Value* said = result ? member(*result, "text") : nullptr;
    if (!said || !said->IsString()) said = result ? member(*result, "data") : nullptr;
    if (!said || !said->IsString()) {
        reply.error = "the service's reply holds no result text: " + shortened(printable(body));
        return reply;
    }
    reply.ok = true;
    reply.text = printable(std::string(said->GetString(), said->GetStringLength()));
    return reply;
}

std::string tailToFit(const std::string& text, size_t columns) {
    if (columns < 1) columns = 1;
    // Display cells counted as UTF-8 code points (continuation bytes take no cell).
    auto cells = [](const std::string& s, size_t from) {
        size_t n = 0;
        for (size_t i = from; i < s.size(); ++i) {
            if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
        }
        return n;
    };
    if (cells(text, 0) <= columns) return text;
    const size_t keep = columns > 3 ? columns - 3 : columns;
    size_t start = text.size();
    size_t n = 0;
    while (start > 0 && n < keep) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++n;
    }
    return (columns > 3 ? "..." : "") + text.substr(start);
}

}  // namespace rasr_cli
