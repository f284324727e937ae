/*
 * Cuts the query off a request target, splits the path at its slashes and compares the pieces
 * exactly; a path that matches nothing keeps the default endpoint, None.
 */
#include "Routes.h"

#include <vector>

#include "protocol/StreamModes.h"

namespace rasr_emulator {

namespace {

// "/a/b/c" -> {"a", "b", "c"}; nothing for a path that does not start with '/'.
std::vector<std::string> pathParts(const std::string& path) {
    std::vector<std::string> parts;
    if (path.empty() || path[0] != '/') return parts;
    size_t start = 1;
    for (;;) {
        const size_t slash = path.find('/', start);
        // Empty pieces are kept: "/v1//rasr/x" gives {"v1", "", "rasr", "x"}, which is how routeOf
        // notices a missing project, while a trailing slash adds a fifth, empty piece that fails
        // its count of four.
        parts.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// The library's map from stream mode to path segment, read backwards.
bool modeOf(const std::string& segment, Mode* mode) {
    com::vessik::speech::STREAM_MODE streamMode;
    if (!com::vessik::speech::internal::modeOfSegment(segment, streamMode)) return false;
    switch (streamMode) {
        case com::vessik::speech::_CONTINUE:
            *mode = Mode::Continue;
            break;
        case com::vessik::speech::_SENTENCE:
            *mode = Mode::Sentence;
            break;
        // Any other mode the library recognises is served as Short.
        default:
            *mode = Mode::Short;
            break;
    }
    return true;
}

}  // namespace

Route routeOf(const std::string& target) {
    Route route;
    // Without a '?', find returns npos and substr keeps the whole target.
    route.path = target.substr(0, target.find('?'));
    if (route.path == "/v3/auth/tokens") {
        route.endpoint = Route::Endpoint::Identity;
        return route;
    }
    const std::vector<std::string> parts = pathParts(route.path);
    if (parts.size() != 4 || parts[0] != "v1") return route;
    const std::string& project = parts[1];
    if (parts[2] == "asr" && parts[3] == "short-audio" && !project.empty()) {
        route.endpoint = Route::Endpoint::OneShot;
        route.project = project;
    } else if (parts[2] == "rasr") {
        // An empty project skips modeOf, and an unknown segment leaves its output untouched, so
        // StreamLike routes keep the default mode.
        const bool stream = !project.empty() && modeOf(parts[3], &route.mode);
        route.endpoint = stream ? Route::Endpoint::Stream : Route::Endpoint::StreamLike;
        if (stream) route.project = project;
    }
    return route;
}

}  // namespace rasr_emulator
