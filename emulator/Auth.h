#pragma once
// Authentication of requests: identity tokens issued here, and "SDK-HMAC-SHA256" signatures
// recomputed from the request exactly as it was received. Free of any I/O.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Emulator.h"

namespace rasr_emulator {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup; null when absent. `count` receives how often the name occurs.
const std::string* findHeader(const HeaderList& headers, const std::string& name,
                              int* count = nullptr);

struct TokenInfo {
    std::string user, domain, project;
    std::chrono::system_clock::time_point issued, expires;
};

class TokenStore {
  public:
    std::string issue(const Account& account, int lifetimeSeconds, TokenInfo* info = nullptr);
    // Empty on success, else why the token is refused (never containing the token).
    std::string check(const std::string& token, const std::string& project) const;

  private:
    mutable std::mutex mMutex;
    std::map<std::string, TokenInfo> mTokens;
};

struct SignedRequest {
    std::string method;
    std::string target;  // path with query, as on the request line
    const HeaderList* headers = nullptr;
    const std::string* body = nullptr;
};

// Empty when the request carries a valid signature by one of `keys`; otherwise the reason
// (never containing a secret).
std::string verifySignature(
    const SignedRequest& request, const std::vector<KeyPair>& keys, int maxClockSkewSeconds,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Parses "%Y%m%dT%H%M%SZ"; false when the text is not such a date.
bool parseSdkDate(const std::string& text, std::chrono::system_clock::time_point* out);

// Checks a request's credentials: its X-Auth-Token when it has one, else its signature.
class Authenticator {
  public:
    Authenticator(const TokenStore& tokens, const std::vector<KeyPair>& keys,
                  int maxClockSkewSeconds);
    // Empty when the credentials hold for `project`, else why not (never containing a secret);
    // `how` gets "token" or "signature".
    std::string check(const SignedRequest& request, const std::string& project,
                      std::string* how) const;

  private:
    const TokenStore& mTokens;
    const std::vector<KeyPair>& mKeys;
    const int mMaxClockSkewSeconds;
};

// Log-safe copy of a header value: tokens and signatures never reach a log line.
std::string maskHeader(const std::string& name, const std::string& value);

std::string newTraceId();  // UUID-shaped random identifier

}  // namespace rasr_emulator
