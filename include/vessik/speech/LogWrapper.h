#pragma once

/// @file
/// The library's log: where its lines go (file, level, rotation, a sink of the application's).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include <vessik/speech/Export.h>

namespace com {
namespace vessik {
namespace speech {

/// Where the library's log goes and how much of it. A default-constructed value is the library's
/// fixed behaviour: "run.log" in the working directory, 10 MiB per file, 10 rotated files, info
/// level, a line flushed as it is written.
struct LogOptions {
    /// Receives a line instead of (or, with alsoToFile, besides) the file: its level and its text
    /// (the "unit:function:line message" part, without the file's process, thread, time and level
    /// columns, which the application's own logger adds). Called on the thread that logs, one line
    /// at a time, under the log's lock: it must return quickly, and must not call the library.
    /// An exception it throws is swallowed. A fork waits for the line under way, so that the
    /// child finds the log free: the sink must not wait for a lock held by a thread that forks.
    using Sink = std::function<void(spdlog::level::level_enum level, const std::string& text)>;

    /// The log file, as a path; a relative one is taken from the working directory at the moment
    /// the file is opened. To log into a directory of your own: "/var/log/myapp/run.log" (the
    /// directory must exist). Empty: no file.
    std::string file = "run.log";
    /// Lines below it are dropped before they are formatted; spdlog::level::off drops them all
    /// and opens no file.
    spdlog::level::level_enum level = spdlog::level::info;
    ///@{
    /// Rotation: the size at which the file moves to file.1 and so on, and how many such older
    /// files are kept. 0 bytes restores the default size.
    std::size_t maxFileSize = 10485760;
    std::size_t maxFiles = 10;
    ///@}
    /// Also receives every line that passes the level (see Sink); empty: none. With a sink the
    /// file is written only with alsoToFile.
    Sink sink;
    /// With a sink: also write the file.
    bool alsoToFile = false;
};

/// Holder of the one process-wide logger "abc": by default a rotating file log on "run.log" in the
/// working directory (10 MiB per file, 10 rotated files, info level, flushed on every line), which
/// setOptions redirects, limits or turns off.
class VESSIK_SPEECH_API LogWrapper {
  public:
    /// The process-wide logger, created on first use. Never throws and never returns null: while
    /// "run.log" cannot be opened it returns a logger that writes nothing, and each later call
    /// tries again. A logger named "abc" that the application registered itself is used as it is.
    static std::shared_ptr<spdlog::logger>& logger();

    /// Changes the log for the lines written from now on; any thread, at any time, also before
    /// the first line. A file that cannot be opened is reported on stderr (at most once a minute)
    /// and tried again at later lines, as the default file is. False, and nothing changed, when
    /// maxFiles is over 200000. A logger named "abc" that the application registered itself is
    /// left alone: its sinks and level are the application's.
    static bool setOptions(const LogOptions& options);
    /// The options in force.
    static LogOptions options();
    ~LogWrapper();

  private:
    LogWrapper(const LogWrapper&);
    LogWrapper& operator=(const LogWrapper&);
    static std::shared_ptr<spdlog::logger> initialize_logger();
};

}  // namespace speech
}  // namespace vessik
}  // namespace com
