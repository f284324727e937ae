#include "StampTap.h"

#include <algorithm>
#include <string_view>

#include "protocol/StreamObserver.h"

namespace rasr_bench {

namespace {

using com::vessik::speech::internal::StreamHappening;

// The send stamp of the reply being handled on this worker thread, taken by the callback.
thread_local int64_t tlStamp = 0;

void noteStamp(std::string_view payload) {
    static constexpr std::string_view kKey = "\"send_mono_ns\":";
    const auto at = std::search(payload.begin(), payload.end(), kKey.begin(), kKey.end());
    if (at == payload.end()) return;
    int64_t v = 0;
    for (auto p = at + kKey.size(); p < payload.end() && *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
    }
    tlStamp = v;
}

}  // namespace

void installStampTap() {
    com::vessik::speech::internal::setStreamObserver([](const StreamHappening& h) {
        if (h.kind == StreamHappening::ReplyReceived) noteStamp(h.payload);
    });
}

int64_t takeSendStamp() {
    const int64_t stamp = tlStamp;
    tlStamp = 0;
    return stamp;
}

}  // namespace rasr_bench
