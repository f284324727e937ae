/*
 * Pins the exact text results of the string, time and URI helpers that request signing builds on.
 * Most tests run a table of inputs and expected outputs through one helper; two others sweep byte
 * values or compare against the C library. The last test chains decoding into encoding, so it
 * relies on the rules the separate tables fix. Tests share only the input and output pair type, no
 * state.
 */
#include <vessik/speech/utils.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TextCase {
    std::string in;
    std::string out;
};

TEST(UtilsTest, TrimRemovesSpacesOnlyAtBothEnds) {
    // Only the space character is trimmed: tabs, line ends and NUL stay and also stop the
    // trimming. The NUL row gives its length because a plain literal would end at the NUL.
    const TextCase cases[] = {
        {"", ""},
        {"   ", ""},
        {"  a b  ", "a b"},
        {"a", "a"},
        {" a", "a"},
        {"a ", "a"},
        {"\ta\t", "\ta\t"},
        {" \ta b\r\n ", "\ta b\r\n"},
        {std::string(" \0 ", 3), std::string("\0", 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.out) << "[" << c.in << "]";
    }
}

TEST(UtilsTest, ToLowerCaseStrLowersAsciiLettersOnly) {
    EXPECT_EQ(toLowerCaseStr("X-Sdk-Date"), "x-sdk-date");
    // The characters @ [ ` { sit directly before and after the two letter ranges, so an off-by-one
    // range check shows here.
    EXPECT_EQ(toLowerCaseStr("AZaz09-_@[`{"), "azaz09-_@[`{");
    std::string high;
    // The counter is an int since an unsigned char could never pass 0xFF and the loop would not
    // end. These bytes are negative where char is signed.
    for (int c = 0x80; c <= 0xFF; ++c) high.push_back(static_cast<char>(c));
    EXPECT_EQ(toLowerCaseStr(high), high);
    EXPECT_EQ(toLowerCaseStr(""), "");
}

TEST(UtilsTest, ToISO8601TimeIsUtcWhateverTheTimeZone) {
    // A zone far from UTC, with summer time: local time would shift every value below.
    ASSERT_EQ(setenv("TZ", "America/St_Johns", 1), 0);
    // Makes the C library take up the new TZ; localtime_r need not reread it by itself.
    tzset();
    struct Case {
        time_t t;
        const char* text;
    };
    const Case cases[] = {
        {0, "19700101T000000Z"},          {951782400, "20000229T000000Z"},  // leap day
        {1719792000, "20240701T000000Z"},  // summer time in the zone above
        {1704067199, "20231231T235959Z"}, {2147483647, "20380119T031407Z"},
        {4102444800, "21000101T000000Z"},  // past 32-bit time_t
    };
    for (const auto& c : cases) {
        // Passing a copy lets the second check show that the call left its argument unchanged.
        time_t t = c.t;
        EXPECT_EQ(toISO8601Time(t), c.text);
        EXPECT_EQ(t, c.t);
    }
}

TEST(UtilsTest, ToISO8601TimeIsSafeOnManyThreads) {
    // Each thread formats its own instant; a shared conversion buffer would mix them up.
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element without a lock and
    // nothing reallocates.
    std::vector<int> wrong(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &wrong] {
            time_t t = static_cast<time_t>(i) * 86400 * 366;
            char expected[32];
            struct tm utc {};
            // gmtime_r fills the caller's struct, so the expected text itself cannot be disturbed
            // by other threads. For i = 1 it is 19710102T000000Z.
            gmtime_r(&t, &utc);
            strftime(expected, sizeof expected, "%Y%m%dT%H%M%SZ", &utc);
            for (int n = 0; n < 2000; ++n) {
                if (toISO8601Time(t) != expected) ++wrong[i];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(wrong[i], 0) << "thread " << i;
}

TEST(UtilsTest, UriEncodeTable) {
    struct Case {
        std::string in;
        bool path;
        std::string out;
    };
    const Case cases[] = {
        {"", false, ""},
        {"", true, ""},
        {"a b/c", false, "a%20b%2Fc"},
        {"a b/c", true, "a%20b/c"},
        {"*", false, "%2A"},
        {"\xC3", false, "%C3"},
        {"%41", true, "%2541"},
        {"AZaz09.~_-", false, "AZaz09.~_-"},
        {"+=&?#:@!$'()[],;", false, "%2B%3D%26%3F%23%3A%40%21%24%27%28%29%5B%5D%2C%3B"},
        {std::string("\0\x7F\x80\xFF", 4), true, "%00%7F%80%FF"},
        {"\xE4\xB8\xAD", true, "%E4%B8%AD"},
    };
    for (auto c : cases) {
        EXPECT_EQ(uriEncode(c.in, c.path), c.out) << "[" << c.in << "] path=" << c.path;
    }
}

TEST(UtilsTest, UriEncodeOfEveryByte) {
    // The unreserved set is fixed; every other byte is escaped with upper-case digits.
    for (int b = 0; b < 256; ++b) {
        const char ch = static_cast<char>(b);
        std::string in(1, ch);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                                (b >= '0' && b <= '9') || ch == '.' || ch == '~' || ch == '_' ||
                                ch == '-';
        char escaped[4];
        // Three characters and the terminator fill the buffer exactly: 10 gives %0A.
        std::snprintf(escaped, sizeof escaped, "%%%02X", b);
        EXPECT_EQ(uriEncode(in, false), unreserved ? in : std::string(escaped)) << b;
        // The path flag changes the result for the slash alone.
        EXPECT_EQ(uriEncode(in, true), unreserved || ch == '/' ? in : std::string(escaped)) << b;
    }
}

// A percent sign without a hex digit after it is dropped and the next character is kept literally,
// so %+ gives a plus, not a space. With one valid digit, the digit and the character after it go
// too: %4zq leaves q.
TEST(UtilsTest, UriDecodeTable) {
    const TextCase cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a%2fb", "a/b"},
        {"a%2Fb", "a/b"},
        {"%41%4A", "AJ"},
        {"%4a%4A", "JJ"},
        {"a+b", "a b"},
        {"%2B", "+"},
        {"%zz", "zz"},
        {"%4zq", "q"},
        {"%%41", "%41"},
        {"%+", "+"},
        {"abc%", "abc"},
        {"abc%4", "abc"},
        {"%00x", std::string("\0x", 2)},
        {"%e4%B8%ad", "\xE4\xB8\xAD"},
        {"%\xC3\xA4", "\xC3\xA4"},  // a byte of 0x80 or above is no hex digit
        {"%4\xC3z", "z"},
        {"100%25", "100%"},
    };
    for (auto c : cases) {
        EXPECT_EQ(uriDecode(c.in), c.out) << "[" << c.in << "]";
    }
}

TEST(UtilsTest, DecodeThenEncodeNormalisesQueryText) {
    const TextCase cases[] = {
        {"a+b", "a%20b"}, {"%7e", "~"}, {"%2f", "%2F"}, {"a%20b", "a%20b"}, {"=", "%3D"},
    };
    for (auto c : cases) {
        // Decoding first avoids double escapes: %7e becomes ~ and stays so, while encoding it
        // directly would give %257e.
        std::string decoded = uriDecode(c.in);
        EXPECT_EQ(uriEncode(decoded, false), c.out) << "[" << c.in << "]";
    }
}

}  // namespace
