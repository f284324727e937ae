#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {

/// Holder of the one process-wide logger: spdlog's rotating file logger "abc" on "run.log" in the
/// working directory (10 MiB per file, 10 rotated files, info level, flushed on every line).
class VESSIK_SPEECH_API LogWrapper {
  public:
    /// The process-wide logger, created on first use. Never throws and never returns null: while
    /// "run.log" cannot be opened it returns a logger that writes nothing, and each later call
    /// tries again. A logger named "abc" that the application registered itself is used as it is.
    static std::shared_ptr<spdlog::logger>& logger();
    ~LogWrapper();

  private:
    LogWrapper(const LogWrapper&);
    LogWrapper& operator=(const LogWrapper&);
    static std::shared_ptr<spdlog::logger> initialize_logger();
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
