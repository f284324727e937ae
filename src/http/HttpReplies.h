#pragma once

// Internal: the reply readers of RAsrHttpClient, the parts that turn bytes into results: libcurl's
// body and header callbacks, with and without bounds, and the readers of recognition and identity
// replies. Pure functions of their input, reachable without a network so that tests and fuzzers
// drive them directly. Not installed; exported only so that test executables linking the shared
// library can call them.

#include <cstddef>
#include <map>
#include <sstream>
#include <string>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// libcurl's body callback: appends the size * nmemb bytes at `ptr` to the std::stringstream at
/// `stream`.
VESSIK_SPEECH_API size_t responseProcess(char* ptr, size_t size, size_t nmemb, void* stream);

/// libcurl's header callback: records one header line (CR LF included) in the
/// std::map<std::string, std::string> at `userdata`.
VESSIK_SPEECH_API size_t headerCallback(char* ptr, size_t size, size_t nmemb, void* userdata);

/// One transfer's reply, collected within bounds: a peer that sends an endless body or endless
/// headers is cut off at a bound rather than filling the process's memory.
struct ReplySink {
    enum Overrun { None, Body, Headers };

    /// Where the body goes; nullptr when the caller needs only the start of it for a log line:
    /// then `bodyStart` keeps that much and the rest is counted and dropped.
    std::stringstream* body = nullptr;
    /// Where the header lines go (as headerCallback files them).
    std::map<std::string, std::string>* headers = nullptr;
    size_t bodyLimit = 0;    ///< body bytes this transfer may take
    size_t headerLimit = 0;  ///< header bytes this transfer may take, all responses together

    size_t bodyBytes = 0;    ///< body bytes taken so far
    size_t headerBytes = 0;  ///< header bytes taken so far
    std::string bodyStart;   ///< with `body` nullptr: the first bytes of the body
    Overrun overrun = None;  ///< the bound that ended the transfer, if one did
};

/// A sink that collects into `body` (nullptr: only its start, see ReplySink::body) and `headers`
/// within the given bounds.
inline ReplySink makeReplySink(std::stringstream* body, std::map<std::string, std::string>& headers,
                               size_t bodyLimit, size_t headerLimit) {
    ReplySink sink;
    sink.body = body;
    sink.headers = &headers;
    sink.bodyLimit = bodyLimit;
    sink.headerLimit = headerLimit;
    return sink;
}

/// libcurl's body callback over the ReplySink at `sink`: takes the piece when the body stays
/// within its bound, and otherwise refuses it whole (returns 0, so libcurl ends the transfer) and
/// records the overrun.
VESSIK_SPEECH_API size_t boundedBody(char* ptr, size_t size, size_t nmemb, void* sink);

/// libcurl's header callback over the ReplySink at `sink`: files the line as headerCallback does
/// while the header bytes stay within their bound; otherwise refuses it as boundedBody does.
VESSIK_SPEECH_API size_t boundedHeader(char* ptr, size_t size, size_t nmemb, void* sink);

/// What a recognition reply says.
struct RecogReply {
    enum Kind {
        NotJson,     ///< the body does not parse as JSON (an empty body included)
        WrongShape,  ///< JSON, but without the members the status calls for; see `reason`
        Text,        ///< status 200: `text` is the transcript
        Error,       ///< another status: `text` is "error_code error_msg"
    };
    Kind kind = NotJson;
    std::string text;    ///< empty unless kind is Text or Error
    std::string reason;  ///< for WrongShape: what was missing or of another type
};

/// Reads a recognition reply; after status 200 the transcript is result.`resultMember`.
/// Never throws for any body.
VESSIK_SPEECH_API RecogReply parseRecogReply(long httpCode, const std::string& body,
                                             const char* resultMember);

/// What an identity reply says.
struct TokenReply {
    enum Kind {
        Token,          ///< `token` holds the x-subject-token value
        NoTokenHeader,  ///< status below 300 (0 included: no status obtained) but no token header
        HttpError,      ///< status 300 or more
    };
    Kind kind = NoTokenHeader;
    std::string token;
};

/// Reads an identity reply from its status and the header map built by headerCallback.
VESSIK_SPEECH_API TokenReply parseTokenReply(long httpCode,
                                             const std::map<std::string, std::string>& headers);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
