// GCC 12 reports a false -Wmaybe-uninitialized inside <regex>'s std::function when sanitizers
// are on; it is a known compiler bug, not a fault of this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <vessik/speech/signer.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/RunLog.h"

namespace {

// A signature is 32 bytes written as 64 lower-case hex digits. It is used with regex_match, which
// must match the whole text.
const std::regex kHex64("[0-9a-f]{64}");

// Returns an empty string when the request is unsigned. Stopping at the first match is enough,
// because a request holds one header per key regardless of case.
std::string authorizationOf(const RequestParams& r) {
    for (const Header& h : *r.getHeaders()) {
        if (toLowerCaseStr(h.getKey()) == "authorization") return h.getValue();
    }
    return "";
}

// Signing vectors computed outside the library: tests/unit/signing/vectors/make_signing_vectors.py
// (python3 hashlib/hmac) wrote them, tests/unit/signing/vectors/check_with_openssl.sh re-checks
// them.
struct Vector {
    // The map expected is keyed by signing stage, such as "canonical_uri" or "string_to_sign".
    // Tests read it with at(), which throws if the vector file lacks a stage instead of comparing
    // with an empty text.
    std::string name, accessKey, secretKey, method, host, uri, query, payload;
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::string> expected;

    // Builds a new request on each call, because initHeaders and createSignature add headers to
    // the one they are given.
    RequestParams request() const {
        RequestParams r(method, host, uri, query, payload);
        for (const auto& h : headers) r.addHeader(h.first, h.second);
        return r;
    }
};

// Yields an empty list when the file is missing or is not a JSON array, and SetUp turns that into
// a failure. The members read below must exist, since RapidJSON's operator[] asserts on a missing
// name. Texts are taken as C strings, so a vector cannot carry a zero byte.
std::vector<Vector> loadVectors() {
    // RASR_SOURCE_DIR has to be a string literal, as it is joined to the path at compile time.
    std::ifstream in(RASR_SOURCE_DIR "/tests/unit/signing/vectors/signing_vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    doc.Parse(text.str().c_str());
    std::vector<Vector> out;
    if (doc.HasParseError() || !doc.IsArray()) return out;
    for (const auto& c : doc.GetArray()) {
        Vector v;
        v.name = c["name"].GetString();
        v.accessKey = c["access_key"].GetString();
        v.secretKey = c["secret_key"].GetString();
        v.method = c["method"].GetString();
        v.host = c["host"].GetString();
        v.uri = c["uri"].GetString();
        v.query = c["query"].GetString();
        v.payload = c["payload"].GetString();
        // Headers are an array of key and value pairs, not an object, and are added to the request
        // in file order.
        for (const auto& h : c["headers"].GetArray()) {
            v.headers.emplace_back(h[0].GetString(), h[1].GetString());
        }
        for (const auto& m : c["expected"].GetObject()) {
            v.expected[m.name.GetString()] = m.value.GetString();
        }
        out.push_back(v);
    }
    return out;
}

class SignerVectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mVectors = loadVectors();
        // A fatal failure in SetUp keeps the test body from running, so the loops over the vectors
        // cannot pass by having nothing to check. The number must be changed along with the file
        // when a vector is added or removed.
        ASSERT_EQ(mVectors.size(), 4u) << "signing_vectors.json missing or unreadable";
    }
    std::vector<Vector> mVectors;
};

// Each stage takes its input from the vector file, not from the stage before it, so a fault is
// reported at the stage that has it.
TEST_F(SignerVectorTest, CanonicalPartsMatch) {
    for (const auto& v : mVectors) {
        SCOPED_TRACE(v.name);
        Signer signer(v.accessKey, v.secretKey);
        std::string uri = v.uri, query = v.query, payload = v.payload;
        EXPECT_EQ(signer.getCanonicalURI(uri), v.expected.at("canonical_uri"));
        EXPECT_EQ(signer.getCanonicalQueryString(query), v.expected.at("canonical_query"));

        RequestParams r = v.request();
        // Must come before the headers are read: it adds Host when the vector has none, and the
        // expected texts include it.
        r.initHeaders();
        EXPECT_EQ(signer.getCanonicalHeaders(r.getHeaders()), v.expected.at("canonical_headers"));
        EXPECT_EQ(signer.getSignedHeaders(r.getHeaders()), v.expected.at("signed_headers"));
        // With this marker the vector's payload_hash is not a digest, so there is nothing for
        // getHexHash to match.
        if (v.expected.at("payload_hash") != "UNSIGNED-PAYLOAD") {
            EXPECT_EQ(signer.getHexHash(payload), v.expected.at("payload_hash"));
        }
    }
}

