// GCC 12 reports a false -Wmaybe-uninitialized inside <regex>'s std::function when sanitizers
// are on; it is a known compiler bug, not a fault of this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <vessik/speech/RequestParams.h>
#include <vessik/speech/constants.h>

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the headers in iteration order, so comparing the result checks the order as well as the
// keys and values.
Pairs headersOf(const RequestParams& r) {
    Pairs out;
    for (const Header& h : *r.getHeaders()) out.emplace_back(h.getKey(), h.getValue());
    return out;
}

TEST(RequestParamsTest, ConstantsHaveTheirSchemeTexts) {
    EXPECT_EQ(defaults::sdk_signing_algorithm, "SDK-HMAC-SHA256");
    EXPECT_EQ(defaults::dateFormat, "X-Sdk-Date");
    EXPECT_EQ(defaults::host, "Host");
}

// Texts are stored as given: the method "post" is not changed to upper case here. A request
// without headers still returns a usable pointer to an empty collection.
TEST(RequestParamsTest, ConstructorsStoreTheirTexts) {
    const RequestParams empty;
    EXPECT_EQ(empty.getMethod(), "");
    EXPECT_EQ(empty.getHost(), "");
    EXPECT_EQ(empty.getUri(), "");
    EXPECT_EQ(empty.getQueryParams(), "");
    EXPECT_EQ(empty.getPayload(), "");
    EXPECT_TRUE(empty.getHeaders()->empty());

    const RequestParams four("GET", "h.example", "/p", "a=1");
    EXPECT_EQ(four.getMethod(), "GET");
    EXPECT_EQ(four.getHost(), "h.example");
    EXPECT_EQ(four.getUri(), "/p");
    EXPECT_EQ(four.getQueryParams(), "a=1");
    EXPECT_EQ(four.getPayload(), "");

    // The payload is 7 bytes long with a zero byte at index 5, so it must be kept by length.
    const RequestParams five("post", "h", "/q", "", std::string("{\"a\":\0}", 7));
    EXPECT_EQ(five.getMethod(), "post");
    EXPECT_EQ(five.getPayload(), std::string("{\"a\":\0}", 7));
    EXPECT_TRUE(five.getHeaders()->empty());
}

// The order is that of the lowered keys, which is the order the signer needs. "_" is 0x5F, between
// "Z" (0x5A) and "a" (0x61): comparing the keys as written would put "Zeta" before "_under", while
// lowered keys put "_under" first and "Zeta" last. A key that is a prefix of another, such as
// "X-Sdk", comes before it.
TEST(RequestParamsTest, HeadersIterateByLowerCasedKeyKeepingTheirCase) {
    RequestParams r("GET", "h", "/", "");
    r.addHeader("X-Sdk-Date", "d");
    r.addHeader("host", "h");
    r.addHeader("Content-type", "c");
    r.addHeader("Authorization", "a");
    r.addHeader("X-Sdk-Content-Sha256", "s");
    r.addHeader("X-Sdk", "prefix");
    r.addHeader("_under", "u");  // "_" sorts after upper case, before lower case
    r.addHeader("Zeta", "z");
    EXPECT_EQ(headersOf(r), (Pairs{{"_under", "u"},
                                   {"Authorization", "a"},
                                   {"Content-type", "c"},
                                   {"host", "h"},
                                   {"X-Sdk", "prefix"},
                                   {"X-Sdk-Content-Sha256", "s"},
                                   {"X-Sdk-Date", "d"},
                                   {"Zeta", "z"}}));
}

// Neither of two keys that differ only in case is less than the other, so an ordered collection
// treats them as the same key. The values play no part: c sorts after a although its value is
// smaller.
TEST(RequestParamsTest, HeaderOrderIgnoresCaseAndValues) {
    const Header a("Content-Type", "1"), b("content-type", "2"), c("CONTENT-TYPEX", "0");
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a < c);
    EXPECT_FALSE(c < b);
    // Plain byte order after lowering: bytes of 0x80 and above sort after ASCII.
    EXPECT_TRUE(Header("z", "") < Header("\xC3", ""));
    const Header copy(a);
    EXPECT_EQ(copy.getKey(), "Content-Type");
    EXPECT_EQ(copy.getValue(), "1");
}

