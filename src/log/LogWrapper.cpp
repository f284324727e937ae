#include <vessik/speech/LogWrapper.h>

#include <atomic>
#include <mutex>
#include <string>

#include <spdlog/sinks/null_sink.h>

#include "log/LogRouter.h"

namespace com {
namespace vessik {
namespace speech {

namespace {
const char* const kLoggerName = "abc";

// What logger() hands out while the real logger cannot be created: it writes nothing, so callers
// that use the pointer directly never dereference null.
// Never destroyed, as the logger below: a thread still running at exit may log.
std::shared_ptr<spdlog::logger>& silentLogger() {
    static auto* const silent = new std::shared_ptr<spdlog::logger>([] {
        auto lg = std::make_shared<spdlog::logger>(kLoggerName,
                                                   std::make_shared<spdlog::sinks::null_sink_mt>());
        lg->set_level(spdlog::level::off);
        return lg;
    }());
    return *silent;
}
}  // namespace

std::shared_ptr<spdlog::logger> LogWrapper::initialize_logger() {
    // An application that uses spdlog itself may have taken the name first; spdlog allows one
    // logger per name, so the library's lines go to that one.
    if (auto registered = spdlog::get(kLoggerName)) {
        return registered;
    }
    internal::LogRouter& router = internal::LogRouter::instance();
    // Without a file there is nothing to log to, and the next call tries again; a sink takes
    // the lines meanwhile, and the router retries the file at each of them.
    if (!router.openFile().empty() && !router.hasSink()) {
        return nullptr;
    }
    // The router stands where spdlog's rotating_logger_mt would put its file sink, and writes
    // the same file the same way unless the application set other options.
    std::shared_ptr<spdlog::sinks::sink> sink(&router, [](spdlog::sinks::sink*) {});
    auto lg = std::make_shared<spdlog::logger>(kLoggerName, sink);
    router.attach(lg);
    lg->flush_on(spdlog::level::info);
    lg->set_pattern("Process %P thread %t %+", spdlog::pattern_time_type::local);
    spdlog::register_logger(lg);
    return lg;
}

bool LogWrapper::setOptions(const LogOptions& options) {
    // spdlog's own bound on the number of rotated files.
    if (options.maxFiles > 200000) {
        return false;
    }
    LogOptions taken = options;
    if (taken.maxFileSize == 0) taken.maxFileSize = LogOptions().maxFileSize;
    internal::LogRouter::instance().setOptions(taken);
    return true;
}

LogOptions LogWrapper::options() {
    return internal::LogRouter::instance().options();
}

std::shared_ptr<spdlog::logger>& LogWrapper::logger() {
    // Once set, `instance` is never written again, so readers after `ready` need no lock. Never
    // destroyed: an application that exits while its streams still run leaves the runtime's or
    // the connections' threads logging through the exit, after the statics are gone.
    static std::shared_ptr<spdlog::logger>& instance = *new std::shared_ptr<spdlog::logger>;
    static std::atomic<bool> ready{false};
    static std::mutex creating;
    if (ready.load(std::memory_order_acquire)) {
        return instance;
    }
    std::shared_ptr<spdlog::logger>& silent = silentLogger();
    std::lock_guard<std::mutex> lock(creating);
    if (ready.load(std::memory_order_relaxed)) {
        return instance;
    }
    try {
        instance = initialize_logger();
    } catch (const std::exception& e) {
        // The application may have registered the name between our lookup and our registration.
        try {
            instance = spdlog::get(kLoggerName);
        } catch (...) {
        }
        if (!instance) {
            internal::reportLogFailure(LogWrapper::options().file, e.what());
        }
    } catch (...) {
        internal::reportLogFailure(LogWrapper::options().file, "unknown error");
    }
    if (!instance) {
        return silent;
    }
    ready.store(true, std::memory_order_release);
    return instance;
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
