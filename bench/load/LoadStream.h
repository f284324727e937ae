#pragma once
// rasr-load's streams: what each one sent and got back, and the run they belong to.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/RAsrRuntime.h>

#include "LoadOptions.h"

namespace rasr_bench {

// The bytes handed over up to the end of a piece and their CRC-32, which the interim result
// for that piece must repeat.
struct Mark {
    int64_t bytes;
    uint32_t crc;
};

struct Stream {
    int index = 0;
    std::string key;
    std::unique_ptr<com::vessik::speech::RAsrClient> client;

    std::atomic<bool> launched{false}, opened{false}, failed{false}, ended{false};
    std::atomic<bool> counted{false};
    std::atomic<int64_t> tOpenNs{0}, tEndRecvNs{0};
    std::atomic<int64_t> replies{0};  // the service's messages: START's answer, results, END
    int64_t tStartNs = 0, tLaunchedNs = 0, tEndSentNs = 0;

    // The sender thread's own.
    size_t nextPiece = 0;
    bool endSent = false;

    std::mutex mu;  // the rest: sender and callback
    std::deque<Mark> marks;
    int64_t sentBytes = 0;
    uint32_t sentCrc = 0;
    size_t piecesSent = 0;
    bool finalSeen = false;
    int64_t finalBytes = -1;
    uint32_t finalCrc = 0;
    size_t interimOk = 0, interimBad = 0, unstamped = 0;
    std::vector<float> latencyMs;
    std::string problem;
};

struct Run {
    LoadOptions opt;
    std::string audio;  // D seconds of the WAV, looped
    size_t pieceBytes = 0;
    size_t pieces = 0;
    std::vector<std::unique_ptr<Stream>> streams;
    std::mutex doneMu;
    std::condition_variable doneCv;
    std::atomic<int> finished{0};                               // streams that ended or failed
    std::shared_ptr<com::vessik::speech::RAsrRuntime> runtime;  // --runtime: every client's
};

// One Stream per -n, keyed "load-I".
void addStreams(Run& run);

// Counts a stream as finished once, whichever of its ending or its failure comes first.
void finish(Run& run, Stream& s);

// Marks the stream failed, keeping the first reason.
void fail(Run& run, Stream& s, const std::string& why);

// The stream's message handler: takes the event and accounts for it.
void onEvent(Run& run, Stream& s, com::vessik::speech::RAsrEvent* raw);

}  // namespace rasr_bench