// Both forms of addHeader, with two texts and with a Header, leave an existing entry as it is,
// even when the key is spelled identically. Adding a header is therefore no way to change its
// value.
TEST(RequestParamsTest, AddingAKeyThatDiffersOnlyInCaseKeepsTheFirst) {
    RequestParams r;
    r.addHeader("Content-Type", "application/json");
    r.addHeader("content-type", "text/plain");
    Header upper("CONTENT-TYPE", "other");
    r.addHeader(upper);
    r.addHeader("Content-Type", "again");
    EXPECT_EQ(headersOf(r), (Pairs{{"Content-Type", "application/json"}}));
}

TEST(RequestParamsTest, AddHeaderCopiesTheHeader) {
    RequestParams r;
    Header h("X-A", "before");
    r.addHeader(h);
    // Changing the original after it was added must not reach the stored header.
    h.setValue("after");
    EXPECT_EQ(headersOf(r), (Pairs{{"X-A", "before"}}));
}

TEST(RequestParamsTest, InitHeadersAddsHostAndDateExactlyOnce) {
    RequestParams r("GET", "rasr.example.test", "/v1/p/rasr/short-stream", "");
    // The clock may move to the next second during the call, so the time is taken on both sides
    // and a match with any second in between is accepted.
    const time_t before = time(nullptr);
    const std::string date = r.initHeaders();
    const time_t after = time(nullptr);

    ASSERT_TRUE(std::regex_match(date, std::regex("[0-9]{8}T[0-9]{6}Z"))) << date;
    // The date is the current UTC second.
    bool matchesNow = false;
    for (time_t t = before; t <= after; ++t) matchesNow = matchesNow || toISO8601Time(t) == date;
    EXPECT_TRUE(matchesNow) << date;

    const Pairs expected{{"Host", "rasr.example.test"}, {"X-Sdk-Date", date}};
    EXPECT_EQ(headersOf(r), expected);
    // The second call finds the date header already there and returns its value, so the date stays
    // the same even if the clock has moved on.
    EXPECT_EQ(r.initHeaders(), date);
    EXPECT_EQ(headersOf(r), expected);
}

// Existing headers are found whatever their case, and their values win over the constructor's host
// and the current time. The date is returned as it stands, with no check of its format.
TEST(RequestParamsTest, InitHeadersKeepsHeadersTheApplicationSet) {
    RequestParams r("GET", "from-constructor", "/", "");
    r.addHeader("host", "from-application:8443");
    r.addHeader("x-sdk-date", "not a date");
    EXPECT_EQ(r.initHeaders(), "not a date");
    EXPECT_EQ(headersOf(r),
              (Pairs{{"host", "from-application:8443"}, {"x-sdk-date", "not a date"}}));
}

// Host and date are filled in independently: having one does not stop the other from being added.
TEST(RequestParamsTest, InitHeadersAddsOnlyWhatIsMissing) {
    RequestParams withDate("GET", "h.example", "/", "");
    withDate.addHeader("X-Sdk-Date", "20240102T030405Z");
    EXPECT_EQ(withDate.initHeaders(), "20240102T030405Z");
    EXPECT_EQ(headersOf(withDate),
              (Pairs{{"Host", "h.example"}, {"X-Sdk-Date", "20240102T030405Z"}}));

    RequestParams withHost("GET", "h.example", "/", "");
    withHost.addHeader("HOST", "other");
    const std::string date = withHost.initHeaders();
    EXPECT_EQ(headersOf(withHost), (Pairs{{"HOST", "other"}, {"X-Sdk-Date", date}}));
}

}  // namespace
