/*
 * Works out how long a token lives from the times in an identity reply. tokenLife parses the body,
 * takes the two times out of the "token" object, turns each into epoch seconds through isoSeconds,
 * and classes the difference. tokenLifetimeSeconds narrows that answer to a number or nothing. No
 * state is kept between calls, and the caller passes in the current time, so the same arguments
 * give the same result.
 */
#include "continuity/TokenLifetime.h"

#include <algorithm>
#include <ctime>

#include <rapidjson/document.h>

#include "common/JsonParse.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// "token".`name`, or null when the reply has no such member.
const rapidjson::Value* tokenMember(const rapidjson::Document& doc, const char* name) {
    // The pointer returned points into `doc`, so it must not be used after the document is gone.
    if (!doc.IsObject()) return nullptr;
    const auto token = doc.FindMember("token");
    if (token == doc.MemberEnd() || !token->value.IsObject()) return nullptr;
    const auto m = token->value.FindMember(name);
    return m == token->value.MemberEnd() ? nullptr : &m->value;
}

std::optional<int64_t> timeOf(const rapidjson::Value* v) {
    if (!v || !v->IsString()) return std::nullopt;
    // The explicit length keeps an embedded NUL in the string, so isoSeconds refuses it instead of
    // reading a shortened text.
    return isoSeconds(std::string(v->GetString(), v->GetStringLength()));
}

// The number of `n` digits at `at`, or -1 when any of them is not a digit.
int digits(const std::string& text, size_t at, size_t n) {
    // Callers may ask past the end: a missing field gives -1, just as a malformed one does.
    if (at + n > text.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool validDate(int y, int mo, int d) {
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table, where February has 29 days; the leap rule
    // below settles that day: 2000 has it, 1900 does not.
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1]) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return mo != 2 || d <= 28 || leap;
}

// Seconds east of UTC of the zone designator that makes up all of `text` from `at`: "Z", or a
// sign and hours with optional minutes ("+05:30", "-0800", "+01"). Empty for anything else.
std::optional<int64_t> zoneOffset(const std::string& text, size_t at) {
    // `at` must not be beyond the end, or this unsigned subtraction wraps.
    const size_t left = text.size() - at;
    if (left == 1 && (text[at] == 'Z' || text[at] == 'z')) return 0;
    if (left < 3 || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int h = digits(text, at + 1, 2);
    int m = 0;
    if (left == 6 && text[at + 3] == ':') {
        m = digits(text, at + 4, 2);
    } else if (left == 5) {
        m = digits(text, at + 3, 2);
    } else if (left != 3) {
        return std::nullopt;
    }
    if (h < 0 || h > 23 || m < 0 || m > 59) return std::nullopt;
    const int64_t seconds = h * 3600 + m * 60;
    // "+05:30" gives 19800, which the caller subtracts: 12:00 there is 06:30 UTC.
    return text[at] == '-' ? -seconds : seconds;
}

}  // namespace

std::optional<int64_t> isoSeconds(const std::string& text) {
    // Nineteen characters of date and time plus at least one of zone: the fixed positions read
    // below, up to index 19, all exist.
    if (text.size() < 20 || text.size() > 64) return std::nullopt;
    const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':' || y < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 60 || !validDate(y, mo, d)) {
        return std::nullopt;
    }
    size_t at = 19;
    if (text[at] == '.') {
        const size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == first) return std::nullopt;
    }
    if (at >= text.size()) return std::nullopt;
    const std::optional<int64_t> offset = zoneOffset(text, at);
    if (!offset) return std::nullopt;
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // timegm reads the fields as UTC whatever the local zone, and carries a second of 60 into the
    // next minute.
    return static_cast<int64_t>(timegm(&t)) - *offset;
}

TokenLife tokenLife(const std::string& body, int64_t nowSeconds) {
    TokenLife life;
    rapidjson::Document doc;
    if (!parseJson(doc, body)) return life;
    const rapidjson::Value* expires = tokenMember(doc, "expires_at");
    const std::optional<int64_t> end = timeOf(expires);
    if (!end) {
        // A member that is present but is no string, even a JSON null, counts as unreadable, not
        // as absent.
        if (expires) life.kind = TokenLife::Unreadable;
        return life;
    }
    const std::optional<int64_t> begin = timeOf(tokenMember(doc, "issued_at"));
    // Both are times of years 0 to 9999: the difference cannot overflow.
    const int64_t lifetime = *end - (begin ? *begin : nowSeconds);
    if (lifetime <= 0) {
        life.kind = TokenLife::Expired;
        return life;
    }
    life.kind = TokenLife::Valid;
    life.seconds = std::min(lifetime, kMaxTokenLifetimeSeconds);
    return life;
}

std::optional<int64_t> tokenLifetimeSeconds(const std::string& body, int64_t nowSeconds) {
    const TokenLife life = tokenLife(body, nowSeconds);
    if (life.kind != TokenLife::Valid) return std::nullopt;
    return life.seconds;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
