#pragma once
// The HTTPS side as functions from request to response, free of any I/O: identity tokens
// (POST /v3/auth/tokens), one-shot recognition (POST /v1/{project}/asr/short-audio), the
// answers for every other path, and the verdict on WebSocket upgrades. An accepted one-shot request
// comes back as a job for the engine, which the caller runs where slow work belongs; its response
// is then runOneShot's.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Auth.h"
#include "Emulator.h"
#include "Engine.h"
#include "Routes.h"

namespace rasr_emulator {

struct HttpRequest {
    std::string method;
    std::string target;  // path with query, as on the request line
    HeaderList headers;  // as received, in order
    std::string body;
};

struct HttpResponse {
    int status = 0;
    std::string body;    // JSON
    HeaderList headers;  // besides Content-Type
};

// Accepted one-shot audio, for the engine.
struct OneShotJob {
    std::unique_ptr<EngineStream> stream;
    std::string audio;
    std::string traceId;
};

struct HttpAnswer {
    HttpResponse response;            // the reply, unless there is a job
    std::unique_ptr<OneShotJob> job;  // the reply is runOneShot(*job)'s
};

// The verdict on a WebSocket upgrade: 101, or the refusal's status with the error_code and
// error_msg of its body.
struct UpgradeAnswer {
    int status = 101;
    std::string code, message;
    std::string how;  // with 101: what the credentials were, "token" or "signature"
};

class HttpEndpoints {
  public:
    // Every reference is kept and must outlive the endpoints.
    HttpEndpoints(const Config& config, TokenStore& tokens, const Authenticator& auth,
                  EngineFactory& engine);

    HttpAnswer answer(const HttpRequest& request, const Route& route) const;
    // `refuseStatus` > 0 refuses every upgrade with that status (Faults::refuseUpgradeStatus).
    UpgradeAnswer upgrade(const HttpRequest& request, const Route& route, int refuseStatus) const;
    // Feeds the job's audio to its engine and reports what it recognised.
    static HttpResponse runOneShot(OneShotJob& job);

  private:
    HttpResponse identity(const std::string& body) const;
    HttpAnswer oneShot(const HttpRequest& request, const std::string& project) const;

    const Config& mConfig;
    TokenStore& mTokens;
    const Authenticator& mAuth;
    EngineFactory& mEngine;
};

// Standard base64 and its URL-safe alphabet, padded or not, line breaks and spaces ignored; false
// when `in` is anything else.
bool decodeBase64(const std::string& in, std::string* out);

}  // namespace rasr_emulator
