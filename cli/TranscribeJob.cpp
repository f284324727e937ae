#include "TranscribeJob.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <vessik/speech/RAsrEvent.h>

#include "Text.h"
#include "Wav.h"

namespace rasr_cli {

using com::vessik::speech::ContinuityOptions;
using com::vessik::speech::ContinuityStats;
using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrFailure;
using com::vessik::speech::RAsrReplyKind;
using com::vessik::speech::RAsrSegment;
using JobClock = std::chrono::steady_clock;

namespace {

// Audio per message: large pieces cost the service and the client fewer messages, and the
// policy's buffer, not the piece, bounds how far a file runs ahead of its finals.
constexpr size_t kPieceMs = 200;
// How long a wait for room or for the end looks again; an empty write lets the client send what
// it holds and repair on the way.
constexpr std::chrono::milliseconds kLook{3};

// What the callback (on a thread of the runtime) and the job share.
struct JobState {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool failed = false;
    std::string failure;
    bool endRequested = false;
    bool endAfterRequest = false;
    std::vector<FileSegment> segments;
    std::vector<FileRecognition> recognitions;

    void fail(std::string why) {
        if (failed) return;
        failed = true;
        failure = std::move(why);
    }
};

std::optional<int64_t> plus(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
    if (!a || !b) return std::nullopt;
    return *a + *b;
}

// Before the service took a recognition a failure ends the file; after it the policy repairs.
void noteFailure(JobState& s, RAsrEvent& ev) {
    if (s.started) return;
    if (ev.getReplyKind() == RAsrReplyKind::Error) {
        s.fail("service error: " + shortened(printable(ev.getErrorCode().value_or("") + " " +
                                                       ev.getErrorMessage().value_or("")),
                                             200));
        return;
    }
    if (ev.getType() != RAsrEvent::TYPE_CONNECTION_FAIL) return;
    const std::optional<RAsrFailure>& f = ev.getFailure();
    const std::string text = f && !f->text.empty() ? printable(f->text) : "the connection failed";
    const bool refused =
        f && f->kind == RAsrFailure::HttpRefused && (f->httpStatus == 401 || f->httpStatus == 403);
    s.fail((refused ? "refused credentials: " : "cannot connect: ") + shortened(text, 200));
}

void onEvent(JobState& s, RAsrEvent* ev) {
    std::unique_ptr<RAsrEvent> owned(ev);
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::optional<int64_t> offset = ev->getStreamOffsetMs();
    if (ev->getReplyKind() == RAsrReplyKind::Start) {
        s.started = true;
        s.recognitions.push_back({ev->getTraceId(), offset});
    } else if (ev->getReplyKind() == RAsrReplyKind::Result) {
        for (const RAsrSegment& seg : ev->getSegments()) {
            if (!seg.isFinal) continue;
            s.segments.push_back({seg.text, seg.startMs, seg.endMs, plus(offset, seg.startMs),
                                  plus(offset, seg.endMs), seg.score, ev->getTraceId()});
        }
    } else if (ev->getType() == RAsrEvent::TYPE_SENTENCEEND) {
        if (s.endRequested) s.endAfterRequest = true;
    } else {
        noteFailure(s, *ev);
    }
    s.changed.notify_all();
}

class Job {
  public:
    Job(const std::string& path, const JobSettings& st, const std::atomic<bool>& cancel)
        : mPath(path), mSt(st), mCancel(cancel), mClient("rasr-transcribe") {}
    JobResult run();

  private:
    bool open(JobResult& r);
    bool connect();
    bool send();
    bool finish();
    bool awaitRoom(size_t bytes);
    bool stopped();
    bool failNow(const std::string& why);
    JobResult result(JobResult r);

    const std::string& mPath;
    const JobSettings& mSt;
    const std::atomic<bool>& mCancel;
    AudioSource mAudio;
    std::string mPiece;
    uint64_t mWritten = 0;
    double mBytesPerSecond = 32000;
    JobState mState;
    // After the state: the client (and the callbacks into the state) goes first.
    RAsrClient mClient;
};

bool Job::failNow(const std::string& why) {
    std::lock_guard<std::mutex> lock(mState.mutex);
    mState.fail(why);
    return false;
}

// True when the file must stop: a failure, the policy gave up, or a cancel.
bool Job::stopped() {
    if (mCancel) return !failNow("cancelled (second Ctrl-C)");
    const ContinuityStats s = mClient.getContinuityStats();
    std::lock_guard<std::mutex> lock(mState.mutex);
    if (s.gaveUp) mState.fail("service error: the service kept ending the connections");
    return mState.failed;
}

// A FIFO or a device would block the open or never end; "-" is a file here, not standard input.
bool regularFile(const std::string& path, std::string& error) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(st)) {
        error = shortened(printable(path), kPathLimit) + ": " +
                (ec ? ec.message() : std::string("not a regular file"));
        return false;
    }
    return true;
}

bool Job::open(JobResult& r) {
    std::string error;
    const std::string path = mPath == "-" ? "./-" : mPath;
    if (!regularFile(path, error) || !mAudio.openAny(path, 16000, mSt.rate, error)) {
        r.reason = "unreadable audio: " + error;
        return false;
    }
    mBytesPerSecond = static_cast<double>(mAudio.info().sampleRate) * 2.0;
    const size_t piece = static_cast<size_t>(mBytesPerSecond) * kPieceMs / 1000;
    if (mAudio.read(mPiece, piece) == 0) {
        r.reason = "unreadable audio: " + (mAudio.readError().empty()
                                               ? shortened(mPath, kPathLimit) + ": no audio"
                                               : mAudio.readError());
        return false;
    }
    return true;
}

