#include "Text.h"

namespace rasr_cli {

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

// `text` with each code point that `keep` refuses, and each byte that is not UTF-8, replaced by
// `instead`.
template <typename Keep>
std::string replaced(const std::string& text, const Keep& keep, const char* instead) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0, len = 1; at < text.size(); at += len) {
        const long cp = decodeUtf8(text, at, len);
        if (cp < 0 || !keep(cp)) {
            out += instead;
        } else {
            out.append(text, at, len);
        }
    }
    return out;
}

}  // namespace

std::string printable(const std::string& text) {
    return replaced(
        text, [](long cp) { return !isTerminalControl(cp); }, " ");
}

std::string validUtf8(const std::string& text) {
    return replaced(
        text, [](long) { return true; }, "\xEF\xBF\xBD");
}

std::string shortened(const std::string& value, size_t limit) {
    if (value.size() <= limit) return value;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return value.substr(0, cut) + "... (" + std::to_string(value.size()) + " bytes)";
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
