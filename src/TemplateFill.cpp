/*
 * Fills placeholders in a template and escapes text for use inside JSON strings. The two steps are
 * separate: filling inserts values unescaped, so a caller that needs escaping applies it to the
 * value first.
 */
#include "TemplateFill.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace com {
namespace vessik {
namespace speech {
namespace templatefill {

// All placeholders are located in the untouched template, then the output is built from left to
// right. With "x=A,y=B" and the values "1A" for A and "2" for B, the hits are at 2 and 6 and the
// result is "x=1A,y=2".
std::string fill(const std::string& tmpl, const Slot* slots, size_t count) {
    struct Hit {
        size_t at;
        size_t length;
        // Points into the caller's slots, which must stay unchanged during the call.
        const std::string* value;
    };
    std::vector<Hit> hits;
    hits.reserve(count);
    size_t extra = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = tmpl.find(slots[i].placeholder);
        if (at != std::string::npos) {
            hits.push_back({at, std::strlen(slots[i].placeholder), &slots[i].value});
            extra += slots[i].value.size();
        }
    }
    // Slots may come in any order, but the copy loop needs ascending positions.
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.at < b.at; });

    std::string out;
    out.reserve(tmpl.size() + extra);
    size_t pos = 0;
    for (const Hit& hit : hits) {
        if (hit.at < pos) {
            continue;  // overlaps an earlier placeholder; the templates have none such
        }
        out.append(tmpl, pos, hit.at - pos);
        out += *hit.value;
        pos = hit.at + hit.length;
    }
    // A match ends within the template, so pos is at most its size and this append is valid even
    // with nothing left.
    out.append(tmpl, pos, std::string::npos);
    return out;
}

std::string jsonEscaped(const std::string& value) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the test below for
        // control bytes; the unsigned copy prevents that.
        const unsigned char byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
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
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

}  // namespace templatefill
}  // namespace speech
}  // namespace vessik
}  // namespace com
