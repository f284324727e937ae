#include "log/LogRouter.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <spdlog/pattern_formatter.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

std::string currentDirectory() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("(unknown directory)");
}

// spdlog retries a failed open five times with a sleep in between, on the thread that logs. A
// plain open first keeps a file that stays unopenable from costing every line that delay. Empty
// when the file can be opened for appending (it is created if missing, exactly as spdlog would).
std::string probeLogFile(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    return std::string();
}

}  // namespace

// The application keeps running without a log; it hears about it on stderr, but not on every call.
void reportLogFailure(const std::string& file, const std::string& reason) {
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
                 file.c_str(), currentDirectory().c_str(), reason.c_str());
}

LogRouter& LogRouter::instance() {
    static LogRouter* router = new LogRouter;
    return *router;
}

// A child of fork has only the thread that forked: a line that a runtime's or a connection's
// thread was writing at that moment would leave the lock held there for ever, and the child's
// first line would wait for it. Taken around the fork instead, so that the child gets it free
// and the file and its formatter whole. (The application's sink runs under it: a sink that waits
// for a lock the forking thread holds would hold up the fork.)
void LogRouter::forkSafe() {
    pthread_atfork([] { instance().mMutex.lock(); }, [] { instance().mMutex.unlock(); },
                   [] { instance().mMutex.unlock(); });
}

LogRouter::LogRouter() : mFormatter(new spdlog::pattern_formatter()) {
    forkSafe();
}

bool LogRouter::writesFile() const {
    return !mOptions.file.empty() && mOptions.level != spdlog::level::off &&
           (!mOptions.sink || mOptions.alsoToFile);
}

void LogRouter::setOptions(const LogOptions& options) {
    std::lock_guard<std::mutex> lock(mMutex);
    const bool sameFile = options.file == mOptions.file &&
                          options.maxFileSize == mOptions.maxFileSize &&
                          options.maxFiles == mOptions.maxFiles;
    mOptions = options;
    if (!sameFile || !writesFile()) {
        // Closed now: the application may move or remove it once this returns.
        mFile.reset();
    }
    if (auto logger = mLogger.lock()) logger->set_level(mOptions.level);
}

LogOptions LogRouter::options() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOptions;
}

void LogRouter::attach(const std::shared_ptr<spdlog::logger>& logger) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLogger = logger;
    logger->set_level(mOptions.level);
}

std::string LogRouter::openFile() {
    std::lock_guard<std::mutex> lock(mMutex);
    return openFileLocked();
}

bool LogRouter::hasSink() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<bool>(mOptions.sink);
}

std::string LogRouter::openFileLocked() {
    if (mFile || !writesFile()) return std::string();
    std::string problem = probeLogFile(mOptions.file);
    if (problem.empty()) {
        try {
            mFile.reset(new spdlog::sinks::rotating_file_sink_st(
                mOptions.file, mOptions.maxFileSize, mOptions.maxFiles));
            mFile->set_formatter(mFormatter->clone());
        } catch (const std::exception& e) {
            problem = e.what();
        }
    }
    if (!problem.empty()) reportLogFailure(mOptions.file, problem);
    return problem;
}

void LogRouter::log(const spdlog::details::log_msg& msg) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOptions.sink) {
        try {
            mOptions.sink(msg.level, std::string(msg.payload.data(), msg.payload.size()));
        } catch (...) {
            // The application's sink cannot take the logging thread down.
        }
    }
    if (!writesFile()) return;
    openFileLocked();
    if (mFile) mFile->log(msg);
}

void LogRouter::flush() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFile) mFile->flush();
}

void LogRouter::set_pattern(const std::string& pattern) {
    set_formatter(std::unique_ptr<spdlog::formatter>(new spdlog::pattern_formatter(pattern)));
}

void LogRouter::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFormatter = std::move(formatter);
    if (mFile) mFile->set_formatter(mFormatter->clone());
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
