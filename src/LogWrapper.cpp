#include <vessik/speech/LogWrapper.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <spdlog/sinks/null_sink.h>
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
void reportFailure(const std::string& reason) {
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
    std::fprintf(stderr,
                 "vessik_speech: cannot open %s in %s: %s; nothing is logged until it can\n",
                 kLogFile, currentDirectory().c_str(), reason.c_str());
}

// spdlog retries a failed open five times with a sleep in between, on the thread that logs. A
// plain open first keeps a working directory that stays unwritable from costing every log call
// that delay. Empty when the file can be opened for appending (it is created if missing, exactly
// as spdlog would).
std::string probeLogFile() {
    const int fd = ::open(kLogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    return std::string();
}

// What logger() hands out while the real logger cannot be created: it writes nothing, so callers
// that use the pointer directly never dereference null.
std::shared_ptr<spdlog::logger>& silentLogger() {
    static std::shared_ptr<spdlog::logger> silent = [] {
        auto lg = std::make_shared<spdlog::logger>(kLoggerName,
                                                   std::make_shared<spdlog::sinks::null_sink_mt>());
        lg->set_level(spdlog::level::off);
        return lg;
    }();
    return silent;
}
}  // namespace

std::shared_ptr<spdlog::logger> LogWrapper::initialize_logger() {
    // An application that uses spdlog itself may have taken the name first; spdlog allows one
    // logger per name, so the library's lines go to that one.
    if (auto registered = spdlog::get(kLoggerName)) {
        return registered;
    }
    const std::string problem = probeLogFile();
    if (!problem.empty()) {
        reportFailure(problem);
        return nullptr;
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
            reportFailure(e.what());
        }
    } catch (...) {
        reportFailure("unknown error");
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
