#pragma once

// Internal: the one way the library writes a log line. Every line starts with
// "unit:function:line ". The unit is the source file's name without its extension, unless the
// file names the unit it works for by defining RASR_LOG_UNIT before it includes this header (the
// HTTP client's reply readers log as "RAsrHttpClient", the class they serve). The call site's
// message is the only format text; everything else goes in as arguments, and nothing a log call
// does can throw into the caller.

#include <cstddef>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include <vessik/speech/LogWrapper.h>

namespace com {
namespace vessik {
namespace speech {
namespace internal {

constexpr std::string_view unitOf(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    const size_t dot = path.find_last_of('.');
    if (dot != std::string_view::npos) path = path.substr(0, dot);
    return path;
}

/// Where a log line comes from. A helper that logs on behalf of its caller takes the caller's
/// site (RASR_LOG_SITE at the call), so that the line names the operation it belongs to.
struct LogSite {
    std::string_view unit;
    const char* function;
    int line;
};

// The message is taken as a character array so that only a literal (or a constant array) can be
// the format text: a runtime string, which might carry data, does not compile here.
template <size_t N, typename... Args>
void logLine(spdlog::level::level_enum level, const LogSite& site, const char (&message)[N],
             const Args&... args) noexcept {
    try {
        const std::shared_ptr<spdlog::logger>& lg = LogWrapper::logger();
        if (!lg || !lg->should_log(level)) {
            return;
        }
        fmt::memory_buffer text;
        fmt::format_to(std::back_inserter(text), "{}:{}:{} ", site.unit, site.function, site.line);
        fmt::vformat_to(std::back_inserter(text), fmt::string_view(message),
                        fmt::make_format_args(args...));
        lg->log(level, spdlog::string_view_t(text.data(), text.size()));
    } catch (...) {
        // A log line is never worth the application's call.
    }
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com

#ifndef RASR_LOG_UNIT
#define RASR_LOG_UNIT ::com::vessik::speech::internal::unitOf(__FILE__)
#endif

#define RASR_LOG_SITE (::com::vessik::speech::internal::LogSite{RASR_LOG_UNIT, __func__, __LINE__})
#define RASR_LOG_AT(level, ...) \
    ::com::vessik::speech::internal::logLine(level, RASR_LOG_SITE, __VA_ARGS__)
#define RASR_DEBUG(...) RASR_LOG_AT(spdlog::level::debug, __VA_ARGS__)
#define RASR_INFO(...) RASR_LOG_AT(spdlog::level::info, __VA_ARGS__)
#define RASR_WARN(...) RASR_LOG_AT(spdlog::level::warn, __VA_ARGS__)
#define RASR_ERROR(...) RASR_LOG_AT(spdlog::level::err, __VA_ARGS__)
