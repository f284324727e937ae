// rasr stream: a file or standard input through RAsrClient, transcript as it is recognised.

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrEvent.h>

#include "Args.h"
#include "Commands.h"
#include "Common.h"
#include "Output.h"
#include "StreamModes.h"
#include "Wav.h"

namespace rasr_cli {

using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::STREAM_MODE;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<OptionSpec> streamOptions() {
    std::vector<OptionSpec> known = serviceOptions();
    const std::vector<OptionSpec> own = {
        {"mode", true, "MODE",
         "short | continue | sentence (default short): one sentence up to END; sentence after "
         "sentence; the first sentence ends the recognition"},
        {"audio-format", true, "F",
         "audio_format (default from the audio: pcm16k16bit or pcm8k16bit)"},
        {"property", true, "P",
         "property (default english_16k_general, or english_8k_general for 8 kHz audio)"},
        {"add-punc", true, "yes|no", "add_punc (default no)"},
        {"vad-head", true, "MS", "vad_head: longest silence before speech, ms (default 10000)"},
        {"vad-tail", true, "MS", "vad_tail: silence that ends a sentence, ms (default 500)"},
        {"max-seconds", true, "S", "max_seconds: longest audio of one recognition (default 30)"},
        {"interim-results", true, "yes|no", "interim_results (default no)"},
        {"chunk-ms", true, "MS", "audio per message, in ms (default 100)"},
        {"fast", false, "", "send as fast as the connection takes the audio, not in real time"},
        {"rate", true, "HZ", "sample rate of raw PCM on standard input (default 16000)"},
        {"json", false, "",
         "one JSON object per event per line (the default when stdout is no terminal)"},
        {"text", false, "", "only the final sentences, one per line"},
        {"timeout", true, "S",
         "longest wait for the connection, and for the final result after END (default 30)"},
        {"help", false, "", "this text"},
    };
    known.insert(known.end(), own.begin(), own.end());
    const std::vector<OptionSpec> creds = credentialOptions();
    known.insert(known.end(), creds.begin(), creds.end());
    return known;
}

std::string streamHelp() {
    return "usage: rasr stream [options] FILE|-\n"
           "\n"
           "Streams a WAV file (16-bit PCM, mono, 16 or 8 kHz) or raw 16-bit little-endian PCM\n"
           "from standard input (-) to the recognition service, paced in real time, and prints\n"
           "the transcript as it is recognised: on a terminal the running sentence is redrawn in\n"
           "place and each final sentence gets its own line; otherwise one JSON object per event\n"
           "per line. A summary goes to stderr at the end.\n"
           "\n"
           "options:\n" +
           formatOptions(streamOptions()) +
           "\n"
           "Credentials: a token from RASR_TOKEN or --token-file, or an access key with the "
           "secret\n"
           "key from RASR_SECRET_KEY or --secret-key-file. Secrets are never taken from the\n"
           "command line, where every user of the machine can read them (ps).\n"
           "--token-file - and --secret-key-file - read one line of standard input, so the audio\n"
           "may follow it there:\n"
           "  (echo \"$TOKEN\"; cat speech.wav) | rasr stream --token-file - ... -\n"
           "The library's log goes to run.log in the current directory.\n"
           "\n"
           "Ctrl-C while the audio is being sent ends the audio there: END goes out and the\n"
           "final result is still awaited and printed (at most --timeout). Ctrl-C at any other\n"
           "time (connecting, or waiting for the final result after the audio went out) stops at\n"
           "once and closes the connection without waiting. A second Ctrl-C ends the process.\n"
           "\n"
           "Exit status: 0 a final result came; 1 no final result came (no audio, only silence,\n"
           "Ctrl-C before it), the connection failed, the service reported an error, or standard\n"
           "output could not be written (quietly when its reader went away: rasr ... | head);\n"
           "2 bad options or audio.\n"
           "\n"
           "examples:\n"
           "  export RASR_TOKEN=$(rasr token --iam-url https://127.0.0.1:8443 --user alice \\\n"
           "      --domain example-domain --project p1)\n"
           "  rasr stream --service-host wss://127.0.0.1:8443 --project p1 --ca ca.pem \\\n"
           "      --mode continue --interim-results yes speech.wav\n"
           "  arecord -q -f S16_LE -r 16000 -c 1 | rasr stream --service-host wss://127.0.0.1:8443 "
           "\\\n"
           "      --project p1 --ca ca.pem --mode continue -\n"
           "  rasr stream --fast --json ... speech.wav | jq -r 'select(.event==\"result\") | "
           ".text'\n";
}

enum class OutputMode { Terminal, Json, Text };

// Ctrl-C. The handler only counts (a handler cannot notify a condition variable; the waits
// below look at the count every 50 ms). SA_RESETHAND puts the default action back, so a second
// Ctrl-C ends the process.
std::atomic<int> gInterrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free count");

extern "C" void onInterrupt(int) {
    gInterrupts.fetch_add(1);
}

bool interrupted() {
    return gInterrupts.load() > 0;
}

class InterruptGuard {
  public:
    InterruptGuard() {
        gInterrupts = 0;
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;  // no SA_RESTART: a blocking read of standard input returns
        ::sigaction(SIGINT, &sa, &mOld);
    }
    ~InterruptGuard() { ::sigaction(SIGINT, &mOld, nullptr); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

  private:
    struct sigaction mOld {};
};

// Holds SIGINT back on this thread during a library call. The threads the library starts in it
// (a connection's worker) inherit the mask, so Ctrl-C always lands on this thread, where it also
// interrupts a blocking read of standard input; one that comes during the call is taken when it
// returns.
class InterruptsHeld {
  public:
    InterruptsHeld() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &set, &mOld);
    }
    ~InterruptsHeld() { ::pthread_sigmask(SIG_SETMASK, &mOld, nullptr); }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

