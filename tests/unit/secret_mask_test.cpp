// Credentials masked before a bounded excerpt is made: whole occurrences anywhere, and, in a text
// that is only the start of a longer one, a secret's first bytes at its very end.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SecretMask.h"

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

// A secret that contains itself shifted ("aaaa" in "aaaaaa") must not loop or leave bytes.
TEST(SecretMask, ARepetitiveSecretLeavesNoneOfItsBytes) {
    EXPECT_EQ(maskSecrets("xaaaaaaaay", {"aaaa"}), "x******y");
    // The longest start of the secret that the text ends with goes, not only its last bytes.
    EXPECT_EQ(maskSecrets("xaaaaaa", {"aaaaaa!"}, true), "x***");
}

}  // namespace
