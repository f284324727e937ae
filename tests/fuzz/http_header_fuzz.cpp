// The HTTP transport's header collection and the StringUtil functions it is built on. The input
// is a reply's header block as libcurl delivers it, one line per call, line ends included. A
// first line "HTTP/x yyy ..." gives the status; otherwise the status is 0 (none obtained).
//
// Properties: the callback consumes every byte; a line with a colon lands under its lower-cased
// name with a value cut from the rest of the line and free of line ends at both ends; a line
// without one lands whole as "ERROR header"; the header trace never depends on the value of an
// identity token; the token reply follows the status and the map; within a bound on the header
// bytes the same lines are filed the same, up to the first one over it. StringUtil: trimming
// returns a piece of its input without line ends at its ends; the character split cuts at the first
// occurrence only; the string split never leaves a separator inside a piece.

#include <vessik/speech/StringUtil.h>
#include <vessik/speech/utils.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "http/HttpReplies.h"

namespace {

using com::vessik::speech::StringUtil;
namespace replies = com::vessik::speech::internal;
using HeaderMap = std::map<std::string, std::string>;

bool endsAreClean(const std::string& s) {
    if (s.empty()) return true;
    const auto lineEnd = [](char c) { return c == '\r' || c == '\n'; };
    return !lineEnd(s.front()) && !lineEnd(s.back());
}

bool hasUpper(const std::string& s) {
    for (char c : s) {
        if (c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

long statusOf(const std::string& firstLine) {
    if (firstLine.compare(0, 5, "HTTP/") != 0) return 0;
    const size_t space = firstLine.find(' ');
    if (space == std::string::npos) return 0;
    std::string digits;
    size_t i = space + 1;
    if (i < firstLine.size() && firstLine[i] == '-') digits += firstLine[i++];
    while (i < firstLine.size() && digits.size() < 10 && firstLine[i] >= '0' &&
           firstLine[i] <= '9') {
        digits += firstLine[i++];
    }
    return std::strtol(digits.c_str(), nullptr, 10);
}

// Calls the callback the way libcurl does: a pointer to the line's bytes, size 1, nmemb length.
std::string deliverLine(const std::string& line, HeaderMap& headers) {
    std::vector<char> bytes(line.begin(), line.end());
    auto& log = rasr_fuzz::capturedLog().messages;
    log.clear();
    const size_t taken = replies::headerCallback(bytes.data(), 1, bytes.size(), &headers);
    FUZZ_CHECK(taken == line.size(), line);
    return log.empty() ? std::string() : log.back();
}

void checkHeaderLine(const std::string& line, HeaderMap& headers) {
    const std::string trace = deliverLine(line, headers);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        FUZZ_CHECK(headers.count(line) == 1 && headers[line] == "ERROR header", line);
        return;
    }
    std::string name = line.substr(0, colon);
    const std::string key = toLowerCaseStr(name);
    FUZZ_CHECK(!hasUpper(key), key);
    FUZZ_CHECK(headers.count(key) == 1, line);
    const std::string& value = headers[key];
    FUZZ_CHECK(endsAreClean(value), value);
    FUZZ_CHECK(line.find(value, colon + 1) != std::string::npos, value);

    if (key == "x-subject-token") {
        // The same line with another token must leave the same trace: the value is not in it.
        HeaderMap scratch;
        const std::string other = line.substr(0, colon + 1) + " T\r\n";
        FUZZ_CHECK(deliverLine(other, scratch) == trace, trace);
    }
}

void checkTrim(const std::string& s) {
    std::string t = s;
    std::string& returned = StringUtil::trimString(t);
    FUZZ_CHECK(&returned == &t, s);
    FUZZ_CHECK(s.find(t) != std::string::npos, t);
    FUZZ_CHECK(endsAreClean(t), t);
}

void checkCharSplit(const std::string& s, char c) {
    std::vector<std::string> parts{"sentinel"};
    StringUtil::splitString(s, c, parts);
    FUZZ_CHECK(parts[0] == "sentinel", s);
    const size_t at = s.find(c);
    if (at == std::string::npos) {
        FUZZ_CHECK(parts.size() == 2, s);
        return;
    }
    FUZZ_CHECK(parts.size() == 3, s);
    FUZZ_CHECK(parts[1] == s.substr(0, at), parts[1]);
    FUZZ_CHECK(s.find(parts[2], at + 1) != std::string::npos, parts[2]);
}

void checkStringSplit(const std::string& s, const std::string& sep) {
    std::vector<std::string> parts;
    StringUtil::splitString(s, sep, parts);
    if (sep.empty()) {
        FUZZ_CHECK(parts.size() == 1, s);
        return;
    }
    size_t occurrences = 0;
    for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, at + sep.size())) {
        ++occurrences;
    }
    FUZZ_CHECK(!parts.empty() && parts.size() <= occurrences + 1, s);
    for (const std::string& piece : parts) {
        FUZZ_CHECK(piece.find(sep) == std::string::npos, piece);
        FUZZ_CHECK(s.find(piece) != std::string::npos, piece);
    }
}

// Collection within a bound: lines go in while the header bytes stay within it, the first line
// over it is refused whole and marks the overrun, and what went in is filed as without a bound.
void checkBoundedHeaders(const std::vector<std::string>& lines, size_t limit) {
    HeaderMap bounded;
    HeaderMap plain;
    replies::ReplySink sink;
    sink.headers = &bounded;
    sink.headerLimit = limit;
    size_t taken = 0;
    for (const std::string& line : lines) {
        std::vector<char> bytes(line.begin(), line.end());
        const size_t n = replies::boundedHeader(bytes.data(), 1, bytes.size(), &sink);
        if (taken + line.size() > limit) {
            FUZZ_CHECK(n == 0 && sink.overrun == replies::ReplySink::Headers, line);
            break;
        }
        FUZZ_CHECK(n == line.size() && sink.overrun == replies::ReplySink::None, line);
        taken += line.size();
        std::vector<char> again(line.begin(), line.end());
        replies::headerCallback(again.data(), 1, again.size(), &plain);
    }
    FUZZ_CHECK(sink.headerBytes == taken, std::to_string(sink.headerBytes));
    FUZZ_CHECK(bounded == plain, std::to_string(limit));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rasr_fuzz::capturedLog().messages.clear();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = rasr_fuzz::lines(input);

    HeaderMap headers;
    for (const std::string& line : lines) {
        checkHeaderLine(line, headers);
        checkTrim(line);
        checkCharSplit(line, ':');
    }

    const long status = lines.empty() ? 0 : statusOf(lines[0]);
    const replies::TokenReply reply = replies::parseTokenReply(status, headers);
    const auto token = headers.find("x-subject-token");
    if (status >= 300) {
        FUZZ_CHECK(reply.kind == replies::TokenReply::HttpError && reply.token.empty(), input);
    } else if (token == headers.end()) {
        FUZZ_CHECK(reply.kind == replies::TokenReply::NoTokenHeader && reply.token.empty(), input);
    } else {
        FUZZ_CHECK(reply.kind == replies::TokenReply::Token && reply.token == token->second, input);
    }

    checkBoundedHeaders(lines, input.size() / 2);

    checkTrim(input);
    checkCharSplit(input, input.empty() ? ':' : input[0]);
    checkStringSplit(input, "\r\n");
    checkStringSplit(input, ",");
    // A short first line doubles as a separator of its own, the empty one included.
    const std::string first = lines.empty() ? std::string() : lines[0];
    if (first.size() <= 4) checkStringSplit(input, first);
    return 0;
}
