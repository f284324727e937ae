/*
 * Checks what the service returns against what the sender recorded. The client's callback enters
 * at onEvent, which sets the stream's times and flags and passes result texts on to be compared
 * with the marks queued under s.mu. An END reply or a failure leads to finish, which counts the
 * stream once and wakes the thread waiting on run.doneCv.
 */
#include "LoadStream.h"

#include <algorithm>
#include <cstdio>

#include "Metrics.h"
#include "StampTap.h"

using com::vessik::speech::RAsrEvent;

namespace rasr_bench {

namespace {

// "INTER bytes=N crc32=XXXXXXXX" / "FINAL ...", possibly several segments back to back.
void onResultText(Stream& s, const std::string& text, int64_t latencyNs) {
    std::lock_guard<std::mutex> lock(s.mu);
    // One sample per message, however many segments it holds; zero or less means there was no
    // usable stamp.
    if (latencyNs > 0) {
        s.latencyMs.push_back(float(double(latencyNs) / 1e6));
    } else {
        ++s.unstamped;
    }
    size_t pos = 0;
    for (;;) {
        const size_t inter = text.find("INTER ", pos), fin = text.find("FINAL ", pos);
        // npos is the largest size_t, so min picks the nearer word, or npos when neither is left.
        const size_t at = std::min(inter, fin);
        if (at == std::string::npos) break;
        const bool isFinal = at == fin;
        long long bytes = -1;
        unsigned crc = 0;
        if (std::sscanf(text.c_str() + at + 6, "bytes=%lld crc32=%8x", &bytes, &crc) != 2) {
            // Text that cannot be parsed counts here even after FINAL, and ends the scan.
            ++s.interimBad;
            break;
        }
        if (isFinal) {
            s.finalSeen = true;
            s.finalBytes = bytes;
            s.finalCrc = crc;
        } else {
            while (!s.marks.empty() && s.marks.front().bytes < bytes) s.marks.pop_front();
            // The matching mark stays queued. With marks at 3200, 6400 and 9600, a result for 6400
            // drops only the first; a later result for 3200 then counts as bad.
            if (!s.marks.empty() && s.marks.front().bytes == bytes && s.marks.front().crc == crc) {
                ++s.interimOk;
            } else {
                ++s.interimBad;
            }
        }
        pos = at + 6;
    }
}

}  // namespace

void addStreams(Run& run) {
    for (int i = 0; i < run.opt.streams; ++i) {
        auto s = std::make_unique<Stream>();
        s->index = i;
        s->key = "load-" + std::to_string(i);
        run.streams.push_back(std::move(s));
    }
}

void finish(Run& run, Stream& s) {
    if (s.counted.exchange(true)) return;
    {
        // Counted under the lock so that a waiter between its check and its sleep cannot miss the
        // wake-up.
        std::lock_guard<std::mutex> lock(run.doneMu);
        run.finished.fetch_add(1);
    }
    run.doneCv.notify_all();
}

void fail(Run& run, Stream& s, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.problem.empty()) s.problem = why;
    }
    // Set before finish, so whoever sees the count also sees the flag. s.mu is already released
    // here.
    s.failed.store(true);
    finish(run, s);
}

void onEvent(Run& run, Stream& s, RAsrEvent* raw) {
    std::unique_ptr<RAsrEvent> e(raw);
    // Read first, so the accounting below does not add to the latency.
    const int64_t now = monoNs();
    const int64_t stamp = takeSendStamp();
    const int type = e->getType();
    const std::string& text = e->getMessage();
    if (type == RAsrEvent::TYPE_CONNECTION_OPEN) {
        // Stored before opened, because the sender reads the time once it sees that flag.
        s.tOpenNs.store(now);
        s.opened.store(true);
    } else if (type == RAsrEvent::TYPE_SENTENCESTART) {
        s.replies.fetch_add(1, std::memory_order_relaxed);
        if (text.compare(0, 6, "INTER ") == 0 || text.compare(0, 6, "FINAL ") == 0) {
            onResultText(s, text, stamp > 0 ? now - stamp : 0);
        } else if (text.compare(0, 6, "ERROR ") == 0) {
            fail(run, s, text);
        }
    } else if (type == RAsrEvent::TYPE_SENTENCEEND) {
        s.replies.fetch_add(1, std::memory_order_relaxed);
        s.tEndRecvNs.store(now);
        s.ended.store(true);
        finish(run, s);
    } else if (type == RAsrEvent::TYPE_CONNECTION_FAIL ||
               type == RAsrEvent::TYPE_CONNECTION_CLOSE) {
        // A close after the END reply is the normal finish, not a failure.
        if (!s.ended.load()) fail(run, s, text);
    }
}

}  // namespace rasr_bench
