// The one reading of a service URI that signing and the transport share: what each part is, the
// Host header value that goes on the wire, and the texts that are refused because websocketpp
// would read them otherwise than they are written.

#include "transport/ServiceUri.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <websocketpp/uri.hpp>

namespace {

using com::vessik::speech::internal::parseServiceUri;
using com::vessik::speech::internal::ServiceUri;

TEST(ServiceUri, PartsAndTheHostHeaderSent) {
    struct Case {
        std::string text;
        std::string host, hostName;
        uint16_t port;
        std::string path, query, hostHeader;
    };
    const Case cases[] = {
        {"wss://127.0.0.1/v1/p/rasr/short-stream", "127.0.0.1", "127.0.0.1", 443,
         "/v1/p/rasr/short-stream", "", "127.0.0.1"},
        {"wss://127.0.0.1:443/v1/p", "127.0.0.1", "127.0.0.1", 443, "/v1/p", "", "127.0.0.1"},
        {"wss://127.0.0.1:8443/v1/p", "127.0.0.1", "127.0.0.1", 8443, "/v1/p", "",
         "127.0.0.1:8443"},
        {"wss://[::1]:8443/v1/p", "[::1]", "::1", 8443, "/v1/p", "", "[::1]:8443"},
        {"wss://[::1]/v1/p", "[::1]", "::1", 443, "/v1/p", "", "[::1]"},
        {"wss://[::1]:443/v1/p", "[::1]", "::1", 443, "/v1/p", "", "[::1]"},
        {"wss://[2001:DB8::a]:9/x", "[2001:DB8::a]", "2001:DB8::a", 9, "/x", "", "[2001:DB8::a]:9"},
        {"wss://Svc.EXAMPLE:8443/v1/p", "Svc.EXAMPLE", "Svc.EXAMPLE", 8443, "/v1/p", "",
         "Svc.EXAMPLE:8443"},
        {"wss://h/v1/p?b=2&a=x%20y", "h", "h", 443, "/v1/p", "b=2&a=x%20y", "h"},
        {"wss://h/v1/p?", "h", "h", 443, "/v1/p", "", "h"},
        {"wss://h", "h", "h", 443, "/", "", "h"},
        {"wss://h:8443", "h", "h", 8443, "/", "", "h:8443"},
        {"ws://h:80/x", "h", "h", 80, "/x", "", "h"},
        {"ws://h:443/x", "h", "h", 443, "/x", "", "h:443"},
        {"https://127.0.0.1:443/v1/p/asr/short-audio", "127.0.0.1", "127.0.0.1", 443,
         "/v1/p/asr/short-audio", "", "127.0.0.1"},
        {"http://h:8080/x?q", "h", "h", 8080, "/x", "q", "h:8080"},
        {"wss://h//v1/p", "h", "h", 443, "//v1/p", "", "h"},
    };
    for (const Case& c : cases) {
        const ServiceUri u = parseServiceUri(c.text);
        ASSERT_TRUE(u.valid) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.hostName, c.hostName) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
        EXPECT_EQ(u.query, c.query) << c.text;
        EXPECT_EQ(u.hostHeader, c.hostHeader) << c.text;
        // The transport gives websocketpp a URI built from these parts, whose host is the one
        // written: the Host line websocketpp writes from it is the value signed.
        const websocketpp::uri wire(u.scheme, u.host, u.port, u.resource);
        EXPECT_EQ(wire.get_host_port(), u.hostHeader) << c.text;
    }
}

// Texts that websocketpp reads leniently, or that could not go on a request line as written.
TEST(ServiceUri, RefusesWhatWouldBeReadOtherwiseThanWritten) {
    const std::string refused[] = {
        "",
        "svc.example:443/v1/p",      // no scheme
        "WSS://h/x",                 // websocketpp knows lower-case schemes only
        "ftp://h/x",                 //
        "wss://",                    // no host
        "wss:///x",                  //
        "wss://:8443/x",             //
        "wss://h:443abc/x",          // atoi would read 443
        "wss://h:+443/x",            //
        "wss://h:0443/x",            // not the plain spelling of the port
        "wss://h:/x",                // empty port
        "wss://h:0/x",               // out of range
        "wss://h:65536/x",           //
        "wss://h:99999999999999/x",  //
        "wss://h:1:2/x",             //
        "wss://user@h/x",            // userinfo would be taken for the host
        "wss://h?q=1",               // the query would be taken for the host
        "wss://h%2Eexample/x",       // escapes in a host name
        "wss://[::1/x",              // unclosed literal
        "wss://[::1]x/y",            //
        "wss://[not-an-address]/x",  //
        "wss://[fe80::1%25eth0]/x",  // zone identifiers are not sent in a Host header
        "wss://[127.0.0.1]/x",       //
        "wss://h/x#frag",            // a fragment is never sent
        "wss://h/a b",               // would split the request line
        std::string("wss://h/a\0b", 11),
        "wss://h/a\r\nX-Injected: 1",  //
        "wss://h\t/x",                 //
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(parseServiceUri(text).valid) << text;
    }
}

}  // namespace
