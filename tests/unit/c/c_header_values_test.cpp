// The C interface's guard on the values that become header lines or the request line: the signer
// refuses a method, host, port, path or content type that could end a line early or forge
// another, and the HTTP and stream functions refuse such a token, project or host, each with
// RASR_ERR_INVALID_ARGUMENT and a text that names the argument but never quotes it.

#include <string>

#include <gtest/gtest.h>

#include <vessik/speech/speech_c.h>

namespace {

// Frees the handle whenever the test leaves scope, including an early return from an ASSERT. The
// constructor uses EXPECT because gtest's ASSERT macros contain a return and cannot stand in a
// constructor.
struct Signer {
    rasr_signer* handle = nullptr;
    Signer() { EXPECT_EQ(rasr_signer_new("AK-EXAMPLE", "sk-must-stay-out", &handle), RASR_OK); }
    ~Signer() { rasr_signer_free(handle); }
};

TEST(CHeaderValues, TheSignerRefusesWhatCouldBreakARequestLine) {
    struct Case {
        const char* name;
        const char* method;
        const char* url;
        const char* contentType;
        rasr_status expected;
        const char* errorNames;  // what the error text says (for a refusal)
    };
    // The first four rows must pass, which keeps the guard from refusing too much: a tab is legal
    // within a header value, and a null content type is accepted. CRLF, LF and CR are tried
    // separately because each may be read as a line end. 65536 is one past the highest 16-bit
    // port, and the longer number does not fit 32 bits, where a conversion could wrap to a valid
    // port. "44x" shows that leading digits are not enough, and "h:/p" that a colon needs a port
    // after it.
    const Case cases[] = {
        {"plain", "POST", "https://h.example/v1/p?a=1", "application/json", RASR_OK, ""},
        {"port", "GET", "https://h.example:8443/v1/p", nullptr, RASR_OK, ""},
        {"v6 with port", "POST", "https://[::1]:8443/v1/p", nullptr, RASR_OK, ""},
        {"tab in content type", "POST", "https://h/p", "text/plain;\tq=1", RASR_OK, ""},
        {"CRLF in content type", "POST", "https://h/p", "x\r\nInjected: 1",
         RASR_ERR_INVALID_ARGUMENT, "content_type"},
        {"LF in content type", "POST", "https://h/p", "x\nInjected: 1", RASR_ERR_INVALID_ARGUMENT,
         "content_type"},
        {"CR in content type", "POST", "https://h/p", "x\rInjected: 1", RASR_ERR_INVALID_ARGUMENT,
         "content_type"},
        {"empty method", "", "https://h/p", nullptr, RASR_ERR_INVALID_ARGUMENT, "method"},
        {"space in method", "PO ST", "https://h/p", nullptr, RASR_ERR_INVALID_ARGUMENT, "method"},
        {"CRLF in method", "POST\r\nInjected: 1", "https://h/p", nullptr, RASR_ERR_INVALID_ARGUMENT,
         "method"},
        {"huge port", "POST", "https://h:99999999999999999/p", nullptr, RASR_ERR_INVALID_ARGUMENT,
         "port"},
        {"port 0", "POST", "https://h:0/p", nullptr, RASR_ERR_INVALID_ARGUMENT, "port"},
        {"port 65536", "POST", "https://h:65536/p", nullptr, RASR_ERR_INVALID_ARGUMENT, "port"},
        {"port not a number", "POST", "https://h:44x/p", nullptr, RASR_ERR_INVALID_ARGUMENT,
         "port"},
        {"empty port", "POST", "https://h:/p", nullptr, RASR_ERR_INVALID_ARGUMENT, "port"},
        {"CRLF in host", "POST", "https://h\r\nInjected: 1/p", nullptr, RASR_ERR_INVALID_ARGUMENT,
         "host"},
        {"CRLF in path", "POST", "https://h/p\r\nInjected: 1", nullptr, RASR_ERR_INVALID_ARGUMENT,
         "URL"},
        {"LF in query", "POST", "https://h/p?a=1\nInjected: 1", nullptr, RASR_ERR_INVALID_ARGUMENT,
         "URL"},
    };
    Signer signer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as null for each row, so the check after a refusal shows that the call handed out
        // no string.
        char* headers = nullptr;
        // The body is the two bytes "{}" in each row, so only the method, URL and content type can
        // change the outcome.
        const rasr_status got =
            rasr_signer_sign(signer.handle, c.method, c.url, "{}", 2, c.contentType, &headers);
        EXPECT_EQ(got, c.expected) << rasr_last_error();
        // Copied at once, so that the checks below work on the text left by this row's call.
        const std::string error = rasr_last_error();
        if (c.expected == RASR_OK) {
            // ASSERT stops the test here, since building a std::string from null is undefined.
            ASSERT_NE(headers, nullptr);
            EXPECT_NE(std::string(headers).find("Authorization: SDK-HMAC-SHA256 "),
                      std::string::npos);
        } else {
            EXPECT_EQ(headers, nullptr);
            EXPECT_NE(error.find(c.errorNames), std::string::npos) << error;
            // "Injected" stands after the line break in the forged values, so finding it would
            // mean the text quotes the input. Rows without that word, such as the port ones, are
            // really tested by the check above.
            EXPECT_EQ(error.find("Injected"), std::string::npos) << error;
        }
        // Refused rows get here too, with headers still null.
        rasr_string_free(headers);
    }
}