  private:
    sigset_t mOld;
};

// Everything the callback (on the transport's thread) and the streaming loop share.
struct Session {
    std::mutex mutex;
    std::condition_variable changed;

    bool opened = false;
    bool started = false;
    bool ended = false;
    bool failed = false;
    bool closingByUs = false;
    std::string failure;
    bool outputFailed = false;  // standard output refused a write: nothing more is printed
    int outputErr = 0;

    bool endSent = false;
    Clock::time_point endSentAt;
    bool haveFirstAudio = false;
    Clock::time_point firstAudioAt;
    bool haveFirstResult = false;
    Clock::time_point firstResultAt;
    bool haveFinalAfterEnd = false;
    Clock::time_point finalAfterEndAt;

    bool interimShown = false;
    size_t finals = 0;
};

// Prints the events; every call is made with the session's mutex held.
class Printer {
  public:
    Printer(const Io& io, OutputMode mode, Clock::time_point t0) : mIo(io), mMode(mode), mT0(t0) {}

    void event(Session& s, int type, int code, const std::string& text) {
        if (mMode == OutputMode::Json) {
            const double t = std::chrono::duration<double>(Clock::now() - mT0).count();
            emit(s, eventJson(t, type, code, text) + "\n");
        } else if (eventKind(type, code, text) == "result") {
            emit(s, resultLines(s, text));
        }
    }

    // Ends a half-drawn interim line before anything else is printed.
    void finishLine(Session& s) {
        if (mMode == OutputMode::Terminal && s.interimShown) {
            s.interimShown = false;
            emit(s, "\n");
        }
    }

  private:
    std::string resultLines(Session& s, const std::string& text) const {
        std::string out;
        const size_t columns = mIo.terminalColumns > 1 ? mIo.terminalColumns - 1 : 79;
        for (const Segment& seg : splitResultText(text)) {
            const std::string line = printable(seg.text);
            if (mMode == OutputMode::Text) {
                if (seg.isFinal) out += line + "\n";
            } else if (seg.isFinal) {
                out += "\r\033[K" + line + "\n";
                s.interimShown = false;
            } else {
                out += "\r\033[K" + tailToFit(line, columns);
                s.interimShown = true;
            }
        }
        return out;
    }

    void emit(Session& s, const std::string& out) {
        if (out.empty() || s.outputFailed) return;
        if (!writeOut(mIo, out, s.outputErr)) s.outputFailed = true;
    }

    const Io& mIo;
    OutputMode mMode;
    Clock::time_point mT0;
};

void noteFailure(Session& s, const std::string& kind, const std::string& uri,
                 const std::string& text) {
    if (s.failed || s.closingByUs) return;
    if (kind == "fail") {
        s.failed = true;
        s.failure = "cannot connect to " + uri +
                    ": the connection failed (refused, unreachable, untrusted certificate, or "
                    "credentials rejected; details in run.log)";
    } else if (kind == "close" && !s.ended) {
        s.failed = true;
        s.failure = "the service closed the connection before the recognition ended";
    } else if (kind == "error") {
        s.failed = true;
        s.failure = "the service reported an error: " + shortened(printable(text.substr(6)), 200);
    } else if (kind == "bad-reply") {
        s.failed = true;
        s.failure = "the service sent a reply that is not JSON: " + shortened(printable(text));
    }
}

