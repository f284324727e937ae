#pragma once
// Where a request goes, from its target (the path, with any query, as on the request line):
// parsed once, for the HTTP endpoints and the WebSocket upgrade alike.

#include <string>

#include "Engine.h"

namespace rasr_emulator {

struct Route {
    enum class Endpoint {
        None,        // nothing is served here (404)
        Identity,    // /v3/auth/tokens
        OneShot,     // /v1/{project}/asr/short-audio
        Stream,      // /v1/{project}/rasr/{short-stream|continue-stream|sentence-stream}
        StreamLike,  // /v1/{...}/rasr/{...} without a project or with an unknown mode
    };
    Endpoint endpoint = Endpoint::None;
    std::string path;         // the target without its query
    std::string project;      // OneShot and Stream
    Mode mode = Mode::Short;  // Stream
};

Route routeOf(const std::string& target);

}  // namespace rasr_emulator
