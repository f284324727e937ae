/*
 * Text helpers behind the canonical request: trimming, lower case, the UTC time stamp, and percent
 * decoding and encoding. They share no state, and each returns a new string.
 */
#include <vessik/speech/utils.h>

std::string trim(std::string str) {
    const size_t first = str.find_first_not_of(' ');
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = str.find_last_not_of(' ');
    return str.substr(first, last - first + 1);
}

std::string toLowerCaseStr(std::string str) {
    // Changes ASCII letters only, whatever the locale, so the bytes that get signed are the same
    // on every machine.
    for (char& c : str) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return str;
}

std::string toISO8601Time(time_t& time) {
    struct tm utc {};
    // UTC, to match the Z in the format; time 0 gives "19700101T000000Z". gmtime_r fills the local
    // struct, where gmtime would use one shared between threads.
    gmtime_r(&time, &utc);
    char buf[32];
    const size_t n = strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(buf, n);
}

namespace {
// Value of a hex digit, or -1. Bytes of 0x80 and above are never digits.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting bit 0x20 folds upper case into lower: 'F' (0x46) becomes 'f' (0x66).
    const unsigned char lower = static_cast<unsigned char>(c | 0x20);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}
}  // namespace

// Reads byte by byte, with the state telling how much of an escape has been seen: "%4a%4B+" gives
// "JK ".
std::string uriDecode(std::string& str) {
    enum { sw_usual = 0, sw_quoted = 1, sw_quoted_second = 2 } state = sw_usual;
    unsigned char first = 0;
    std::string out;
    out.reserve(str.size());
    for (char ch : str) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (state) {
            case sw_usual:
                if (c == '%') {
                    state = sw_quoted;
                } else if (c == '+') {
                    out.push_back(' ');
                } else {
                    out.push_back(ch);
                }
                break;
            case sw_quoted: {
                const int v = hexValue(c);
                if (v >= 0) {
                    first = static_cast<unsigned char>(v);
                    state = sw_quoted_second;
                } else {
                    // A bad first digit loses only the percent sign: "%zz" gives "zz".
                    out.push_back(ch);
                    state = sw_usual;
                }
                break;
            }
            case sw_quoted_second: {
                const int v = hexValue(c);
                // After a bad second digit the whole escape is dropped: "%4zx" gives "x".
                if (v >= 0) {
                    out.push_back(static_cast<char>(first * 16 + v));
                }
                state = sw_usual;
                break;
            }
        }
    }
    return out;
}

std::string uriEncode(std::string& str, bool path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Worst case, each byte becoming three characters.
    out.reserve(str.size() * 3);
    for (char ch : str) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // The slash stays only in a path: "a b/c" gives "a%20b/c" there and "a%20b%2Fc" elsewhere.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '~' || c == '_' || c == '-' ||
                           (path && c == '/');
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}