void onEvent(Session& s, Printer& printer, const std::string& uri, RAsrEvent* ev) {
    const int type = ev->getType();
    const int code = ev->getCode();
    const std::string text = ev->getMessage();
    delete ev;

    std::lock_guard<std::mutex> lock(s.mutex);
    printer.event(s, type, code, text);
    const std::string kind = eventKind(type, code, text);
    const Clock::time_point now = Clock::now();
    if (kind == "open") {
        s.opened = true;
    } else if (kind == "started") {
        s.started = true;
    } else if (kind == "result") {
        if (!s.haveFirstResult) {
            s.haveFirstResult = true;
            s.firstResultAt = now;
        }
        for (const Segment& seg : splitResultText(text)) {
            if (!seg.isFinal) continue;
            ++s.finals;
            if (s.endSent) {
                s.haveFinalAfterEnd = true;
                s.finalAfterEndAt = now;
            }
        }
    } else if (kind == "end") {
        s.ended = true;
    } else {
        noteFailure(s, kind, uri, text);
    }
    s.changed.notify_all();
}

bool parseMode(const std::string& text, STREAM_MODE& mode) {
    if (text == "short") {
        mode = com::vessik::speech::_SHORT;
    } else if (text == "continue") {
        mode = com::vessik::speech::_CONTINUE;
    } else if (text == "sentence") {
        mode = com::vessik::speech::_SENTENCE;
    } else {
        return false;
    }
    return true;
}

bool parseCount(const std::string& text, long lo, long hi, long& value) {
    if (!isWholeNumber(text)) return false;
    value = std::stol(text);
    return value >= lo && value <= hi;
}

std::string seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

double between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// What the options say, all checked before the first byte goes out.
struct StreamSettings {
    STREAM_MODE mode = com::vessik::speech::_SHORT;
    long chunkMs = 100, rate = 16000, timeoutS = 30;
    size_t pieceBytes = 0;  // audio per message, whole samples
    bool paced = true;
    OutputMode output = OutputMode::Json;
    std::string base, project, caFile, uri;
};

int readNumbers(const ParsedArgs& args, const Io& io, StreamSettings& st) {
    for (const char* name : {"vad-head", "vad-tail", "max-seconds"}) {
        if (args.has(name) && !isWholeNumber(args.get(name))) {
            return usageError(io, "stream", std::string("--") + name + " takes a whole number");
        }
    }
    if (!parseCount(args.get("chunk-ms", "100"), 10, 10000, st.chunkMs)) {
        return usageError(io, "stream", "--chunk-ms takes a whole number from 10 to 10000");
    }
    if (!parseCount(args.get("rate", "16000"), 8000, 192000, st.rate)) {
        return usageError(io, "stream", "--rate takes a sample rate in Hz (8000 to 192000)");
    }
    if (!parseCount(args.get("timeout", "30"), 1, 3600, st.timeoutS)) {
        return usageError(io, "stream", "--timeout takes whole seconds (1 to 3600)");
    }
    return kExitOk;
}

int readSettings(const ParsedArgs& args, const Io& io, StreamSettings& st) {
    if (!parseMode(args.get("mode", "short"), st.mode)) {
        return usageError(io, "stream", "--mode is short, continue or sentence");
    }
    if (readNumbers(args, io, st) != kExitOk) return kExitUsage;
    if (args.flag("json") && args.flag("text")) {
        return usageError(io, "stream", "give --json or --text, not both");
    }
    st.paced = !args.flag("fast");
    st.output = args.flag("json")   ? OutputMode::Json
                : args.flag("text") ? OutputMode::Text
                : io.outIsTerminal  ? OutputMode::Terminal
                                    : OutputMode::Json;
    std::string error;
    const std::string host = optionOrEnv(args, "service-host", "RASR_SERVICE_HOST");
    if (host.empty()) {
        return usageError(io, "stream",
                          "no service: use --service-host URL or set RASR_SERVICE_HOST");
    }
    if (!serviceBase(host, true, st.base, error)) return usageError(io, "stream", error);
    st.project = optionOrEnv(args, "project", "RASR_PROJECT");
    if (!checkProject(st.project, error)) return usageError(io, "stream", error);
    if (!resolveCaFile(args, st.caFile, error)) return usageError(io, "stream", error);
    st.uri = st.base + "/v1/" + st.project + "/rasr/" +
             com::vessik::speech::internal::segmentOf(st.mode);
    return kExitOk;
}

