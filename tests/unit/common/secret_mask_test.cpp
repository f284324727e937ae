// Credentials masked before a bounded excerpt is made: whole occurrences anywhere, and, in a text
// that is only the start of a longer one, a secret's first bytes at its very end.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/SecretMask.h"

namespace {

using com::vessik::speech::internal::maskSecrets;

TEST(SecretMask, MasksWholeSecretsAndACutOneAtTheEnd) {
    const std::string tok = "tok-S3CRET-4711";
    const std::vector<std::string> secrets = {tok, "", "sk-77"};
    struct Case {
        const char* name;
        std::string text;
        bool truncated;
        std::string expected;
    };
    const Case cases[] = {
        {"none", "nothing secret", false, "nothing secret"},
        {"whole, twice", "a " + tok + " b " + tok, false, "a *** b ***"},
        {"adjacent", tok + tok, false, "******"},
        {"second secret", "key sk-77!", false, "key ***!"},
        {"start at the end of a cut text", "token tok-S3CR", true, "token ***"},
        {"all but its last byte", "token " + tok.substr(0, tok.size() - 1), true, "token ***"},
        {"four bytes of it", "token tok-", true, "token ***"},
        {"three bytes say nothing", "token to", true, "token to"},
        {"a whole one at the end stays one mask", "token " + tok, true, "token ***"},
        {"start at the end of a whole text is no secret", "token tok-S3CR", false,
         "token tok-S3CR"},
        {"the mask itself is not matched again", "***", true, "***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(maskSecrets(c.text, secrets, c.truncated), c.expected);
    }
}

// A peer echoes the request in the notation of its reply: JSON-escaped (any character may be a
// \u escape, one beyond the BMP a surrogate pair) or percent-encoded; a cut may fall inside an
// escape.
TEST(SecretMask, MasksSecretsInTheNotationsAPeerEchoesThemIn) {
    const std::string pw = "p\"w/\\d \xc3\xa9\xf0\x9f\x94\x91!";  // p"w/\d é🔑!
    const std::string tok = "tok-S3CRET+4711";
    const std::vector<std::string> secrets = {pw, tok};
    struct Case {
        const char* name;
        std::string text;
        bool truncated;
        std::string expected;
    };
    const Case cases[] = {
        {"JSON-escaped", R"({"password":"p\"w\/\\d \u00e9\ud83d\udd11!"})", false,
         R"({"password":"***"})"},
        {"JSON-escaped with raw UTF-8", "{\"p\":\"p\\\"w/\\\\d \xc3\xa9\xf0\x9f\x94\x91!\"}", false,
         "{\"p\":\"***\"}"},
        {"every character a \\u escape", R"(x \u0074\u006F\u006b-S3CRET+4711 y)", false, "x *** y"},
        {"percent-encoded", "token=tok-S3CRET%2B4711&x=1", false, "token=***&x=1"},
        {"form-encoded", "pw=p%22w%2F%5Cd+%C3%A9%F0%9F%94%91%21", false, "pw=***"},
        {"a cut inside a \\u escape", R"(token \u0074ok-S3\u00)", true, "token ***"},
        {"a cut inside a percent escape", "token=tok-S3CRET%2", true, "token=***"},
        {"a cut just after an escape", "token=tok-S3CRET%2B", true, "token=***"},
        {"an escape of something else stays", R"(a \u0041 and %41)", true, R"(a \u0041 and %41)"},
        {"a lone backslash and percent stay", "50% \\ tok", true, "50% \\ tok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(maskSecrets(c.text, secrets, c.truncated), c.expected);
    }
}

// A secret that contains itself shifted ("aaaa" in "aaaaaa") must not loop or leave bytes.
TEST(SecretMask, ARepetitiveSecretLeavesNoneOfItsBytes) {
    EXPECT_EQ(maskSecrets("xaaaaaaaay", {"aaaa"}), "x******y");
    // The longest start of the secret that the text ends with goes, not only its last bytes.
    EXPECT_EQ(maskSecrets("xaaaaaa", {"aaaaaa!"}, true), "x***");
}

}  // namespace