TEST_F(SignerVectorTest, CanonicalRequestMatches) {
    for (const auto& v : mVectors) {
        SCOPED_TRACE(v.name);
        Signer signer(v.accessKey, v.secretKey);
        RequestParams r = v.request();
        r.initHeaders();
        // The signed header list comes from the file, while the header lines are built from the
        // request, which is why initHeaders is still needed first.
        EXPECT_EQ(signer.getCanonicalRequest(v.expected.at("signed_headers"), v.method, v.uri,
                                             v.query, r.getHeaders(), v.payload),
                  v.expected.at("canonical_request"));
    }
}

TEST_F(SignerVectorTest, StringToSignMatches) {
    for (const auto& v : mVectors) {
        SCOPED_TRACE(v.name);
        Signer signer(v.accessKey, v.secretKey);
        RequestParams r = v.request();
        // The date that goes into the string to sign is the one initHeaders returns, so it agrees
        // with the date header of the same request.
        const std::string date = r.initHeaders();
        EXPECT_EQ(
            signer.getStringToSign("SDK-HMAC-SHA256", date, v.expected.at("canonical_request")),
            v.expected.at("string_to_sign"));
    }
}

TEST_F(SignerVectorTest, SignatureMatches) {
    for (const auto& v : mVectors) {
        SCOPED_TRACE(v.name);
        Signer signer(v.accessKey, v.secretKey);
        EXPECT_EQ(signer.getSignature(v.secretKey.c_str(), v.expected.at("string_to_sign")),
                  v.expected.at("signature"));
    }
}

TEST_F(SignerVectorTest, CreateSignatureAddsTheAuthorizationHeader) {
    for (const auto& v : mVectors) {
        SCOPED_TRACE(v.name);
        Signer signer(v.accessKey, v.secretKey);
        RequestParams r = v.request();
        // createSignature both returns the signature and changes the request it is given, so the
        // two results are checked separately.
        EXPECT_EQ(signer.createSignature(&r), v.expected.at("signature"));
        EXPECT_EQ(authorizationOf(r), v.expected.at("authorization"));
        // Application headers, plus Host (when missing) and Authorization: nothing else.
        size_t expectedCount = v.headers.size() + 1;
        // A vector with two headers and no host must end with four: its own two, Host and
        // Authorization. The search ignores case, as the request does.
        bool hasHost = false;
        for (const auto& h : v.headers) hasHost = hasHost || toLowerCaseStr(h.first) == "host";
        if (!hasHost) ++expectedCount;
        EXPECT_EQ(r.getHeaders()->size(), expectedCount);
    }
}

// The path gets a closing slash if it has none, and an empty path becomes "/". It is encoded
// without being decoded first, so the percent sign in "/a%41" turns into "%25" and gives
// "/a%2541/". Repeated slashes are kept.
TEST(SignerTest, CanonicalUriTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/api/abc", "/api/abc/"},
        {"/api/abc/", "/api/abc/"},
        {"/a b", "/a%20b/"},
        {"/a%41", "/a%2541/"},
        {"/\xE4", "/%E4/"},
        {"/a+b=c&d", "/a%2Bb%3Dc%26d/"},
        {"//x//", "//x//"},
        {"no-slash", "no-slash/"},
    };
    Signer signer;
    for (auto c : cases) EXPECT_EQ(signer.getCanonicalURI(c.first), c.second) << c.first;
}

// Unlike the path, query text is decoded before it is encoded: "%7e" becomes "~", which needs no
// encoding, and "%2F" and "/" both end as "%2F". Each part is split at its first "=", so "k=v=w"
// has the value "v=w". An empty part before another gives "=", while one after a final "&" adds
// nothing. Sorting is by byte value, hence "A", "_", "a", and then by value for equal keys.
TEST(SignerTest, CanonicalQueryStringFromTextTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"b=2&a=1&a=0", "a=0&a=1&b=2"},
        {"x", "x="},
        {"a=1&", "a=1"},
        {"a=1&&b=2", "=&a=1&b=2"},
        {"&a=1", "=&a=1"},
        {"&", "="},
        {"q=a+b", "q=a%20b"},
        {"k=v=w", "k=v%3Dw"},
        {"k=%7e", "k=~"},
        {"p=%2F", "p=%2F"},
        {"p=/", "p=%2F"},
        {"A=1&a=2&_=3", "A=1&_=3&a=2"},
        {"a%20b=%zz", "a%20b=zz"},
        {"k=b&k=a&k=b", "k=a&k=b&k=b"},
        {"=v", "=v"},
    };
    Signer signer;
    for (auto c : cases) EXPECT_EQ(signer.getCanonicalQueryString(c.first), c.second) << c.first;
}

