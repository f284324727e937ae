#pragma once

// Internal: the parts of RAsrHttpClient that turn bytes into results, reachable without a network
// so that tests and fuzzers can drive them directly. Not installed; exported only so that test
// executables linking the shared library can call them.

#include <cstddef>
#include <map>
#include <string>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace httpreplies {

/// libcurl's body callback: appends the size * nmemb bytes at `ptr` to the std::stringstream at
/// `stream`.
VESSIK_SPEECH_API size_t responseProcess(char* ptr, size_t size, size_t nmemb, void* stream);

/// libcurl's header callback: records one header line (CR LF included) in the
/// std::map<std::string, std::string> at `userdata`.
VESSIK_SPEECH_API size_t headerCallback(char* ptr, size_t size, size_t nmemb, void* userdata);

/// The identity service's token request body for these credentials. Each value is escaped as JSON
/// string content and inserted in one pass, so no value can change the document's structure.
VESSIK_SPEECH_API std::string identityRequestBody(const std::string& userName,
                                                  const std::string& password,
                                                  const std::string& domainName,
                                                  const std::string& project);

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

}  // namespace httpreplies
}  // namespace speech
}  // namespace vessik
}  // namespace com
