#pragma once

// Internal: the one sink of the library's logger. It hands each line to the application's sink
// callback and to the rotating file, as the current LogOptions say, so that the options can change
// while threads log: the logger and its sink stay, what is behind the sink is swapped under its
// lock.

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/sink.h>

#include <vessik/speech/LogWrapper.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

class LogRouter : public spdlog::sinks::sink {
  public:
    /// The process's router, made on first use and never destroyed (threads may log up to exit).
    static LogRouter& instance();

    /// Takes `options` for the lines from now on and sets the attached logger's level.
    void setOptions(const LogOptions& options);
    LogOptions options();
    /// The logger this router serves; its level follows the options from now on.
    void attach(const std::shared_ptr<spdlog::logger>& logger);
    /// Empty when the file the options name (if any) could be opened; otherwise why not, which
    /// has been reported.
    std::string openFile();
    /// True when the options name a sink callback, which takes lines whatever the file does.
    bool hasSink();

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  private:
    LogRouter();
    static void forkSafe();
    bool writesFile() const;
    std::string openFileLocked();

    std::mutex mMutex;
    LogOptions mOptions;
    std::unique_ptr<spdlog::formatter> mFormatter;
    std::unique_ptr<spdlog::sinks::rotating_file_sink_st> mFile;
    std::weak_ptr<spdlog::logger> mLogger;
};

/// Reports on stderr that `file` cannot be opened, at most once a minute.
void reportLogFailure(const std::string& file, const std::string& reason);

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
