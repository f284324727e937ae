#include "Output.h"

#include <cstdio>

#include <vessik/speech/RAsrEvent.h>

namespace rasr_cli {

using com::vessik::speech::RAsrEvent;

namespace {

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
    for (unsigned char c : text) {
        switch (c) {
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
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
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
    std::string out = text;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
    }
    return out;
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
