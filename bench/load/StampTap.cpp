#include "StampTap.h"

#include <algorithm>
#include <memory>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <vessik/speech/LogWrapper.h>

namespace rasr_bench {

namespace {

// The send stamp of the reply being handled on this worker thread, taken by the callback.
thread_local int64_t tlStamp = 0;

class StampTap : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        static const char kKey[] = "\"send_mono_ns\":";
        const char* begin = msg.payload.data();
        const char* end = begin + msg.payload.size();
        const char* at = std::search(begin, end, kKey, kKey + sizeof kKey - 1);
        if (at == end) return;
        int64_t v = 0;
        for (const char* p = at + sizeof kKey - 1; p < end && *p >= '0' && *p <= '9'; ++p) {
            v = v * 10 + (*p - '0');
        }
        tlStamp = v;
    }
    void flush_() override {}
};

}  // namespace

void installStampTap() {
    std::shared_ptr<spdlog::logger>& logger = com::vessik::speech::LogWrapper::logger();
    if (logger) logger->sinks().push_back(std::make_shared<StampTap>());
}

int64_t takeSendStamp() {
    const int64_t stamp = tlStamp;
    tlStamp = 0;
    return stamp;
}

}  // namespace rasr_bench
