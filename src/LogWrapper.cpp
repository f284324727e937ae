#include <vessik/speech/LogWrapper.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <spdlog/sinks/rotating_file_sink.h>

namespace com {
namespace vessik {
namespace speech {

namespace {
const char* const kLoggerName = "abc";
const char* const kLogFile = "run.log";
const size_t kMaxFileSize = 10485760;
const size_t kMaxFiles = 10;

std::string currentDirectory() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("(unknown directory)");
}

// The application keeps running without a log; it hears about it on stderr, but not on every call.
void reportFailure(const char* reason) {
    static std::mutex m;
    static std::chrono::steady_clock::time_point last;
    static bool reported = false;
    std::lock_guard<std::mutex> lock(m);
    const auto now = std::chrono::steady_clock::now();
    if (reported && now - last < std::chrono::minutes(1)) {
        return;
    }
    reported = true;
    last = now;
    std::fprintf(stderr, "vessik_speech: cannot open %s in %s: %s; nothing is logged until it can\n",
                 kLogFile, currentDirectory().c_str(), reason);
}
}  // namespace

std::shared_ptr<spdlog::logger> LogWrapper::initialize_logger() {
    if (auto registered = spdlog::get(kLoggerName)) {
        return registered;
    }
    auto lg = spdlog::rotating_logger_mt(kLoggerName, kLogFile, kMaxFileSize, kMaxFiles);
    lg->set_level(spdlog::level::info);
    lg->flush_on(spdlog::level::info);
    lg->set_pattern("Process %P thread %t %+", spdlog::pattern_time_type::local);
    return lg;
}

std::shared_ptr<spdlog::logger>& LogWrapper::logger() {
    // Once set, `instance` is never written again, so readers after `ready` need no lock.
    static std::shared_ptr<spdlog::logger> instance;
    static std::shared_ptr<spdlog::logger> none;
    static std::atomic<bool> ready{false};
    static std::mutex creating;
    if (ready.load(std::memory_order_acquire)) {
        return instance;
    }
    std::lock_guard<std::mutex> lock(creating);
    if (ready.load(std::memory_order_relaxed)) {
        return instance;
    }
    try {
        instance = initialize_logger();
    } catch (const std::exception& e) {
        // Another thread of the application may have registered the name meanwhile.
        try {
            instance = spdlog::get(kLoggerName);
        } catch (...) {
        }
        if (!instance) {
            reportFailure(e.what());
        }
    } catch (...) {
        reportFailure("unknown error");
    }
    if (!instance) {
        return none;
    }
    ready.store(true, std::memory_order_release);
    return instance;
}

}  // namespace speech
}  // namespace vessik
}  // namespace com