// The map forms neither encode nor decode, so callers must pass entries already in their final
// form. Values of one key are sorted as text, which puts "10" between "1" and "2", and a key with
// an empty list adds nothing.
TEST(SignerTest, CanonicalQueryStringFromMapsWritesEntriesAsTheyAre) {
    Signer signer;
    std::map<std::string, std::vector<std::string>> lists;
    EXPECT_EQ(signer.getCanonicalQueryString(lists), "");
    lists["b"] = {"2", "10", "1"};
    lists["a b"] = {"x"};
    lists["c"] = {};
    EXPECT_EQ(signer.getCanonicalQueryString(lists), "a b=x&b=1&b=10&b=2");
    // The map's own lists are not reordered.
    EXPECT_EQ(lists["b"], (std::vector<std::string>{"2", "10", "1"}));

    std::map<std::string, std::string> single;
    EXPECT_EQ(signer.getCanonicalQueryString(single), "");
    single["z"] = "1";
    single["a"] = "%2F/";
    EXPECT_EQ(signer.getCanonicalQueryString(single), "a=%2F/&z=1");
}

// Spaces go from both ends of a value, but inner spaces and tabs stay. A value of spaces alone
// still gives a line, and its name stays in the signed list. Names are lowered while values keep
// their case.
TEST(SignerTest, CanonicalHeadersTrimSpacesOnly) {
    RequestParams r;
    r.addHeader("X-Pad", "  v  a  ");
    r.addHeader("x-tab", "\tv");
    r.addHeader("X-Empty", "   ");
    r.addHeader("X-Case", "MiXeD");
    Signer signer;
    EXPECT_EQ(signer.getCanonicalHeaders(r.getHeaders()),
              "x-case:MiXeD\nx-empty:\nx-pad:v  a\nx-tab:\tv\n");
    EXPECT_EQ(signer.getSignedHeaders(r.getHeaders()), "x-case;x-empty;x-pad;x-tab");

    const RequestParams none;
    EXPECT_EQ(signer.getCanonicalHeaders(none.getHeaders()), "");
    EXPECT_EQ(signer.getSignedHeaders(none.getHeaders()), "");
}

// The header's value takes the place of the payload's hash in the canonical request, so "body" is
// not hashed. It is not trimmed there, although the canonical header lines are.
TEST(SignerTest, ContentSha256HeaderIsUsedAsItStands) {
    Signer signer;
    RequestParams r("POST", "h", "/", "", "body");
    r.addHeader("x-sdk-CONTENT-sha256", " Not-Trimmed ");
    const std::string cr =
        signer.getCanonicalRequest("sh", "POST", "/", "", r.getHeaders(), "body");
    // The payload hash is the last part of the canonical request and has no newline after it, so
    // the text behind the last newline is that part.
    const std::string lastLine = cr.substr(cr.rfind('\n') + 1);
    EXPECT_EQ(lastLine, " Not-Trimmed ");
}

TEST(SignerTest, ApplicationDateIsSignedAndNoSecondDateAdded) {
    Signer signer("ak", "sk");
    RequestParams r("GET", "h.example", "/x", "");
    r.addHeader("X-Sdk-Date", "20200101T000000Z");
    r.addHeader("Content-type", "application/json");
    signer.createSignature(&r);
    // The list must start right after the access key, at offset 27 for "ak". A different list
    // would make find return npos, so the position and the content are checked together. Host
    // appears because createSignature adds it.
    EXPECT_EQ(authorizationOf(r).find("SignedHeaders=content-type;host;x-sdk-date,"),
              std::string("SDK-HMAC-SHA256 Access=ak, ").size());
    int dates = 0;
    for (const Header& h : *r.getHeaders()) {
        if (toLowerCaseStr(h.getKey()) == "x-sdk-date") {
            ++dates;
            EXPECT_EQ(h.getValue(), "20200101T000000Z");
        }
    }
    EXPECT_EQ(dates, 1);
}

