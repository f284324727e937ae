#include "StreamRun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Interrupts.h"
#include "Output.h"

namespace rasr_cli {

using com::vessik::speech::RAsrEvent;

namespace {

// The most audio rasr writes ahead of what the connection has taken: however fast the input
// comes (--fast, a pipe from /dev/zero), no more than this waits in memory.
constexpr long kAheadMs = 300;
// How long a write waits before it looks at the send queue again.
constexpr std::chrono::milliseconds kRoomPause{2};
// The longest the summary waits for the send queue to drain, or for a fresh reading of it.
constexpr std::chrono::milliseconds kQueueSettle{250};
// The transport's send queue, set rather than left to its default: it drops audio when a piece
// would take it past this, which writing only below kAheadMs never does, a piece being at most
// --chunk-ms at --rate.
constexpr size_t kTransportQueueBytes = size_t{4} << 20;
static_assert(kMaxRate * 2 * (kMaxChunkMs + kAheadMs) / 1000 < long{kTransportQueueBytes},
              "a piece on top of the audio written ahead fits the transport's queue");

// The service's max_seconds when rasr leaves it at its default.
constexpr long kServiceMaxSeconds = 30;

// A recognition makes its audio final only when it ends, at the latest after max_seconds: a
// buffer no larger than that fills before the service has what it needs to end it, and a file
// waiting for room would wait out --timeout and then lose audio. One recognition, a piece and
// what is written ahead always fit.
com::vessik::speech::ContinuityOptions continuityFor(const std::string& maxSeconds, long chunkMs) {
    using com::vessik::speech::ContinuityOptions;
    ContinuityOptions options;
    const uint64_t limit = ContinuityOptions::kMaxBufferMs;
    // Whole digits (checked with the options); more than seven of them is beyond the range.
    const uint64_t s = maxSeconds.empty()      ? kServiceMaxSeconds
                       : maxSeconds.size() > 7 ? limit
                                               : std::stoull(maxSeconds);
    const uint64_t need =
        std::min(limit, s * 1000 + static_cast<uint64_t>(chunkMs + kAheadMs) + 1000);
    options.bufferMs = static_cast<uint32_t>(std::max<uint64_t>(options.bufferMs, need));
    return options;
}

std::string seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

double between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

StreamRun::StreamRun(const Io& io, const StreamSettings& st, AudioSource& audio)
    : mIo(io),
      mSt(st),
      mAudio(audio),
      mUriShown(shortened(st.uri, kPathLimit)),
      mT0(Clock::now()),
      mBytesPerSecond(static_cast<double>(audio.info().sampleRate) * 2.0),
      mAheadBytes(static_cast<size_t>(audio.info().sampleRate) * 2 * kAheadMs / 1000),
      mPrinter(io, st.output, mT0),
      mMeter(io.out, io.outIsTerminal && st.output == OutputMode::Terminal && audio.isDevice(),
             io.terminalColumns),
      mClient("rasr-stream") {}

// Waits until `done` holds (it is read with the session's mutex held), `deadline` passes, or
// Ctrl-C came `stopAtCtrlC` times in all (0: never); true when `done` holds.
bool StreamRun::waitFor(Clock::time_point deadline, const std::function<bool()>& done,
                        int stopAtCtrlC) {
    std::unique_lock<std::mutex> lock(mSession.mutex);
    while (!done()) {
        if ((stopAtCtrlC > 0 && interruptCount() >= stopAtCtrlC) || Clock::now() >= deadline) {
            return false;
        }
        mSession.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

// The pacing sleep, cut short by Ctrl-C (a piece may be seconds long).
void StreamRun::pauseUntil(Clock::time_point until) {
    while (!interrupted() && Clock::now() < until) {
        std::this_thread::sleep_until(
            std::min(until, Clock::now() + std::chrono::milliseconds(50)));
    }
}

// True when the audio must stop: the service ended the recognition, the connection failed or
// standard output is gone.
bool StreamRun::serviceStopped() {
    std::lock_guard<std::mutex> lock(mSession.mutex);
    if (mSession.ended && !mSession.endSent) mEndedByService = true;
    return mSession.ended || settled();
}

// The exit status when the connection failed or standard output is gone, else kGoOn.
int StreamRun::stopped() {
    std::unique_lock<std::mutex> lock(mSession.mutex);
    if (mSession.outputFailed) return outputFailed(mIo, mSession.outputErr);
    if (!mSession.failed) return kGoOn;
    lock.unlock();
    return fail(mSession.failure);
}

int StreamRun::fail(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(mSession.mutex);
        mPrinter.finishLine(mSession);
    }
    complain(mIo, reason);
    return kExitFailure;
}

// From here on a close of the connection is ours, not a failure.
void StreamRun::closingByUs() {
    std::lock_guard<std::mutex> lock(mSession.mutex);
    mSession.closingByUs = true;
}

int StreamRun::run(const ParsedArgs& args, const Credentials& creds, std::string first) {
    const InterruptGuard interruptGuard;
    int status = setUp(args, creds);
    if (status == kGoOn) status = connect(creds);
    if (status == kGoOn) status = openRecognition();
    if (status == kGoOn) status = sendAudio(std::move(first));
    if (status == kGoOn) status = awaitEnd();
    if (status == kGoOn) status = finish();
    return status;
}

int StreamRun::setUp(const ParsedArgs& args, const Credentials& creds) {
    mClient.setCaFile(mSt.caFile);
    mClient.setProxy(mSt.proxy);  // checked by the preamble
    mClient.setMaxQueuedBytes(kTransportQueueBytes);
    if (mSt.continuity) {
        mClient.setContinuity(continuityFor(args.get("max-seconds"), mSt.chunkMs));
        mSession.repairs = true;
    }
    if (!mClient.init(creds.accessKey, creds.secretKey, creds.useKeys, creds.token, mSt.project,
                      mSt.base, mSt.mode)) {
        complain(mIo, "the credentials are incomplete");
        return kExitUsage;
    }
    const AudioInfo& info = mAudio.info();
    std::string audioFormat = args.get("audio-format");
    if (audioFormat.empty()) audioFormat = serviceAudioFormat(info);
    auto setting = [&](const char* name) { return args.get(name, "DEFAULT"); };
    mClient.setConfig(audioFormat, args.get("property", defaultProperty(info)), setting("add-punc"),
                      setting("vad-head"), setting("vad-tail"), setting("max-seconds"),
                      setting("interim-results"));
    Session& session = mSession;
    Printer& printer = mPrinter;
    const std::string uri = mUriShown;
    mClient.setMessageHandler(
        [&session, &printer, uri](RAsrEvent* ev) { onEvent(session, printer, uri, ev); });
    return kGoOn;
}

int StreamRun::connect(const Credentials& creds) {
    bool launched = false;
    {
        const InterruptsHeld held;
        launched = creds.useKeys ? mClient.startAKSK() : mClient.start();
    }
    if (!launched)
        return fail("cannot launch a connection to " + mUriShown + " (details in run.log)");
    if (!waitFor(
            mT0 + timeout(), [&] { return mSession.opened || settled(); }, 1)) {
        if (interrupted()) return fail("interrupted (Ctrl-C) before any audio was sent");
        return fail("no connection to " + mUriShown + " within " + std::to_string(mSt.timeoutS) +
                    " s");
    }
    return stopped();
}

// The client counts the connection usable only once the open callback has returned, and it
// drops audio written before that. An empty piece carries the START command just as well and
// loses nothing when it comes too early, so empty pieces open the recognition and the audio
// follows the service's acknowledgement. None is written once Ctrl-C came.
int StreamRun::openRecognition() {
    const Clock::time_point deadline = Clock::now() + timeout();
    static const char kNothing[1] = {0};
    // A moment for the open callback to return, so that the first empty piece usually finds the
    // connection usable; later rounds wait for the acknowledgement.
    auto pause = std::chrono::milliseconds(10);
    for (;;) {
        if (waitFor(
                Clock::now() + pause, [&] { return mSession.started || settled(); }, 1)) {
            return stopped();
        }
        if (interrupted()) return fail("interrupted (Ctrl-C) before any audio was sent");
        if (Clock::now() > deadline) {
            return fail("the service did not acknowledge the start of the recognition within " +
                        std::to_string(mSt.timeoutS) + " s");
        }
        const InterruptsHeld held;
        if (interrupted()) continue;
        mClient.writeAudio(static_cast<const void*>(kNothing), size_t{0});
        pause = std::chrono::milliseconds(100);
    }
}

// Waits while the send queue holds kAheadMs of audio or more: in real time it never does unless
// the network falls behind; with --fast this is the pace. True when the next piece may go; false
// when the audio must stop (Ctrl-C, the service ended, a failure), or the queue did not drain
// for --timeout, which fails the run.
bool StreamRun::awaitRoom(size_t pieceBytes) {
    const Clock::time_point deadline = Clock::now() + timeout();
    while (lookAtQueue() >= mAheadBytes) {
        if (interrupted() || serviceStopped()) return false;
        if (Clock::now() >= deadline) {
            std::lock_guard<std::mutex> lock(mSession.mutex);
            mSession.fail("the connection took no audio for " + std::to_string(mSt.timeoutS) +
                          " s");
            return false;
        }
        std::this_thread::sleep_for(kRoomPause);
    }
    // Held audio waits in the library, not in the send queue; the library sends and repairs on
    // its own, and an empty piece only lets it look sooner.
    while (mSt.continuity && mClient.getContinuityStats().unsent >= mAheadBytes) {
        if (interrupted() || serviceStopped()) return false;
        lookAtQueue();
        mClient.writeAudio(static_cast<const void*>(&mAheadBytes), size_t{0});
        std::this_thread::sleep_for(kRoomPause);
    }
    return awaitBufferRoom(pieceBytes);
}

// The send queue is empty while a connection is rebuilt, and a recognition confirms audio only
// at its final results: a file written at the queue's pace alone would run ahead by the whole
// buffer and push out audio not yet final. A file waits for the finals; a microphone cannot,
// and its losses are counted and end the run with kExitDiscarded. A service that makes nothing
// final for --timeout (silence without vad_head) is not waited on again until it does: the
// oldest held audio then goes, as in real time.
bool StreamRun::awaitBufferRoom(size_t pieceBytes) {
    if (!mSt.continuity || mAudio.isDevice()) return true;
    if (mClient.getContinuityStats().room >= pieceBytes) {
        mNoRoomSince = Clock::time_point();
        return true;
    }
    if (mNoRoomSince == Clock::time_point()) mNoRoomSince = Clock::now();
    while (mClient.getContinuityStats().room < pieceBytes) {
        if (interrupted() || serviceStopped()) return false;
        lookAtQueue();
        // The summary says what went.
        if (Clock::now() >= mNoRoomSince + timeout()) return true;
        mClient.writeAudio(static_cast<const void*>(&mAheadBytes), size_t{0});
        std::this_thread::sleep_for(kRoomPause);
    }
    mNoRoomSince = Clock::time_point();
    return true;
}

int StreamRun::sendAudio(std::string piece) {
    const Clock::time_point streamStart = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mSession.mutex);
        mSession.haveFirstAudio = true;
        mSession.firstAudioAt = streamStart;
    }
    for (;;) {
        if (!awaitRoom(piece.size())) break;
        {
            const InterruptsHeld held;
            if (interrupted() || serviceStopped()) break;
            mClient.writeAudio(static_cast<const void*>(piece.data()), piece.size());
        }
        mWrittenBytes += piece.size();
        ++mPieces;
        if (mSt.paced) {
            const std::chrono::duration<double> sent(static_cast<double>(mWrittenBytes) /
                                                     mBytesPerSecond);
            pauseUntil(streamStart + std::chrono::duration_cast<Clock::duration>(sent));
        }
        // 0 at the end of the audio, and when Ctrl-C interrupted the read.
        if (interrupted() || mAudio.read(piece, mSt.pieceBytes) == 0) break;
        showLevel();
    }
    mCutShort = interrupted();
    if (!mAudio.readError().empty()) complain(mIo, mAudio.readError());
    return stopped();
}

void StreamRun::showLevel() {
    std::lock_guard<std::mutex> lock(mSession.mutex);
    mMeter.show(mAudio.peak());
}

int StreamRun::awaitEnd() {
    if (mEndedByService) return kGoOn;
    {
        std::lock_guard<std::mutex> lock(mSession.mutex);
        mSession.endSent = true;
        mSession.endSentAt = Clock::now();
    }
    mClient.send_end();
    // After Ctrl-C cut the audio short the final result is still what was asked for, and the
    // next Ctrl-C abandons it. Otherwise Ctrl-C ends this wait.
    const int stopAt = mCutShort ? 2 : 1;
    if (!awaitEndReply(stopAt)) {
        if (interruptCount() < stopAt) {
            return fail("no end of the recognition within " + std::to_string(mSt.timeoutS) +
                        " s after END");
        }
        if (mCutShort) return cancelled();
        // The destructor closes the connection at once; close() would wait for the end.
        mInterruptedWait = true;
        closingByUs();
        return kGoOn;
    }
    const int status = stopped();
    if (status != kGoOn) return status;
    closingByUs();
    // After our END and the service's reply, close returns at once. (When the service ended the
    // recognition by itself, a piece written in the instant before its END arrived may have
    // opened another recognition that close would wait out: that run skips this, and the
    // destructor closes at once; every result has arrived by then.)
    mClient.close();
    return kGoOn;
}

// The second Ctrl-C: the service is told to drop the recognition, and the run ends at once.
int StreamRun::cancelled() {
    closingByUs();
    {
        const InterruptsHeld held;
        mClient.cancel();
    }
    mCancelled = true;
    mInterruptedWait = true;
    return kGoOn;
}

// Until the recognition ended after END, --timeout passed, or the `stopAt`th Ctrl-C came.
// The library sends held audio and END, and repairs, on its own; with continuity an empty piece
// every little while lets it look sooner, outside the session's lock (a repair joins the thread
// whose callback takes that lock).
bool StreamRun::awaitEndReply(int stopAt) {
    const Clock::time_point deadline = Clock::now() + timeout();
    for (;;) {
        const Clock::time_point until =
            mSt.continuity ? std::min(deadline, Clock::now() + kRoomPause * 25) : deadline;
        if (waitFor(
                until, [&] { return mSession.ended || settled(); }, stopAt))
            return true;
        if (Clock::now() >= deadline || interruptCount() >= stopAt) return false;
        const InterruptsHeld held;
        mClient.writeAudio(static_cast<const void*>(&mAheadBytes), size_t{0});
    }
}

// The send queue as it stands, and with it how much of the stream has gone out so far: what was
// written, less what the library holds unsent and what the queue holds. The queue's figure counts
// the write under way as gone, and the connection's own queue as last sampled, which only drains
// between samples; the library's is read first, so that a piece handed over in between is not
// taken for gone. So no look counts more than went out, and the most any look found stands: a
// replay (after a repair, or into a recognition that a piece written as the service ended its own
// reopens) puts audio that went out already back into the library and the queue, and it still
// counts once.
size_t StreamRun::lookAtQueue() {
    const uint64_t held = mSt.continuity ? mClient.getContinuityStats().unsent : 0;
    const size_t queued = mClient.getQueuedBytes();
    const uint64_t waiting = std::min<uint64_t>(held + queued, mWrittenBytes);
    mOutBytes = std::max(mOutBytes, mWrittenBytes - waiting);
    return queued;
}

// Each reading of the queue asks for a fresh sample, so the first after a while can be one taken
// long before (the whole replay, handed over at once while rasr waited for the buffer's room).
// Nothing is written any more, and the queue only drains: looks until it is empty, or for a
// moment, enough for a fresh sample, when it no longer drains. After our END and its reply the
// connection is closed and nothing is left.
void StreamRun::lookUntilDrained() {
    const Clock::time_point until = Clock::now() + kQueueSettle;
    while (lookAtQueue() > 0 && Clock::now() < until) std::this_thread::sleep_for(kRoomPause);
}

int StreamRun::finish() {
    lookUntilDrained();
    mContinuityStats = mClient.getContinuityStats();
    std::lock_guard<std::mutex> lock(mSession.mutex);
    mSession.closingByUs = true;
    mMeter.clear();
    mPrinter.finishLine(mSession);
    if (mSession.outputFailed) return outputFailed(mIo, mSession.outputErr);
    complain(mIo, summary());
    if (mSession.finals == 0 || mInterruptedWait) return kExitFailure;
    if (mContinuityStats.discarded + mContinuityStats.unreplayed > 0) {
        complain(mIo, "audio was lost: the buffer was full (see the summary)");
        return kExitDiscarded;
    }
    return kExitOk;
}

// One line: the audio that went out, the first result, how the recognition ended. Mutex held.
std::string StreamRun::summary() const {
    const Session& s = mSession;
    const double audioSeconds = static_cast<double>(mOutBytes) / mBytesPerSecond;
    std::string line = seconds(audioSeconds) + " of audio sent in " + std::to_string(mPieces) +
                       (mCutShort ? " pieces (cut short by Ctrl-C); " : " pieces; ");
    if (mAudio.isDevice()) line += std::to_string(mAudio.overruns()) + " capture overruns; ";
    if (s.haveFirstResult && s.haveFirstAudio) {
        line += "first result " + seconds(between(s.firstAudioAt, s.firstResultAt)) +
                " after the first audio; ";
    } else {
        line += "no result; ";
    }
    if (mEndedByService) {
        line += s.finals > 0 ? "the service ended the recognition before the end of the audio"
                             : "the service ended the recognition with no final result "
                               "(silence longer than vad_head, or no speech)";
    } else if (mCancelled) {
        line += "cancelled (second Ctrl-C) while waiting for the final result after END";
    } else if (mInterruptedWait) {
        line += "interrupted (Ctrl-C) while waiting for the final result after END";
    } else if (s.haveFinalAfterEnd) {
        line += "final result " + seconds(between(s.endSentAt, s.finalAfterEndAt)) + " after END";
    } else {
        line += "no final result after END";
    }
    if (mSt.continuity) {
        const auto& c = mContinuityStats;
        line += "; " + seconds(static_cast<double>(c.replayed) / mBytesPerSecond) +
                " of audio replayed after " + std::to_string(c.replays) + " repairs";
        if (c.discarded + c.unreplayed > 0) {
            line += ", " +
                    seconds(static_cast<double>(c.discarded + c.unreplayed) / mBytesPerSecond) +
                    " discarded (buffer full)";
        }
    }
    return line;
}

}  // namespace rasr_cli
