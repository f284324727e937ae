#include "common/SecretMask.h"

#include <algorithm>
#include <cstring>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// A peer echoes what the request carried in the notation of its reply: as sent, JSON-escaped
// (any character may be written \uXXXX) or percent-encoded. Secrets are looked for in each
// decoded view of the text, and what matched is masked in the text itself.
enum class View { AsIs, Json, Percent };

struct Decoded {
    std::string bytes;
    std::vector<size_t>
        from;  // where each decoded byte's notation starts in the text, then its end
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `n` hex digits at `at`, or -1 (also when the text ends first).
long hexAt(const std::string& text, size_t at, size_t n) {
    if (at + n > text.size()) return -1;
    long v = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = hexValue(text[at + i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// One JSON escape at `at` (a backslash): its bytes, and how long its notation is; 0 when it is
// none (the backslash stands for itself).
size_t jsonEscape(const std::string& text, size_t at, std::string* out) {
    if (at + 1 >= text.size()) return 0;
    static const char kFrom[] = "\"\\/bfnrt";
    static const char kTo[] = "\"\\/\b\f\n\r\t";
    const char* simple = std::strchr(kFrom, text[at + 1]);
    if (text[at + 1] != '\0' && simple != nullptr) {
        *out = std::string(1, kTo[simple - kFrom]);
        return 2;
    }
    if (text[at + 1] != 'u') return 0;
    const long unit = hexAt(text, at + 2, 4);
    if (unit < 0) return 0;
    out->clear();
    if (unit >= 0xD800 && unit < 0xDC00 && text.compare(at + 6, 2, "\\u") == 0) {
        const long low = hexAt(text, at + 8, 4);
        if (low >= 0xDC00 && low < 0xE000) {
            appendUtf8(*out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            return 12;
        }
    }
    appendUtf8(*out, static_cast<unsigned long>(unit));
    return 6;
}

size_t percentEscape(const std::string& text, size_t at, std::string* out) {
    if (text[at] == '+') {
        *out = " ";
        return 1;
    }
    const long v = text[at] == '%' ? hexAt(text, at + 1, 2) : -1;
    if (v < 0) return 0;
    *out = std::string(1, char(v));
    return 3;
}

Decoded decode(const std::string& text, View view) {
    Decoded d;
    d.bytes.reserve(text.size());
    d.from.reserve(text.size() + 1);
    std::string bytes;
    for (size_t at = 0; at < text.size();) {
        size_t n = 0;
        if (view == View::Json && text[at] == '\\') n = jsonEscape(text, at, &bytes);
        if (view == View::Percent) n = percentEscape(text, at, &bytes);
        if (n == 0) {
            bytes.assign(1, text[at]);
            n = 1;
        }
        for (char c : bytes) {
            d.bytes += c;
            d.from.push_back(at);
        }
        at += n;
    }
    d.from.push_back(text.size());
    return d;
}

void maskWhole(std::string& text, const std::string& secret, View view) {
    const Decoded d = decode(text, view);
    std::vector<std::pair<size_t, size_t>> spans;  // in the text
    for (size_t at = d.bytes.find(secret); at != std::string::npos;
         at = d.bytes.find(secret, at + secret.size())) {
        spans.emplace_back(d.from[at], d.from[at + secret.size()]);
    }
    for (auto s = spans.rbegin(); s != spans.rend(); ++s) {
        text.replace(s->first, s->second - s->first, kSecretMask);
    }
}

// The longest proper start of `secret` that `text` ends with, when it is long enough to count.
size_t trailingPrefix(const std::string& text, const std::string& secret) {
    const size_t longest = std::min(text.size(), secret.size() - 1);
    for (size_t n = longest; n >= kMinMaskedPrefix && n > 0; --n) {
        if (text.compare(text.size() - n, n, secret, 0, n) == 0) return n;
    }
    return 0;
}

// A cut may also fall inside an escape ("\u00", "%4"), which then stands for itself in the
// decoded view: the start of the secret may end just before it.
void maskCutStart(std::string& text, const std::string& secret, View view) {
    const Decoded d = decode(text, view);
    const char escape = view == View::Json ? '\\' : '%';
    const size_t longestCutEscape = view == View::AsIs ? 0 : view == View::Json ? 11 : 2;
    for (size_t dropped = 0; dropped <= std::min(longestCutEscape, d.bytes.size()); ++dropped) {
        const size_t kept = d.bytes.size() - dropped;
        if (dropped > 0 && text[d.from[kept]] != escape) continue;
        const size_t n = trailingPrefix(d.bytes.substr(0, kept), secret);
        if (n != 0) {
            text.replace(d.from[kept - n], std::string::npos, kSecretMask);
            return;
        }
    }
}

}  // namespace

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets, bool truncated) {
    for (View view : {View::AsIs, View::Json, View::Percent}) {
        for (const std::string& secret : secrets) {
            if (!secret.empty()) maskWhole(text, secret, view);
        }
    }
    if (!truncated) return text;
    for (View view : {View::AsIs, View::Json, View::Percent}) {
        for (const std::string& secret : secrets) {
            if (secret.size() >= 2) maskCutStart(text, secret, view);
        }
    }
    return text;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
