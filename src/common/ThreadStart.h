#pragma once

// Internal: starting a thread the system may refuse (RLIMIT_NPROC, a pids cgroup, no address
// space left for a stack). std::thread says only "Resource temporarily unavailable"; the
// refusal carried up instead names what the thread was for, so that the caller's one log line
// and error text say what could not be done.

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

/// The system refused a thread; what() reads "cannot start a thread for <purpose>: <strerror>".
class ThreadRefused : public std::system_error {
  public:
    ThreadRefused(const std::string& purpose, std::error_code code)
        : std::system_error(code, "cannot start a thread for " + purpose) {}
};

/// The calling thread's last refusal not yet taken: for an interface whose calls answer with a
/// status only (the C one), to tell a refused thread from its other failures.
inline std::string& lastThreadRefusal() {
    thread_local std::string last;
    return last;
}

/// The calling thread's last refusal (empty: none since the last take), cleared.
inline std::string takeThreadRefusal() {
    std::string taken = std::move(lastThreadRefusal());
    lastThreadRefusal().clear();
    return taken;
}

/// The refusal of a thread for `purpose` that another library's code asked for, kept as the
/// calling thread's lastThreadRefusal: to be thrown.
inline ThreadRefused refuseThread(const std::string& purpose, std::error_code code) {
    ThreadRefused refused(purpose, code);
    lastThreadRefusal() = refused.what();
    return refused;
}

/// std::thread(args...), or ThreadRefused naming `purpose` when the system refuses it (also kept
/// as the calling thread's lastThreadRefusal). Nothing of `args` has run then.
template <typename... Args>
std::thread startThread(const std::string& purpose, Args&&... args) {
    try {
        return std::thread(std::forward<Args>(args)...);
    } catch (const std::system_error& e) {
        throw refuseThread(purpose, e.code());
    }
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