// Returned by a phase of a run that goes on to the next.
constexpr int kGoOn = -1;

// One run of the command: connect, open the recognition, send the audio, END, the final result.
class StreamRun {
  public:
    StreamRun(const Io& io, const StreamSettings& st, AudioSource& audio)
        : mIo(io),
          mSt(st),
          mAudio(audio),
          mUriShown(shortened(st.uri, kPathLimit)),
          mT0(Clock::now()),
          mPrinter(io, st.output, mT0),
          mClient("rasr-stream") {}

    int run(const ParsedArgs& args, const Credentials& creds, std::string first);

  private:
    int setUp(const ParsedArgs& args, const Credentials& creds);
    int connect(const Credentials& creds);
    int openRecognition();
    int sendAudio(std::string piece);
    int awaitEnd();
    int finish();
    std::string summary() const;

    bool waitFor(Clock::time_point deadline, const std::function<bool()>& done, bool obeyCtrlC);
    void pauseUntil(Clock::time_point until);
    bool serviceStopped();
    int stopped();
    int fail(const std::string& reason);
    std::chrono::seconds timeout() const { return std::chrono::seconds(mSt.timeoutS); }
    bool settled() const { return mSession.failed || mSession.outputFailed; }

    const Io& mIo;
    const StreamSettings& mSt;
    AudioSource& mAudio;
    const std::string mUriShown;
    const Clock::time_point mT0;
    uint64_t mSentBytes = 0;
    size_t mPieces = 0;
    bool mEndedByService = false;
    bool mCutShort = false;         // Ctrl-C while the audio was going out
    bool mInterruptedWait = false;  // Ctrl-C while waiting for the final result after END
    Session mSession;
    Printer mPrinter;
    // Declared after the session and the printer: the client (and with it the transport's thread,
    // which calls back into them) goes first.
    RAsrClient mClient;
};

// Waits until `done` holds (it is read with the session's mutex held), `deadline` passes, or,
// when `obeyCtrlC`, Ctrl-C came; true when `done` holds.
bool StreamRun::waitFor(Clock::time_point deadline, const std::function<bool()>& done,
                        bool obeyCtrlC) {
    std::unique_lock<std::mutex> lock(mSession.mutex);
    while (!done()) {
        if ((obeyCtrlC && interrupted()) || Clock::now() >= deadline) return false;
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
    if (!mClient.init(creds.accessKey, creds.secretKey, creds.useKeys, creds.token, mSt.project,
                      mSt.base, mSt.mode)) {
        complain(mIo, "the credentials are incomplete");
        return kExitUsage;
    }
    const AudioInfo& info = mAudio.info();
    std::string audioFormat = args.get("audio-format");
    if (audioFormat.empty()) audioFormat = serviceAudioFormat(info);
    const std::string property = args.get(
        "property", info.sampleRate == 8000 ? "english_8k_general" : "english_16k_general");
    auto setting = [&](const char* name) { return args.get(name, "DEFAULT"); };
    mClient.setConfig(audioFormat, property, setting("add-punc"), setting("vad-head"),
                      setting("vad-tail"), setting("max-seconds"), setting("interim-results"));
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
            mT0 + timeout(), [&] { return mSession.opened || settled(); }, true)) {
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
                Clock::now() + pause, [&] { return mSession.started || settled(); }, true)) {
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

int StreamRun::sendAudio(std::string piece) {
    const Clock::time_point streamStart = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mSession.mutex);
        mSession.haveFirstAudio = true;
        mSession.firstAudioAt = streamStart;
    }
    const double bytesPerSecond = static_cast<double>(mAudio.info().sampleRate) * 2.0;
    for (;;) {
        {
            const InterruptsHeld held;
            if (interrupted() || serviceStopped()) break;
            mClient.writeAudio(static_cast<const void*>(piece.data()), piece.size());
        }
        mSentBytes += piece.size();
        ++mPieces;
        if (mSt.paced) {
            const std::chrono::duration<double> sent(static_cast<double>(mSentBytes) /
                                                     bytesPerSecond);
            pauseUntil(streamStart + std::chrono::duration_cast<Clock::duration>(sent));
        }
        // 0 at the end of the audio, and when Ctrl-C interrupted the read.
        if (interrupted() || mAudio.read(piece, mSt.pieceBytes) == 0) break;
    }
    mCutShort = interrupted();
    return stopped();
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
    // next Ctrl-C takes the default action. Otherwise Ctrl-C ends this wait.
    const bool obeyCtrlC = !mCutShort;
    if (!waitFor(
            Clock::now() + timeout(), [&] { return mSession.ended || settled(); }, obeyCtrlC)) {
        if (!(obeyCtrlC && interrupted())) {
            return fail("no end of the recognition within " + std::to_string(mSt.timeoutS) +
                        " s after END");
        }
        // The destructor closes the connection at once; close() would wait for the end.
        mInterruptedWait = true;
        std::lock_guard<std::mutex> lock(mSession.mutex);
        mSession.closingByUs = true;
        return kGoOn;
    }
    const int status = stopped();
    if (status != kGoOn) return status;
    {
        std::lock_guard<std::mutex> lock(mSession.mutex);
        mSession.closingByUs = true;
    }
    // After our END and the service's reply, close returns at once. (When the service ended the
    // recognition by itself, a piece written in the instant before its END arrived may have
    // opened another recognition that close would wait out: that run skips this, and the
    // destructor closes at once; every result has arrived by then.)
    mClient.close();
    return kGoOn;
}

