#pragma once

// Internal: the one way the library writes a log line. Every line starts with
// "unit:function:line " (unit = the source file's name without its extension). The call site's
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
namespace logdetail {

constexpr std::string_view unitOf(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    const size_t dot = path.find_last_of('.');
    if (dot != std::string_view::npos) path = path.substr(0, dot);
    return path;
}

// The message is taken as a character array so that only a literal (or a constant array) can be
// the format text: a runtime string, which might carry data, does not compile here.
template <size_t N, typename... Args>
void write(spdlog::level::level_enum level, std::string_view unit, const char* function, int line,
           const char (&message)[N], const Args&... args) noexcept {
    try {
        const std::shared_ptr<spdlog::logger>& lg = LogWrapper::logger();
        if (!lg || !lg->should_log(level)) {
            return;
        }
        fmt::memory_buffer text;
        fmt::format_to(std::back_inserter(text), "{}:{}:{} ", unit, function, line);
        fmt::vformat_to(std::back_inserter(text), fmt::string_view(message),
                        fmt::make_format_args(args...));
        lg->log(level, spdlog::string_view_t(text.data(), text.size()));
    } catch (...) {
        // A log line is never worth the application's call.
    }
}

}  // namespace logdetail
}  // namespace speech
}  // namespace vessik
}  // namespace com

#define RASR_LOG_AT(level, ...)                                                                 \
    ::com::vessik::speech::logdetail::write(level,                                              \
                                            ::com::vessik::speech::logdetail::unitOf(__FILE__), \
                                            __func__, __LINE__, __VA_ARGS__)
#define RASR_DEBUG(...) RASR_LOG_AT(spdlog::level::debug, __VA_ARGS__)
#define RASR_INFO(...) RASR_LOG_AT(spdlog::level::info, __VA_ARGS__)
#define RASR_WARN(...) RASR_LOG_AT(spdlog::level::warn, __VA_ARGS__)
#define RASR_ERROR(...) RASR_LOG_AT(spdlog::level::err, __VA_ARGS__)
