// The reply readers of the HTTP client without a network: header and body collection, and reading
// recognition and identity replies.

#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/LogWrapper.h>

#include "http/HttpReplies.h"
#include "support/RunLog.h"

namespace hr = com::vessik::speech::internal;
using com::vessik::speech::LogWrapper;
using Headers = std::map<std::string, std::string>;

namespace {

// Drives the reply readers straight from memory, in the order a reply passes through them. Header
// lines go into a map and body pieces into a stream, first through the plain callbacks and then
// through the bounded ones, which keep their counts and overrun state in a ReplySink. The parsers
// then turn a status and the collected body or headers into a kind with its text or token. Lines
// are copied before each call because the callbacks take a mutable char pointer, as libcurl's do.
size_t feedHeader(Headers& headers, const std::string& line) {
    std::string copy = line;
    return hr::headerCallback(copy.data(), 1, copy.size(), &headers);
}

using rasr_test::LogTail;

// The line is split at its first colon, so "X-Time: 10:00:00" keeps the later colons in its value.
// Names are lowercased, which makes X-Dup and x-DUP one entry where the later value wins. The line
// end is dropped from a value but other trailing spaces stay, as does the space before the colon
// in "name ". A line without a colon becomes a key whole, line end included.
TEST(HttpHeaderCallback, BuildsTheMapByTheLineRules) {
    Headers h;
    const std::vector<std::string> lines = {
        "HTTP/1.1 200 OK\r\n",
        "Content-Type: application/json; charset=utf-8\r\n",
        "X-Time: 10:00:00\r\n",
        "X-Empty:\r\n",
        "Name : v\r\n",
        "X-Dup: first\r\n",
        "x-DUP: second\r\n",
        "X-Pad: value \r\n",
        "\r\n",
    };
    for (const std::string& line : lines) {
        // libcurl ends the transfer when a callback returns a count other than the one delivered,
        // so lines without a colon must report their full size as well.
        EXPECT_EQ(feedHeader(h, line), line.size());
    }
    const Headers expected = {
        {"HTTP/1.1 200 OK\r\n", "ERROR header"},
        {"content-type", "application/json; charset=utf-8"},
        {"x-time", "10:00:00"},
        {"x-empty", ""},
        {"name ", "v"},
        {"x-dup", "second"},
        {"x-pad", "value "},
        {"\r\n", "ERROR header"},
    };
    EXPECT_EQ(h, expected);
}

TEST(HttpHeaderCallback, CountsSizeTimesNmembAndKeepsEarlierEntries) {
    Headers h{{"kept", "yes"}};
    std::string line = "X-A: 1\r\n";  // 8 bytes, delivered as 2 items of 4
    // The length is the product of both arguments; taking either one alone would cut the line to
    // "X-A:" or "X-".
    EXPECT_EQ(hr::headerCallback(line.data(), 4, 2, &h), 8u);
    EXPECT_EQ(h, (Headers{{"kept", "yes"}, {"x-a", "1"}}));
}

TEST(HttpHeaderCallback, TraceRedactsTheIdentityToken) {
    auto& lg = LogWrapper::logger();
    ASSERT_TRUE(lg);
    const auto previous = lg->level();
    // The header lines are traced at debug level, so the level is lowered for this test. The
    // logger is shared, hence the restore before the checks.
    lg->set_level(spdlog::level::debug);
    LogTail tail;
    Headers h;
    feedHeader(h, "X-Subject-Token: tok-MUST-NOT-LEAK-42\r\n");
    feedHeader(h, "X-Request-Id: visible-value\r\n");
    feedHeader(h, "HTTP/1.1 201 Created\r\n");
    lg->set_level(previous);

    // Redaction touches the log only; the map must still hold the real token, since
    // parseTokenReply reads it from there.
    EXPECT_EQ(h["x-subject-token"], "tok-MUST-NOT-LEAK-42");
    const std::string log = tail.text();
    EXPECT_NE(log.find("RAsrHttpClient:headerCallback:"), std::string::npos) << log;
    EXPECT_NE(log.find("Get debug header x-subject-token <redacted>"), std::string::npos) << log;
    EXPECT_NE(log.find("Get debug header x-request-id visible-value"), std::string::npos) << log;
    EXPECT_NE(log.find("Get no kv header HTTP/1.1 201 Created"), std::string::npos) << log;
    // Searches for a middle part of the token, so a partly masked value would fail as well.
    EXPECT_EQ(log.find("MUST-NOT-LEAK"), std::string::npos) << log;
}

TEST(HttpBodyCallback, AppendsPiecesByteExactBehindExistingContent) {
    std::stringstream body;
    body << "pre|";
    // The explicit length keeps the NUL and the byte after it; without it the string would end at
    // "ab". The expected 11 bytes are 4 already in the stream, then 4 and 3.
    std::string a("ab\0c", 4);
    std::string b = "def";
    EXPECT_EQ(hr::responseProcess(a.data(), 1, a.size(), &body), 4u);
    EXPECT_EQ(hr::responseProcess(b.data(), 3, 1, &body), 3u);
    EXPECT_EQ(body.str(), std::string("pre|ab\0cdef", 11));
}

// Feeds `pieces` to a bounded callback the way libcurl does; returns what each call took.
std::vector<size_t> feed(size_t (*callback)(char*, size_t, size_t, void*), hr::ReplySink& sink,
                         const std::vector<std::string>& pieces) {
    std::vector<size_t> taken;
    for (const std::string& piece : pieces) {
        std::string copy = piece;
        // Feeding does not stop at a refusal as libcurl would, so the tables place a refused piece
        // last.
        taken.push_back(callback(copy.data(), 1, copy.size(), &sink));
    }
    return taken;
}

TEST(HttpReplySink, BodyUpToItsBoundThenThePieceOverItIsRefusedWhole) {
    using O = hr::ReplySink;
    // The bound is inclusive: 4 + 6 bytes fill a limit of 10, while 4 + 7 would make 11, so the
    // second piece is refused without keeping its first 6 bytes. An empty piece also returns 0,
    // but that equals its size and is no refusal; only the overrun field tells the two apart.
    struct {
        const char* name;
        size_t limit;
        std::vector<std::string> pieces;
        std::vector<size_t> taken;
        std::string body;
        O::Overrun overrun;
    } const cases[] = {
        {"within", 10, {"abcd", "ef"}, {4, 2}, "abcdef", O::None},
        {"exactly the bound", 10, {"abcd", "efghij"}, {4, 6}, "abcdefghij", O::None},
        {"one byte over", 10, {"abcd", "efghijk"}, {4, 0}, "abcd", O::Body},
        {"first piece over", 3, {"abcd"}, {0}, "", O::Body},
        {"empty pieces at the bound", 2, {"ab", "", ""}, {2, 0, 0}, "ab", O::None},
    };
    for (const auto& c : cases) {
        std::stringstream body;
        Headers headers;
        hr::ReplySink sink = hr::makeReplySink(&body, headers, c.limit, 100);
        EXPECT_EQ(feed(&hr::boundedBody, sink, c.pieces), c.taken) << c.name;
        EXPECT_EQ(body.str(), c.body) << c.name;
        // Only accepted bytes are counted, so a refused piece leaves the count equal to what the
        // stream holds.
        EXPECT_EQ(sink.bodyBytes, c.body.size()) << c.name;
        EXPECT_EQ(sink.overrun, c.overrun) << c.name;
        EXPECT_TRUE(headers.empty()) << c.name;
    }
}

TEST(HttpReplySink, WithoutABodyStreamOnlyTheStartIsKept) {
    // An identity reply: a long body is counted against the bound but never held.
    Headers headers;
    hr::ReplySink sink = hr::makeReplySink(nullptr, headers, 10u << 20, 100);
    const std::string piece(16384, 'x');
    size_t fed = 0;
    // 640 pieces of 16384 bytes make exactly 10 MiB, so the loop ends with the bound reached but
    // not passed, and the single byte after it is the first to be refused.
    while (fed + piece.size() <= (10u << 20)) {
        std::string copy = piece;
        ASSERT_EQ(hr::boundedBody(copy.data(), 1, copy.size(), &sink), piece.size());
        fed += piece.size();
    }
    EXPECT_EQ(sink.bodyBytes, fed);
    // Without a stream the sink holds at most the first 200 bytes, although the count covers the
    // whole body.
    EXPECT_EQ(sink.bodyStart, std::string(200, 'x'));
    EXPECT_EQ(sink.overrun, hr::ReplySink::None);
    std::string more = "y";
    EXPECT_EQ(hr::boundedBody(more.data(), 1, 1, &sink), 0u);
    EXPECT_EQ(sink.overrun, hr::ReplySink::Body);

    // A short body is kept whole, across pieces.
    hr::ReplySink small = hr::makeReplySink(nullptr, headers, 100, 100);
    EXPECT_EQ(feed(&hr::boundedBody, small, {"{\"a\"", ": 1}"}), (std::vector<size_t>{4, 4}));
    EXPECT_EQ(small.bodyStart, "{\"a\": 1}");
}

TEST(HttpReplySink, HeaderLinesCountAgainstOneBoundForTheWholeCall) {
    std::stringstream body;
    Headers headers;
    hr::ReplySink sink = hr::makeReplySink(&body, headers, 100, 40);
    // 17 + 17 + 2 bytes fit (100 Continue and its blank line), the next line of 17 does not.
    const std::vector<std::string> lines = {"HTTP/1.1 100 Co\r\n", "X-First: 123456\r\n", "\r\n",
                                            "HTTP/1.1 200 OK\r\n"};
    // The blank line that ends the first header block does not reset the count: 36 + 17 = 53 is
    // over the limit of 40, so the second status line is refused.
    EXPECT_EQ(feed(&hr::boundedHeader, sink, lines), (std::vector<size_t>{17, 17, 2, 0}));
    EXPECT_EQ(sink.headerBytes, 36u);
    EXPECT_EQ(sink.overrun, hr::ReplySink::Headers);
    // Lines accepted before the overrun stay in the map; the refused one leaves no entry.
    EXPECT_EQ(headers, (Headers{{"HTTP/1.1 100 Co\r\n", "ERROR header"},
                                {"x-first", "123456"},
                                {"\r\n", "ERROR header"}}));
    EXPECT_TRUE(body.str().empty());
}

// For an Error reply, text is the code and the message joined by a space; for the two refused
// kinds it is empty.
struct RecogCase {
    const char* name;
    long httpCode;
    std::string body;
    const char* member;
    hr::RecogReply::Kind kind;
    std::string text;
};

TEST(HttpRecogReply, ReadsTranscriptErrorOrRefusesTheShape) {
    using K = hr::RecogReply;
    const std::string ok = R"({"trace_id": "t", "result": {"text": "hello world", "data": "hi"}})";
    // JSON validity comes first: a body that does not parse is NotJson whatever the status. After
    // 200 the named member of "result" must be a string; the other statuses here are read as an
    // error reply, so 201 with a good transcript is WrongShape for lack of an error code. The
    // 200000-deep rows would exhaust the stack of a reader that recursed per level; closed nesting
    // must come back as WrongShape and unterminated nesting as NotJson.
    const RecogCase cases[] = {
        {"text after 200", 200, ok, "text", K::Text, "hello world"},
        {"data after 200", 200, ok, "data", K::Text, "hi"},
        {"empty text", 200, R"({"result": {"text": ""}})", "text", K::Text, ""},
        {"error after 400", 400, R"({"error_code": "E.400", "error_msg": "bad audio"})", "text",
         K::Error, "E.400 bad audio"},
        {"error after status 0", 0, R"({"error_code": "c", "error_msg": "m"})", "data", K::Error,
         "c m"},
        {"201 is not 200", 201, ok, "text", K::WrongShape, ""},
        {"empty body", 0, "", "text", K::NotJson, ""},
        {"html", 502, "<html><body>Bad Gateway</body></html>", "text", K::NotJson, ""},
        {"trailing garbage", 200, ok + " x", "text", K::NotJson, ""},
        {"read up to NUL", 200, ok + std::string("\0garbage", 8), "text", K::Text, "hello world"},
        {"root array", 200, "[1, 2]", "text", K::WrongShape, ""},
        {"root string", 400, "\"oops\"", "text", K::WrongShape, ""},
        {"no result", 200, R"({"text": "x"})", "text", K::WrongShape, ""},
        {"result not object", 200, R"({"result": "x"})", "text", K::WrongShape, ""},
        {"member missing", 200, R"({"result": {"data": "x"}})", "text", K::WrongShape, ""},
        {"member a number", 200, R"({"result": {"text": 5}})", "text", K::WrongShape, ""},
        {"numeric error_code", 400, R"({"error_code": 400, "error_msg": "m"})", "text",
         K::WrongShape, ""},
        {"no error_msg", 401, R"({"error_code": "c"})", "text", K::WrongShape, ""},
        {"null error_msg", 401, R"({"error_code": "c", "error_msg": null})", "text", K::WrongShape,
         ""},
        {"deep nesting", 200, std::string(200000, '[') + std::string(200000, ']'), "text",
         K::WrongShape, ""},
        {"unterminated nesting", 200, std::string(200000, '{'), "text", K::NotJson, ""},
        {"unterminated arrays", 400, std::string(200000, '['), "data", K::NotJson, ""},
        {"deep inside result", 200,
         R"({"result": {"text": )" + std::string(200000, '[') + std::string(200000, ']') + "}}",
         "text", K::WrongShape, ""},
    };
    for (const RecogCase& c : cases) {
        const hr::RecogReply r = hr::parseRecogReply(c.httpCode, c.body, c.member);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        // A reason is given exactly when the kind is WrongShape; a NotJson reply carries none.
        EXPECT_EQ(r.reason.empty(), c.kind != K::WrongShape) << c.name << ": " << r.reason;
    }
}

TEST(HttpRecogReply, ShapeReasonNamesTheProblem) {
    // The reason names the member and the JSON type found, but not its value.
    EXPECT_EQ(hr::parseRecogReply(400, R"({"error_code": 7, "error_msg": "m"})", "text").reason,
              "member \"error_code\" is number");
    EXPECT_EQ(hr::parseRecogReply(200, "[]", "text").reason, "root is array");
    EXPECT_EQ(hr::parseRecogReply(200, R"({"result": {}})", "data").reason, "no member \"data\"");
}

TEST(HttpTokenReply, TokenOnlyBelow300) {
    using K = hr::TokenReply;
    // Keys are lowercase because that is how headerCallback stores them.
    const Headers withToken{{"x-subject-token", "tok"}, {"content-type", "application/json"}};
    const Headers without{{"content-type", "application/json"}};
    // The headers are held by reference, so both maps must be declared before the table and
    // outlive it.
    struct {
        long code;
        const Headers& headers;
        K::Kind kind;
        std::string token;
    } const cases[] = {
        {201, withToken, K::Token, "tok"},    {200, withToken, K::Token, "tok"},
        {299, withToken, K::Token, "tok"},    {0, withToken, K::Token, "tok"},
        {201, without, K::NoTokenHeader, ""}, {0, without, K::NoTokenHeader, ""},
        {300, withToken, K::HttpError, ""},   {401, withToken, K::HttpError, ""},
        {500, without, K::HttpError, ""},
    };
    // The status is checked before the header: 300 with a token gives HttpError and an empty
    // token, and 500 without one is HttpError, not NoTokenHeader. Status 0 counts as below 300, so
    // the header alone decides there.
    for (const auto& c : cases) {
        const hr::TokenReply r = hr::parseTokenReply(c.code, c.headers);
        EXPECT_EQ(r.kind, c.kind) << c.code;
        EXPECT_EQ(r.token, c.token) << c.code;
    }
}

}  // namespace
