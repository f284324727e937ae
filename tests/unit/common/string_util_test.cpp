/*
 * Runs the string helpers over tables of inputs and expected results: trimming in place, splitting
 * at a character or at a string, and shortening a value for a message. Each table is walked by one
 * loop that prints the row's input or length on failure. The split loops give every row a fresh
 * vector, because splitting appends to what is there.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/StringUtil.h>

using com::vessik::speech::StringUtil;

namespace {

using Pieces = std::vector<std::string>;

struct TrimCase {
    std::string in;
    std::string out;
};

// Tabs count as neither spaces nor line ends and stay. In " \r\n " the outer spaces go first,
// which exposes the line end, so nothing is left.
TEST(StringUtilTrim, RemovesSpacesThenLineEndsOnly) {
    const TrimCase cases[] = {
        {"", ""},
        {"   ", ""},
        {"  a b  ", "a b"},
        {"abc\r\n", "abc"},
        {"\r\nabc\r\n", "abc"},
        {"\n\rabc\n\r", "abc"},
        // Spaces go first, so one standing before the line end survives.
        {" abc \r\n", "abc "},
        {"\r\n", ""},
        {"\n\n", ""},
        {" \r\n ", ""},
        {"\tabc\t", "\tabc\t"},
        {"a\r\nb", "a\r\nb"},
    };
    for (const TrimCase& c : cases) {
        std::string s = c.in;
        std::string& returned = StringUtil::trimString(s);
        EXPECT_EQ(s, c.out) << "input [" << c.in << "]";
        // Compares addresses: a returned copy would pass the value check but break callers that
        // chain on the reference.
        EXPECT_EQ(&returned, &s);
    }
}

struct SplitCharCase {
    std::string in;
    Pieces out;
};

// The number of pieces tells a missing separator ("k" gives one) from an empty value ("k:" gives
// two).
TEST(StringUtilSplit, AtFirstCharacterOnly) {
    const SplitCharCase cases[] = {
        {"k:v", {"k", "v"}},
        {"k:", {"k", ""}},
        {"k", {"k"}},
        {"", {""}},
        {"k: v: w", {"k", "v: w"}},
        // The name part is left as it is; the value is trimmed.
        {"Name : v", {"Name ", "v"}},
        {"X-Empty:\r\n", {"X-Empty", ""}},
        {"X-Time: 10:00:00\r\n", {"X-Time", "10:00:00"}},
        {"X-Pad: v \r\n", {"X-Pad", "v "}},
        {":v", {"", "v"}},
        {"  no colon \r\n", {"no colon "}},
    };
    for (const SplitCharCase& c : cases) {
        Pieces got;
        StringUtil::splitString(c.in, ':', got);
        EXPECT_EQ(got, c.out) << "input [" << c.in << "]";
    }
}

struct SplitStringCase {
    std::string in;
    std::string sep;
    Pieces out;
};

// Only an empty piece after the last separator is dropped; leading and middle ones stay. Matching
// goes left to right, so "a:::b" leaves ":b".
TEST(StringUtilSplit, AtEveryOccurrenceOfString) {
    const SplitStringCase cases[] = {
        {"a,b", ",", {"a", "b"}},
        {"a,,b", ",", {"a", "", "b"}},
        {"a,", ",", {"a"}},
        {"a", ",", {"a"}},
        {"", ",", {""}},
        {",a", ",", {"", "a"}},
        {" a , b ", ",", {"a", "b"}},
        {"a::b::", "::", {"a", "b"}},
        {"a:::b", "::", {"a", ":b"}},
        {"  a  ", ",", {"a"}},
        // An empty separator must not loop: the whole source is the one piece.
        {" a,b ", "", {"a,b"}},
        {"", "", {""}},
    };
    for (const SplitStringCase& c : cases) {
        Pieces got;
        StringUtil::splitString(c.in, c.sep, got);
        EXPECT_EQ(got, c.out) << "input [" << c.in << "] separator [" << c.sep << "]";
    }
}

TEST(StringUtilSplit, AppendsBehindExistingPieces) {
    Pieces got{"kept"};
    StringUtil::splitString("k:v", ':', got);
    StringUtil::splitString("a,b", std::string(","), got);
    EXPECT_EQ(got, (Pieces{"kept", "k", "v", "a", "b"}));
}

TEST(StringUtilCutForMessage, KeepsShortValuesAndCutsLongOnesWithTheirLength) {
    const std::string a200(200, 'a');
    struct {
        std::string start;
        // May exceed the size of `start` when the caller holds only the beginning: "abc" of 7
        // bytes is marked as cut though it is short.
        size_t fullLength;
        std::string out;
    } const cases[] = {
        {"", 0, ""},
        {"short", 5, "short"},
        {a200, 200, a200},
        {a200 + "b", 201, a200 + "... (201 bytes)"},
        {a200 + std::string(99800, 'b'), 100000, a200 + "... (100000 bytes)"},
        // Only the start at hand: the full length still shows.
        {a200, 5000000, a200 + "... (5000000 bytes)"},
        {a200 + "tail", 5000000, a200 + "... (5000000 bytes)"},
        {"abc", 7, "abc... (7 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtil::cutForMessage(c.start, c.fullLength), c.out) << c.fullLength;
        // With the whole value at hand, the one-argument form must agree.
        if (c.start.size() == c.fullLength) {
            EXPECT_EQ(StringUtil::cutForMessage(c.start), c.out) << c.fullLength;
        }
    }
}

}  // namespace
