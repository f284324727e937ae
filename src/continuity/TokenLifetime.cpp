#include "continuity/TokenLifetime.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <rapidjson/document.h>

#include "common/JsonParse.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

std::optional<std::string> tokenMember(const rapidjson::Document& doc, const char* name) {
    if (!doc.IsObject()) return std::nullopt;
    const auto token = doc.FindMember("token");
    if (token == doc.MemberEnd() || !token->value.IsObject()) return std::nullopt;
    const auto m = token->value.FindMember(name);
    if (m == token->value.MemberEnd() || !m->value.IsString()) return std::nullopt;
    return std::string(m->value.GetString(), m->value.GetStringLength());
}

}  // namespace

std::optional<int64_t> isoSeconds(const std::string& text) {
    int y, mo, d, h, mi, s, used = 0;
    if (text.size() > 64 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
            6 ||
        used != 19) {
        return std::nullopt;
    }
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        do {
            ++at;
        } while (at < text.size() && text[at] >= '0' && text[at] <= '9');
    }
    if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<int64_t>(timegm(&t));
}

TokenLife tokenLife(const std::string& body, int64_t nowSeconds) {
    TokenLife life;
    rapidjson::Document doc;
    if (!parseJson(doc, body)) return life;
    const std::optional<std::string> expires = tokenMember(doc, "expires_at");
    const std::optional<int64_t> end = expires ? isoSeconds(*expires) : std::nullopt;
    if (!end) return life;
    const std::optional<std::string> issued = tokenMember(doc, "issued_at");
    const std::optional<int64_t> begin = issued ? isoSeconds(*issued) : std::nullopt;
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
