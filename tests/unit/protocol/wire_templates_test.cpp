// The JSON texts the library writes from application values: the identity request body against
// an independent copy of its template, and the one string escaper behind every quoted value.
// The settings and the START command are checked through setConfig (rasr_client_setup_test) and
// on the wire (streaming_client_test).

#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "common/JsonWrite.h"
#include "protocol/WireTemplates.h"
#include "support/HttpRequests.h"

namespace internal = com::vessik::speech::internal;

namespace {

using rasr_test::expectedIdentityBody;

struct Credentials {
    std::string user, password, domain, project;
};

// Parses the body and checks the structure the identity service expects; returns the four values.
Credentials parseIdentityBody(const std::string& body) {
    rapidjson::Document d;
    d.Parse(body.c_str(), body.size());
    EXPECT_FALSE(d.HasParseError()) << body;
    if (d.HasParseError()) return {};
    EXPECT_TRUE(d.IsObject());
    EXPECT_EQ(d.MemberCount(), 1u);
    const auto& auth = d["auth"];
    EXPECT_EQ(auth.MemberCount(), 2u);
    const auto& identity = auth["identity"];
    EXPECT_EQ(identity.MemberCount(), 2u);
    const auto& methods = identity["methods"];
    EXPECT_TRUE(methods.IsArray());
    EXPECT_EQ(methods.Size(), 1u);
    EXPECT_STREQ(methods[0].GetString(), "password");
    const auto& user = identity["password"]["user"];
    EXPECT_EQ(identity["password"].MemberCount(), 1u);
    EXPECT_EQ(user.MemberCount(), 3u);
    EXPECT_EQ(user["domain"].MemberCount(), 1u);
    const auto& project = auth["scope"]["project"];
    EXPECT_EQ(auth["scope"].MemberCount(), 1u);
    EXPECT_EQ(project.MemberCount(), 1u);
    auto str = [](const rapidjson::Value& v) {
        return std::string(v.GetString(), v.GetStringLength());
    };
    return {str(user["name"]), str(user["password"]), str(user["domain"]["name"]),
            str(project["name"])};
}

TEST(HttpIdentityBody, IsTheTemplateByteForByteForPlainValues) {
    const Credentials c{"alice", "s3cret-pass", "example-domain", "p1"};
    const std::string body = internal::identityRequestBody(c.user, c.password, c.domain, c.project);
    EXPECT_EQ(body, expectedIdentityBody(c.user, c.password, c.domain, c.project));
    EXPECT_EQ(body.size(),
              1195u - 37u + c.user.size() + c.password.size() + c.domain.size() + c.project.size());
    EXPECT_EQ(body.find_first_of("\r\n\t"), std::string::npos);
    const Credentials parsed = parseIdentityBody(body);
    EXPECT_EQ(parsed.user, c.user);
    EXPECT_EQ(parsed.password, c.password);
    EXPECT_EQ(parsed.domain, c.domain);
    EXPECT_EQ(parsed.project, c.project);

    EXPECT_EQ(internal::identityRequestBody("", "", "", "").size(), 1195u - 37u);
}

TEST(HttpIdentityBody, ValuesAreEscapedAndNeverReinterpreted) {
    const Credentials cases[] = {
        {"bob", "pa\"ss\\word", "d", "p"},
        // Another placeholder's name inside a value is inserted as it is.
        {"PASSWORD", "DOMAINNAME", "PROJECTNAME", "USERNAME"},
        // An attempt to add members stays inside its string.
        {"u\", \"admin\": \"yes", "x", "d\"}, \"extra\": {\"a\": \"b", "p"},
        {"tab\there", "line\nbreak\r", std::string("nul\0byte", 8), "\x01\x1f"},
        {"utf8-\xc3\xa9", "\xe2\x82\xac", "d", "p"},
    };
    for (const Credentials& c : cases) {
        const std::string body =
            internal::identityRequestBody(c.user, c.password, c.domain, c.project);
        const Credentials parsed = parseIdentityBody(body);
        EXPECT_EQ(parsed.user, c.user) << body;
        EXPECT_EQ(parsed.password, c.password) << body;
        EXPECT_EQ(parsed.domain, c.domain) << body;
        EXPECT_EQ(parsed.project, c.project) << body;
    }
    EXPECT_EQ(internal::identityRequestBody("PASSWORD", "x", "d", "p"),
              expectedIdentityBody("PASSWORD", "x", "d", "p"));
    EXPECT_EQ(internal::identityRequestBody("u", "a\"b\\c", "d", "p"),
              expectedIdentityBody("u", "a\\\"b\\\\c", "d", "p"));
}

// The escaper is RapidJSON's writer: quotes, backslashes and controls escaped; 0x7F and every byte
// of 0x80 and above, valid UTF-8 or not, pass as they are, since the library converts no encoding.
TEST(JsonEscaped, EscapesWhatJsonRequiresAndPassesEveryOtherByte) {
    struct {
        const char* name;
        std::string value;
        std::string escaped;
    } const cases[] = {
        {"empty", "", ""},
        {"plain", "abc 123", "abc 123"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"slash stays", "a/b", "a/b"},
        {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"other controls", std::string("\0\x01\x0b\x1f", 4), "\\u0000\\u0001\\u000B\\u001F"},
        {"DEL", "\x7f", "\x7f"},
        {"UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa4", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa4"},
        {"invalid UTF-8", "\xff\xfe\xc3 \x80", "\xff\xfe\xc3 \x80"},
    };
    for (const auto& c : cases) {
        const std::string escaped = internal::jsonEscaped(c.value);
        EXPECT_EQ(escaped, c.escaped) << c.name;
        const std::string json = "\"" + escaped + "\"";
        rapidjson::Document doc;
        doc.Parse(json.c_str(), json.size());
        ASSERT_FALSE(doc.HasParseError()) << c.name;
        EXPECT_EQ(std::string(doc.GetString(), doc.GetStringLength()), c.value) << c.name;
    }
}

}  // namespace
