/*
 * Trims, splits and shortens strings. Both splits append to the caller's vector without clearing
 * it, and trim pieces through trimmedCopy, which hands a copy to the in-place trimString.
 * Shortening keeps the start of a long value and adds its full length.
 */
#include <vessik/speech/StringUtil.h>

#include <string>

namespace com {
namespace vessik {
namespace speech {

namespace {

// Erases every leading and trailing byte found in `set`; false when nothing is left.
bool stripEnds(std::string& s, const char* set) {
    const size_t first = s.find_first_not_of(set);
    if (first == std::string::npos) {
        s.clear();
        return false;
    }
    s.erase(0, first);
    // A byte outside the set exists here, so this search cannot fail.
    s.erase(s.find_last_not_of(set) + 1);
    return true;
}

std::string trimmedCopy(const std::string& s, size_t pos, size_t count) {
    std::string piece = s.substr(pos, count);
    StringUtil::trimString(piece);
    return piece;
}

}  // namespace

std::string& StringUtil::trimString(std::string& s) {
    if (s.empty()) {
        return s;
    }
    // Each pass sees what the one before left: " a\r\n " loses its spaces, then the \n, then the
    // \r.
    if (stripEnds(s, " ") && stripEnds(s, "\n")) {
        stripEnds(s, "\r\n");
    }
    return s;
}

// Splits at the first c only, and trims only what follows it: "k: a:b" at ':' gives "k" and "a:b".
void StringUtil::splitString(const std::string& srcStr, char c, std::vector<std::string>& result) {
    const size_t p = srcStr.find(c);
    if (p == std::string::npos) {
        result.push_back(trimmedCopy(srcStr, 0, std::string::npos));
        return;
    }
    result.push_back(srcStr.substr(0, p));
    if (p + 1 < srcStr.size()) {
        result.push_back(trimmedCopy(srcStr, p + 1, std::string::npos));
    } else {
        result.emplace_back();
    }
}

void StringUtil::splitString(const std::string& srcStr, const std::string& splitStr,
                             std::vector<std::string>& result) {
    // An empty separator "occurs" everywhere; searching for it would never advance.
    if (splitStr.empty() || srcStr.find(splitStr) == std::string::npos) {
        result.push_back(trimmedCopy(srcStr, 0, std::string::npos));
        return;
    }
    size_t start = 0;
    // A separator at the very end adds no empty piece: "a,b," gives "a" and "b", while ",a" gives
    // "" and "a".
    while (start < srcStr.size()) {
        const size_t hit = srcStr.find(splitStr, start);
        if (hit == std::string::npos) {
            result.push_back(trimmedCopy(srcStr, start, std::string::npos));
            return;
        }
        result.push_back(trimmedCopy(srcStr, start, hit - start));
        start = hit + splitStr.size();
    }
}

std::string StringUtil::cutForMessage(const std::string& text) {
    return cutForMessage(text, text.size());
}

// When start holds fewer than fullLength bytes, the length is added even if fullLength is within
// the limit.
std::string StringUtil::cutForMessage(const std::string& start, size_t fullLength) {
    if (fullLength <= kMessageValueBytes && start.size() >= fullLength) {
        return start.substr(0, fullLength);
    }
    return start.substr(0, kMessageValueBytes) + "... (" + std::to_string(fullLength) + " bytes)";
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
