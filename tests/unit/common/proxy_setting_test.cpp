// The proxy URL as the application writes it, and what the transports are given.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ProxySetting.h"

namespace {

using com::vessik::speech::internal::parseProxyUrl;
using com::vessik::speech::internal::ProxySetting;

TEST(ProxySettingTest, AcceptedUrls) {
    struct Case {
        const char* text;
        const char* address;
        const char* user;
        const char* password;
    };
    const std::vector<Case> cases = {
        {"", "direct", "", ""},
        {"http://proxy.example:3128", "http://proxy.example:3128", "", ""},
        {"http://10.0.0.1:8080/", "http://10.0.0.1:8080", "", ""},
        {"http://proxy.example", "http://proxy.example:80", "", ""},
        {"http://[::1]:3128", "http://[::1]:3128", "", ""},
        {"http://alice:s3cret@proxy:3128", "http://proxy:3128", "alice", "s3cret"},
        // Percent-encoded credentials, an '@' and a ':' in the password included.
        {"http://al%69ce:p%40ss:w%3Ard@proxy:3128", "http://proxy:3128", "alice", "p@ss:w:rd"},
        {"http://bob@proxy:1", "http://proxy:1", "bob", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ProxySetting p;
        std::string error;
        ASSERT_TRUE(parseProxyUrl(c.text, p, error)) << error;
        EXPECT_EQ(p.address(), c.address);
        EXPECT_EQ(p.user, c.user);
        EXPECT_EQ(p.password, c.password);
        EXPECT_EQ(p.enabled, std::string(c.text) != "");
    }
}

TEST(ProxySettingTest, RefusedUrlsLeaveTheSettingAndNeverQuoteCredentials) {
    const std::vector<std::string> cases = {
        "proxy:3128",                        // no scheme
        "https://proxy:3128",                // TLS to the proxy is not supported
        "socks5://proxy:1080",               //
        "http://",                           // no host
        "http://proxy:0",                    // port out of range
        "http://proxy:65536",                //
        "http://proxy:12ab",                 //
        "http://proxy:3128/path",            // a path has no meaning here
        "http://pro xy:3128",                // a space
        "http://proxy:3128\r\nX-Evil: 1",    // a header smuggled in
        "http://[::1:3128",                  // unclosed bracket
        "http://:secretpw@proxy:3128",       // no user name
        "http://a%3Ab:secretpw@proxy:3128",  // ':' in the user name
        "http://u:secret%4@proxy:3128",      // broken escape
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        ProxySetting p;
        std::string error;
        ASSERT_TRUE(parseProxyUrl("http://kept:1", p, error));
        EXPECT_FALSE(parseProxyUrl(text, p, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        EXPECT_EQ(p.address(), "http://kept:1");
    }
}

}  // namespace