TEST(SignerTest, SignatureWithoutApplicationDate) {
    Signer signer("AKID", "the-secret-key");
    RequestParams r("GET", "rasr.example.test", "/v1/p/rasr/short-stream", "");
    const std::string signature = signer.createSignature(&r);
    EXPECT_TRUE(std::regex_match(signature, kHex64)) << signature;

    std::string date;
    for (const Header& h : *r.getHeaders()) {
        if (h.getKey() == "X-Sdk-Date") date = h.getValue();
    }
    // A date such as "20240102T030405Z" has 16 characters. The check is fatal because the second
    // signing below reuses this date.
    ASSERT_EQ(date.size(), 16u);

    // The same request, keys and date sign the same.
    RequestParams again("GET", "rasr.example.test", "/v1/p/rasr/short-stream", "");
    // The captured date is set explicitly, since two requests that each took the current time
    // could fall in different seconds and sign differently.
    again.addHeader("X-Sdk-Date", date);
    EXPECT_EQ(Signer("AKID", "the-secret-key").createSignature(&again), signature);
    EXPECT_EQ(authorizationOf(again), authorizationOf(r));

    const std::string auth = authorizationOf(r);
    EXPECT_EQ(auth,
              "SDK-HMAC-SHA256 Access=AKID, SignedHeaders=host;x-sdk-date, Signature=" + signature);
    // Only the access key may appear in the header; the secret key must not be sent with the
    // request.
    EXPECT_EQ(auth.find("the-secret-key"), std::string::npos);
}

TEST(SignerTest, EmptyKeysStillSign) {
    Signer signer;
    RequestParams r;
    const std::string signature = signer.createSignature(&r);
    EXPECT_TRUE(std::regex_match(signature, kHex64)) << signature;
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(authorizationOf(r).rfind("SDK-HMAC-SHA256 Access=, SignedHeaders=host;x-sdk-date, "
                                       "Signature=",
                                       0),
              0u);
}

TEST(SignerTest, SignatureCoversTheWholeStringToSign) {
    Signer signer;
    const char message[] = "SDK-HMAC-SHA256\n2024\0date\nabc";
    // python3 -c 'import hmac,hashlib;print(hmac.new(b"key",
    //     b"SDK-HMAC-SHA256\n2024\0date\nabc",hashlib.sha256).hexdigest())'
    EXPECT_EQ(signer.getSignature("key", std::string(message, sizeof message - 1)),
              "d8f27091b32cac84fa78a5e36f900546c2f71f94dcc9a3b74e21223c6e25a844");
}

// The key is 15 bytes: 7, a zero byte, and 7 more. The refusal has to come before any header is
// added, so the request stays as empty as it was, and an empty signature is the caller's only sign
// of it in the return value. The log gives the reason but neither half of the key.
TEST(SignerTest, SecretKeyWithAZeroByteIsRefusedAndSignsNothing) {
    Signer signer("ak", std::string("SK-HEAD\0SK-TAIL", 15));
    RequestParams r("GET", "h", "/", "");
    EXPECT_EQ(signer.createSignature(&r), "");
    EXPECT_TRUE(r.getHeaders()->empty());

    const std::string log = rasr_test::runLog();
    EXPECT_NE(log.find("Signer refuses a secret key that contains a zero byte"), std::string::npos);
    EXPECT_EQ(log.find("SK-HEAD"), std::string::npos);
    EXPECT_EQ(log.find("SK-TAIL"), std::string::npos);
}

// The second call signs a request that already has an Authorization header, so its signature
// covers that header too. Since adding an existing key changes nothing, the header keeps the first
// signature and the second is only returned. A request meant to be signed afresh has to be built
// anew.
TEST(SignerTest, SecondSignatureKeepsTheFirstAuthorization) {
    Signer signer("ak", "sk");
    RequestParams r("GET", "h", "/", "");
    r.addHeader("X-Sdk-Date", "20240102T030405Z");
    const std::string first = signer.createSignature(&r);
    const std::string firstAuth = authorizationOf(r);
    const std::string second = signer.createSignature(&r);
    EXPECT_NE(second, first);  // the first Authorization header is now signed too
    EXPECT_EQ(authorizationOf(r), firstAuth);
    EXPECT_EQ(signer.getSignedHeaders(r.getHeaders()), "authorization;host;x-sdk-date");
}

// The threads share only the Signer; each signing has its own request. With the date fixed, the
// 800 signatures must equal the one made beforehand by a separate Signer.
TEST(SignerTest, OneSignerSignsOnManyThreads) {
    Signer signer("ak", "sk");
    RequestParams reference("GET", "h", "/p", "a=1");
    reference.addHeader("X-Sdk-Date", "20240102T030405Z");
    const std::string expected = Signer("ak", "sk").createSignature(&reference);

    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counters need no lock, and they are read
    // after the joins.
    std::vector<int> wrong(4, 0);
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) {
                RequestParams r("GET", "h", "/p", "a=1");
                r.addHeader("X-Sdk-Date", "20240102T030405Z");
                if (signer.createSignature(&r) != expected) ++wrong[i];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(wrong[i], 0);
}

}  // namespace