bool Job::connect() {
    const Credentials& c = *mSt.creds;
    if (!mClient.init(c.accessKey, c.secretKey, c.useKeys, c.token, mSt.project, mSt.base,
                      mSt.mode)) {
        return failNow("refused credentials: the credentials are incomplete");
    }
    const std::string format = serviceAudioFormat(mAudio.info());
    mClient.setConfig(format, mSt.property.empty() ? defaultProperty(mAudio.info()) : mSt.property,
                      mSt.addPunc, mSt.vadHead, mSt.vadTail, mSt.maxSeconds, "no");
    mClient.setCaFile(mSt.caFile);
    if (!mSt.proxy.empty()) mClient.setProxy(mSt.proxy);
    mClient.setRuntime(mSt.runtime);
    ContinuityOptions o;
    // Room for two whole recognitions: the finals of one confirm its audio while the next goes.
    const long maxSeconds = mSt.maxSeconds == "DEFAULT" ? 30 : std::stol(mSt.maxSeconds);
    o.bufferMs = static_cast<uint32_t>(std::clamp<long>(maxSeconds * 2000 + 10000, 60000, 3600000));
    mClient.setContinuity(o);
    JobState& state = mState;
    mClient.setMessageHandler([&state](RAsrEvent* ev) { onEvent(state, ev); });
    const bool launched = c.useKeys ? mClient.startAKSK() : mClient.start();
    if (!launched) return failNow("cannot connect: cannot launch a connection to " + mSt.uriShown);
    return true;
}

// Waits while the policy's buffer has no room for `bytes`: it frees as finals confirm audio, so
// nothing written is ever let go. False when the file must stop.
bool Job::awaitRoom(size_t bytes) {
    JobClock::time_point progress = JobClock::now();
    uint64_t held = 0;
    for (;;) {
        const ContinuityStats s = mClient.getContinuityStats();
        if (s.room >= bytes) return true;
        if (stopped()) return false;
        if (s.held != held) {
            held = s.held;
            progress = JobClock::now();
        } else if (JobClock::now() - progress > std::chrono::seconds(mSt.timeoutS)) {
            return failNow("service error: nothing became final for " +
                           std::to_string(mSt.timeoutS) + " s");
        }
        mClient.writeAudio(static_cast<const void*>(mPiece.data()), size_t{0});
        std::this_thread::sleep_for(kLook);
    }
}

bool Job::send() {
    const size_t piece = static_cast<size_t>(mBytesPerSecond) * kPieceMs / 1000;
    do {
        if (!awaitRoom(mPiece.size())) return false;
        mClient.writeAudio(static_cast<const void*>(mPiece.data()), mPiece.size());
        mWritten += mPiece.size();
    } while (mAudio.read(mPiece, piece) > 0);
    if (!mAudio.readError().empty()) return failNow("unreadable audio: " + mAudio.readError());
    return true;
}

// END, then until a recognition ended after it with everything sent; close waits out the rest.
bool Job::finish() {
    {
        std::lock_guard<std::mutex> lock(mState.mutex);
        mState.endRequested = true;
    }
    mClient.send_end();
    const JobClock::time_point deadline = JobClock::now() + std::chrono::seconds(mSt.timeoutS);
    for (;;) {
        if (stopped()) return false;
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(mState.mutex);
            ended = mState.endAfterRequest;
        }
        // Not under the state's lock: the callback takes it, and the client's own lock may wait
        // for a callback of the connection a rebuild replaces.
        if (ended && mClient.getContinuityStats().unsent == 0) break;
        if (JobClock::now() > deadline) {
            return failNow("service error: no end of the recognition within " +
                           std::to_string(mSt.timeoutS) + " s after END");
        }
        mClient.writeAudio(static_cast<const void*>(mPiece.data()), size_t{0});
        std::this_thread::sleep_for(kLook);
    }
    mClient.close();
    return true;
}

JobResult Job::result(JobResult r) {
    const ContinuityStats s = mClient.getContinuityStats();
    std::lock_guard<std::mutex> lock(mState.mutex);
    if (mState.failed) {
        r.ok = false;
        r.reason = mState.failure;
    }
    auto ms = [&](uint64_t bytes) {
        return static_cast<int64_t>(static_cast<double>(bytes) * 1000.0 / mBytesPerSecond);
    };
    r.facts.input = mPath;
    r.facts.audioMs = ms(mWritten);
    r.facts.recognitions = mState.recognitions;
    r.facts.replays = s.replays;
    r.facts.rebuilds = s.rebuilds;
    r.facts.replayedMs = ms(s.replayed);
    r.facts.discardedMs = ms(s.discarded + s.unreplayed);
    r.segments = mState.segments;
    return r;
}

JobResult Job::run() {
    JobResult r;
    if (!open(r)) return r;
    r.ok = connect() && send() && finish();
    if (mCancel) mClient.cancel();
    return result(std::move(r));
}

}  // namespace

JobResult transcribeFile(const std::string& path, const JobSettings& settings,
                         const std::atomic<bool>& cancel) {
    Job job(path, settings, cancel);
    return job.run();
}

}  // namespace rasr_cli
