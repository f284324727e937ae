#pragma once

// Shared pieces of the fuzz targets: a failed property aborts with a message (so that libFuzzer
// and the corpus replay both report it as a crash with the input), input splitting, and an
// in-memory logger that stands in for run.log.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace rasr_fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what,
                              const std::string& detail) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
    if (!detail.empty()) {
        std::fprintf(stderr, "  detail: ");
        for (unsigned char c : detail) {
            if (c >= 0x20 && c < 0x7F && c != '\\') {
                std::fputc(c, stderr);
            } else {
                std::fprintf(stderr, "\\x%02x", c);
            }
        }
        std::fputc('\n', stderr);
    }
    std::abort();
}

// Splits `text` at every `sep`; n separators always give n + 1 fields (empty ones included).
inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        if (at == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Lines as libcurl hands them over: each one with its line end ("\n", usually "\r\n"); a last
// piece without one is a line too.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// Receives every line the library logs, message only ("unit:function:line text"), in memory.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> messages;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        messages.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
};

// The library uses a logger named "abc" that the application registered, so registering one
// before the first library call keeps the fuzzers off the disk while every log call (formatting
// included) still runs, at debug level so that the header trace runs too.
inline CaptureSink& capturedLog() {
    static std::shared_ptr<CaptureSink> sink = [] {
        auto s = std::make_shared<CaptureSink>();
        auto logger = std::make_shared<spdlog::logger>("abc", s);
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
        return s;
    }();
    return *sink;
}

}  // namespace rasr_fuzz

#define FUZZ_CHECK(cond, detail)                                             \
    do {                                                                     \
        if (!(cond)) ::rasr_fuzz::fail(__FILE__, __LINE__, #cond, (detail)); \
    } while (false)