// The token, project and host of the other calls go into header lines too.
TEST(CHeaderValues, TokensProjectsAndHostsWithLineBreaksAreRefused) {
    // There is a marker on each side of the line break, so an error text that quotes either half
    // of the token is caught, by S3CRET or by Injected.
    const char* const kForged = "tok-S3CRET\r\nInjected: 1";
    rasr_http* http = nullptr;
    ASSERT_EQ(rasr_http_new(&http), RASR_OK);
    rasr_stream* stream = nullptr;
    ASSERT_EQ(rasr_stream_new("header-values", &stream), RASR_OK);
    char* out = nullptr;
    long status = 0;
    // Loopback port 1, so that a call using this URL which got past the check would at most try to
    // reach this machine.
    const std::string url = "https://127.0.0.1:1/v1/p/asr/short-audio";
    struct Case {
        const char* name;
        // The lambdas run in the loop, not while the table is built. They capture http, stream,
        // out and status by reference, so those must outlive the loop.
        std::function<rasr_status()> call;
        const char* errorNames;
    };
    // The stream rows share one handle, and each expects its init to be refused. A row that is
    // meant to succeed would need a stream of its own.
    const Case cases[] = {
        {"recognize token",
         [&] { return rasr_http_recognize_token(http, url.c_str(), kForged, "{}", 2, &out); },
         "token"},
        {"post token",
         [&] {
             return rasr_http_post_json_token(http, url.c_str(), kForged, "{}", 2, &status, &out);
         },
         "token"},
        {"URL of a token post",
         [&] {
             return rasr_http_post_json_token(http, "https://h/p\r\nInjected: 1", "t", "{}", 2,
                                              &status, &out);
         },
         "URL"},
        {"URL of the identity request",
         [&] {
             return rasr_http_get_token(http, "https://h/v3\nInjected: 1", "u", "p", "d", "pr",
                                        &out);
         },
         "URL"},
        {"stream token",
         [&] { return rasr_stream_init_token(stream, kForged, "p", "wss://h:1", RASR_MODE_SHORT); },
         "token"},
        {"stream project",
         [&] {
             return rasr_stream_init_token(stream, "t", "p\r\nInjected: 1", "wss://h:1",
                                           RASR_MODE_SHORT);
         },
         "project"},
        {"stream host",
         [&] {
             return rasr_stream_init_keys(stream, "ak", "sk", "p", "wss://h\r\nInjected: 1",
                                          RASR_MODE_SHORT);
         },
         "host"},
        {"stream access key",
         [&] {
             return rasr_stream_init_keys(stream, "ak\nInjected: 1", "sk", "p", "wss://h:1",
                                          RASR_MODE_SHORT);
         },
         "access key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), RASR_ERR_INVALID_ARGUMENT);
        const std::string error = rasr_last_error();
        EXPECT_NE(error.find(c.errorNames), std::string::npos) << error;
        EXPECT_EQ(error.find("S3CRET"), std::string::npos) << error;
        EXPECT_EQ(error.find("Injected"), std::string::npos) << error;
        // out is shared by the rows and not reset, so a string written by one call shows from that
        // row on.
        EXPECT_EQ(out, nullptr);
    }
    // The loop uses EXPECT, which carries on after a failure, so the handles are freed either way.
    rasr_stream_free(stream);
    rasr_http_free(http);
}

}  // namespace
