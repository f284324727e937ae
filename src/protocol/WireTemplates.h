#pragma once

// Internal: the fixed JSON texts of the wire protocol that carry application values: the identity
// token request and the streaming recognition settings with their START command. Their bytes,
// runs of spaces included, are part of the wire contract. Each is filled in one pass over its
// template: an inserted value is never searched again, so a value that holds another
// placeholder's name goes in as it is. Quoted values are escaped as JSON string content, so no
// value can change a document's structure.

#include <string>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// The identity service's token request body for these credentials. Exported so that the tests
/// and fuzzers linking the shared library can check it against an independent copy.
VESSIK_SPEECH_API std::string identityRequestBody(const std::string& userName,
                                                  const std::string& password,
                                                  const std::string& domainName,
                                                  const std::string& project);

/// The recognition settings as the START command carries them. The quoted members take any text;
/// `vadHead`, `vadTail` and `maxSeconds` go in bare, so the caller passes only JSON numbers.
std::string settingsText(const std::string& audioFormat, const std::string& property,
                         const std::string& addPunc, const std::string& vadHead,
                         const std::string& vadTail, const std::string& maxSeconds,
                         const std::string& interimResults);

/// The START command that opens a recognition with `settings` (a text of settingsText).
std::string startCommand(const std::string& settings);

/// The END command that abandons the recognition: the service sends no further results.
const std::string& cancelCommand();

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
