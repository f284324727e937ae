// Reading the reply of a one-shot recognition. The input's first line is the HTTP status in
// decimal, followed by " data" to read the signed variant's member; the rest of the input, after
// that line's "\n", is the reply body (any bytes).
//
// Properties: no crash and no exception for any body; the reply counts as not JSON exactly when
// the default JSON reader rejects the body (read up to its first NUL byte); a transcript comes
// only after status 200 and is the "result" member's string, an error text only after another
// status and is "error_code error_msg"; a reply of the wrong shape says why and carries no text.
// Collected within a bound, the body keeps whole pieces up to it, whether in a stream or, as for
// an identity reply, only its start.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <rapidjson/document.h>

#include "FuzzSupport.h"
#include "http/HttpReplies.h"

namespace {

namespace replies = com::vessik::speech::internal;

bool hasString(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) return false;
    const auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsString();
}

std::string stringAt(const rapidjson::Value& object, const char* name) {
    const auto it = object.FindMember(name);
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// The body in pieces of `piece` bytes through the bounded collection, into a stream and, as for
// an identity reply, with only its start kept: both take whole pieces up to the bound, refuse the
// first one over it, and keep the same first bytes.
void checkBoundedBody(const std::string& body, size_t piece, size_t limit) {
    std::stringstream stream;
    replies::ReplySink toStream;
    toStream.body = &stream;
    toStream.bodyLimit = limit;
    replies::ReplySink startOnly;
    startOnly.bodyLimit = limit;
    size_t taken = 0;
    for (size_t at = 0; at < body.size(); at += piece) {
        std::string a = body.substr(at, piece);
        std::string b = a;
        const size_t n = replies::boundedBody(&a[0], 1, a.size(), &toStream);
        const size_t m = replies::boundedBody(&b[0], 1, b.size(), &startOnly);
        FUZZ_CHECK(n == m, body);
        if (taken + a.size() > limit) {
            FUZZ_CHECK(n == 0 && toStream.overrun == replies::ReplySink::Body, body);
            break;
        }
        FUZZ_CHECK(n == a.size() && toStream.overrun == replies::ReplySink::None, body);
        taken += a.size();
    }
    FUZZ_CHECK(toStream.bodyBytes == taken && startOnly.bodyBytes == taken, body);
    FUZZ_CHECK(stream.str() == body.substr(0, taken), body);
    FUZZ_CHECK(startOnly.bodyStart == body.substr(0, std::min<size_t>(taken, 200)), body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rasr_fuzz::capturedLog().messages.clear();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    const std::string head = input.substr(0, nl);
    const std::string body = nl == std::string::npos ? std::string() : input.substr(nl + 1);
    const long status = std::strtol(head.substr(0, 12).c_str(), nullptr, 10);
    const char* member = head.find(" data") != std::string::npos ? "data" : "text";

    checkBoundedBody(body, 1 + head.size() % 13, body.size() / 2 + static_cast<size_t>(status & 7));

    replies::RecogReply reply;
    try {
        reply = replies::parseRecogReply(status, body, member);
    } catch (...) {
        rasr_fuzz::fail(__FILE__, __LINE__, "parseRecogReply threw", body);
    }

    // RapidJSON's iterative parser accepts what its default one does, without the recursion
    // that deep nesting in the corpus would overflow.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(body.c_str());
    if (doc.HasParseError()) {
        FUZZ_CHECK(reply.kind == replies::RecogReply::NotJson, body);
        FUZZ_CHECK(reply.text.empty(), reply.text);
        return 0;
    }
    FUZZ_CHECK(reply.kind != replies::RecogReply::NotJson, body);
    // A reply of the documented shape is always read as such.
    if (status == 200 && doc.IsObject() && doc.HasMember("result") &&
        hasString(doc["result"], member)) {
        FUZZ_CHECK(reply.kind == replies::RecogReply::Text, body);
    }
    if (status != 200 && hasString(doc, "error_code") && hasString(doc, "error_msg")) {
        FUZZ_CHECK(reply.kind == replies::RecogReply::Error, body);
    }
    switch (reply.kind) {
        case replies::RecogReply::Text:
            FUZZ_CHECK(status == 200, body);
            FUZZ_CHECK(reply.text == stringAt(doc["result"], member), reply.text);
            break;
        case replies::RecogReply::Error:
            FUZZ_CHECK(status != 200, body);
            FUZZ_CHECK(reply.text == stringAt(doc, "error_code") + " " + stringAt(doc, "error_msg"),
                       reply.text);
            break;
        case replies::RecogReply::WrongShape:
            FUZZ_CHECK(!reply.reason.empty() && reply.text.empty(), body);
            break;
        case replies::RecogReply::NotJson:
            break;
    }
    return 0;
}
