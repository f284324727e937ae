#pragma once

// Internal to the transport: an event loop run again after a handler threw out of it. A throwing
// handler must not take the process or the other connections down with it; what it threw is
// handed to `threw` (which logs it and ends that handler's connection) before the loop resumes.

#include <exception>
#include <string>
#include <utility>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

template <typename Run, typename Threw>
void runCatching(Run&& run, Threw&& threw) {
    for (;;) {
        std::string what;
        try {
            run();
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
        threw(what);
    }
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
