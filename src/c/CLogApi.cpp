// The C interface's control of the library's log: LogOptions in a C struct, a C sink with a user
// pointer, and the queueing sink for callers that must not run on the library's threads.

#include <cstddef>
#include <string>

#include <vessik/speech/LogWrapper.h>
#include <vessik/speech/speech_c.h>

#include "c/CApiErrors.h"
#include "c/CLogQueue.h"

using namespace com::vessik::speech;
using namespace com::vessik::speech::internal;

namespace {

// The members a caller must know of: those of the first version of the struct.
constexpr size_t kKnownSize = offsetof(rasr_log_options, also_to_file) + sizeof(int);

LogOptions::Sink sinkOf(rasr_log_sink sink, void* user) {
    if (sink == nullptr) return nullptr;
    return [sink, user](spdlog::level::level_enum level, const std::string& text) {
        sink(static_cast<int>(level), text.c_str(), text.size(), user);
    };
}

}  // namespace

extern "C" {

rasr_status rasr_log_set_options(const rasr_log_options* options) {
    return guarded([&] {
        if (options == nullptr || options->size < kKnownSize) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "no options, or options not initialised");
        }
        if (options->level < RASR_LOG_TRACE || options->level > RASR_LOG_OFF) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "unknown log level");
        }
        LogOptions o;
        o.file = orEmpty(options->file);
        o.level = static_cast<spdlog::level::level_enum>(options->level);
        o.maxFileSize = options->max_file_size;
        o.maxFiles = options->max_files;
        o.sink = sinkOf(options->sink, options->sink_user);
        o.alsoToFile = options->also_to_file != 0;
        if (!LogWrapper::setOptions(o)) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "max_files is over 200000");
        }
        return RASR_OK;
    });
}

void rasr_log_queue_sink(int level, const char* text, size_t length, void* /*user*/) {
    if (text == nullptr) return;
    try {
        CLogQueue::instance().push(level, text, length);
    } catch (...) {
        // Out of memory: the line is lost, as a full queue loses it.
    }
}

rasr_status rasr_log_queue_next(int timeout_ms, int* level, char** text_out) {
    return guarded([&] {
        if (level == nullptr || text_out == nullptr) {
            return fail(RASR_ERR_INVALID_ARGUMENT, "no place for the line");
        }
        *text_out = nullptr;
        std::string text;
        if (!CLogQueue::instance().pop(timeout_ms, level, &text)) {
            return fail(RASR_ERR_TIMEOUT, "no log line within the bound");
        }
        *text_out = copyForCaller(text);
        return *text_out != nullptr ? RASR_OK : fail(RASR_ERR_NO_MEMORY, "out of memory");
    });
}

size_t rasr_log_queue_dropped(void) {
    size_t dropped = 0;
    guarded([&] {
        dropped = CLogQueue::instance().dropped();
        return RASR_OK;
    });
    return dropped;
}
}