int StreamRun::finish() {
    std::lock_guard<std::mutex> lock(mSession.mutex);
    mSession.closingByUs = true;
    mPrinter.finishLine(mSession);
    if (mSession.outputFailed) return outputFailed(mIo, mSession.outputErr);
    complain(mIo, summary());
    return mSession.finals > 0 && !mInterruptedWait ? kExitOk : kExitFailure;
}

// One line: the audio sent, the first result, how the recognition ended. Mutex held.
std::string StreamRun::summary() const {
    const Session& s = mSession;
    const double audioSeconds =
        static_cast<double>(mSentBytes) / (static_cast<double>(mAudio.info().sampleRate) * 2.0);
    std::string line = seconds(audioSeconds) + " of audio sent in " + std::to_string(mPieces) +
                       (mCutShort ? " pieces (cut short by Ctrl-C); " : " pieces; ");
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
    } else if (mInterruptedWait) {
        line += "interrupted (Ctrl-C) while waiting for the final result after END";
    } else if (s.haveFinalAfterEnd) {
        line += "final result " + seconds(between(s.endSentAt, s.finalAfterEndAt)) + " after END";
    } else {
        line += "no final result after END";
    }
    return line;
}

}  // namespace

int runStream(const std::vector<std::string>& argv, const Io& io) {
    const std::vector<OptionSpec> known = streamOptions();
    ParsedArgs args;
    std::string error;
    if (!parseArgs(argv, known, args, error)) return usageError(io, "stream", error);
    if (args.flag("help")) return printHelp(io, streamHelp());
    if (args.positional.size() != 1) {
        return usageError(io, "stream", "give one audio FILE, or - for standard input");
    }
    StreamSettings st;
    if (readSettings(args, io, st) != kExitOk) return kExitUsage;
    Credentials creds;
    if (!resolveCredentials(args, io, creds, error)) return usageError(io, "stream", error);

    AudioSource audio;
    const std::string& path = args.positional[0];
    if (!audio.open(path, static_cast<uint32_t>(st.rate), error)) {
        complain(io, error);
        return kExitUsage;
    }
    const AudioInfo info = audio.info();
    if (args.get("audio-format").empty() && serviceAudioFormat(info).empty()) {
        complain(io, shortened(path, kPathLimit) + ": " + std::to_string(info.sampleRate) +
                         " Hz audio; the service takes 16000 or 8000 Hz (convert: sox IN -r "
                         "16000 OUT.wav), or name the format with --audio-format");
        return kExitUsage;
    }
    // The first piece before connecting: input without audio needs no connection.
    st.pieceBytes = std::max<size_t>(
        2, (static_cast<size_t>(info.sampleRate) * 2 * static_cast<size_t>(st.chunkMs) / 1000) &
               ~size_t{1});
    std::string first;
    if (audio.read(first, st.pieceBytes) == 0) {
        complain(io, (path == "-" ? std::string("standard input") : shortened(path, kPathLimit)) +
                         ": no audio, so no result");
        return kExitFailure;
    }
    StreamRun run(io, st, audio);
    return run.run(args, creds, std::move(first));
}

}  // namespace rasr_cli
