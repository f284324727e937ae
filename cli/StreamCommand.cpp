// rasr stream: a file or standard input through RAsrClient, transcript as it is recognised.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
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
           "The library's log goes to run.log in the current directory.\n"
           "Exit status: 0 done, 1 the connection failed or the service reported an error,\n"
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

// The first Ctrl-C ends the audio early: END still goes out and the final results are printed.
// A second one ends the process as usual.
std::atomic<bool> gInterrupted{false};

extern "C" void onInterrupt(int) {
    gInterrupted = true;
    std::signal(SIGINT, SIG_DFL);
}

class InterruptGuard {
  public:
    InterruptGuard() {
        gInterrupted = false;
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: a blocking read of standard input returns
        ::sigaction(SIGINT, &sa, &mOld);
    }
    ~InterruptGuard() { ::sigaction(SIGINT, &mOld, nullptr); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

  private:
    struct sigaction mOld {};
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

class Printer {
  public:
    Printer(const Io& io, OutputMode mode, Clock::time_point t0) : mIo(io), mMode(mode), mT0(t0) {}

    // Called with the session's mutex held.
    void event(Session& s, int type, int code, const std::string& text) {
        if (mMode == OutputMode::Json) {
            const double t = std::chrono::duration<double>(Clock::now() - mT0).count();
            std::fprintf(mIo.out, "%s\n", eventJson(t, type, code, text).c_str());
            std::fflush(mIo.out);
            return;
        }
        if (eventKind(type, code, text) != "result") return;
        for (const Segment& seg : splitResultText(text)) {
            const std::string line = printable(seg.text);
            if (mMode == OutputMode::Text) {
                if (seg.isFinal) std::fprintf(mIo.out, "%s\n", line.c_str());
                continue;
            }
            const size_t columns = mIo.terminalColumns > 1 ? mIo.terminalColumns - 1 : 79;
            if (seg.isFinal) {
                std::fprintf(mIo.out, "\r\033[K%s\n", line.c_str());
                s.interimShown = false;
            } else {
                std::fprintf(mIo.out, "\r\033[K%s", tailToFit(line, columns).c_str());
                s.interimShown = true;
            }
        }
        std::fflush(mIo.out);
    }

    // Ends a half-drawn interim line before anything else is printed.
    void finishLine(Session& s) {
        if (mMode == OutputMode::Terminal && s.interimShown) {
            std::fprintf(mIo.out, "\n");
            std::fflush(mIo.out);
            s.interimShown = false;
        }
    }

  private:
    const Io& mIo;
    OutputMode mMode;
    Clock::time_point mT0;
};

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
    } else if (!s.failed && !s.closingByUs) {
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
            s.failure = "the service reported an error: " + printable(text.substr(6));
        } else if (kind == "bad-reply") {
            s.failed = true;
            s.failure =
                "the service sent a reply that is not JSON: " + printable(text.substr(0, 200));
        }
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

}  // namespace

int runStream(const std::vector<std::string>& argv, const Io& io) {
    const std::vector<OptionSpec> known = streamOptions();
    ParsedArgs args;
    std::string error;
    if (!parseArgs(argv, known, args, error)) return usageError(io, "stream", error);
    if (args.flag("help")) {
        std::fprintf(io.out, "%s", streamHelp().c_str());
        return kExitOk;
    }
    if (args.positional.size() != 1) {
        return usageError(io, "stream", "give one audio FILE, or - for standard input");
    }

    // Settings: everything checked before the first byte goes out.
    STREAM_MODE mode = com::vessik::speech::_SHORT;
    if (!parseMode(args.get("mode", "short"), mode)) {
        return usageError(io, "stream", "--mode is short, continue or sentence");
    }
    for (const char* name : {"vad-head", "vad-tail", "max-seconds"}) {
        if (args.has(name) && !isWholeNumber(args.get(name))) {
            return usageError(io, "stream", std::string("--") + name + " takes a whole number");
        }
    }
    long chunkMs = 100, rate = 16000, timeoutS = 30;
    if (!parseCount(args.get("chunk-ms", "100"), 10, 10000, chunkMs)) {
        return usageError(io, "stream", "--chunk-ms takes a whole number from 10 to 10000");
    }
    if (!parseCount(args.get("rate", "16000"), 8000, 192000, rate)) {
        return usageError(io, "stream", "--rate takes a sample rate in Hz (8000 to 192000)");
    }
    if (!parseCount(args.get("timeout", "30"), 1, 3600, timeoutS)) {
        return usageError(io, "stream", "--timeout takes whole seconds (1 to 3600)");
    }
    if (args.flag("json") && args.flag("text")) {
        return usageError(io, "stream", "give --json or --text, not both");
    }
    const OutputMode outputMode = args.flag("json")   ? OutputMode::Json
                                  : args.flag("text") ? OutputMode::Text
                                  : io.outIsTerminal  ? OutputMode::Terminal
                                                      : OutputMode::Json;

    std::string base;
    const std::string host = optionOrEnv(args, "service-host", "RASR_SERVICE_HOST");
    if (host.empty()) {
        return usageError(io, "stream",
                          "no service: use --service-host URL or set RASR_SERVICE_HOST");
    }
    if (!serviceBase(host, true, base, error)) return usageError(io, "stream", error);
    const std::string project = optionOrEnv(args, "project", "RASR_PROJECT");
    if (!checkProject(project, error)) return usageError(io, "stream", error);
    std::string caFile;
    if (!resolveCaFile(args, caFile, error)) return usageError(io, "stream", error);
    Credentials creds;
    if (!resolveCredentials(args, io, creds, error)) return usageError(io, "stream", error);

    AudioSource audio;
    if (!audio.open(args.positional[0], static_cast<uint32_t>(rate), error)) {
        complain(io, error);
        return kExitUsage;
    }
    const AudioInfo info = audio.info();
    std::string audioFormat = args.get("audio-format");
    if (audioFormat.empty()) {
        audioFormat = serviceAudioFormat(info);
        if (audioFormat.empty()) {
            complain(io, args.positional[0] + ": " + std::to_string(info.sampleRate) +
                             " Hz audio; the service takes 16000 or 8000 Hz (convert: sox IN -r "
                             "16000 OUT.wav), or name the format with --audio-format");
            return kExitUsage;
        }
    }
    const std::string property = args.get(
        "property", info.sampleRate == 8000 ? "english_8k_general" : "english_16k_general");
    auto setting = [&](const char* name) { return args.get(name, "DEFAULT"); };

    const std::string modeSegment = mode == com::vessik::speech::_CONTINUE   ? "continue-stream"
                                    : mode == com::vessik::speech::_SENTENCE ? "sentence-stream"
                                                                             : "short-stream";
    const std::string uri = base + "/v1/" + project + "/rasr/" + modeSegment;
    const Clock::time_point t0 = Clock::now();
    const auto timeout = std::chrono::seconds(timeoutS);

    Session session;
    Printer printer(io, outputMode, t0);
    // Declared after the session and the printer: the client (and with it the transport's thread,
    // which calls back into them) goes first.
    RAsrClient client("rasr-stream");
    client.setCaFile(caFile);
    if (!client.init(creds.accessKey, creds.secretKey, creds.useKeys, creds.token, project, base,
                     mode)) {
        complain(io, "the credentials are incomplete");
        return kExitUsage;
    }
    client.setConfig(audioFormat, property, setting("add-punc"), setting("vad-head"),
                     setting("vad-tail"), setting("max-seconds"), setting("interim-results"));
    client.setMessageHandler(
        [&session, &printer, uri](RAsrEvent* ev) { onEvent(session, printer, uri, ev); });

    auto fail = [&](const std::string& reason) {
        std::unique_lock<std::mutex> lock(session.mutex);
        printer.finishLine(session);
        complain(io, reason);
        return kExitFailure;
    };
    auto failedReason = [&]() {
        std::lock_guard<std::mutex> lock(session.mutex);
        return session.failed ? session.failure : std::string();
    };

    if (!(creds.useKeys ? client.startAKSK() : client.start())) {
        return fail("cannot launch a connection to " + uri + " (details in run.log)");
    }
    {
        std::unique_lock<std::mutex> lock(session.mutex);
        if (!session.changed.wait_until(lock, t0 + timeout,
                                        [&] { return session.opened || session.failed; })) {
            lock.unlock();
            return fail("no connection to " + uri + " within " + std::to_string(timeoutS) + " s");
        }
    }
    if (!failedReason().empty()) return fail(failedReason());

    // The client counts the connection usable only once the open callback has returned, and it
    // drops audio written before that. An empty piece carries the START command just as well
    // and loses nothing when it comes too early, so empty pieces open the recognition and the
    // audio follows the service's acknowledgement.
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        static const char kNothing[1] = {0};
        // A moment for the open callback to return, so that the first empty piece usually finds
        // the connection usable; later rounds wait for the acknowledgement.
        auto pause = std::chrono::milliseconds(10);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(session.mutex);
                session.changed.wait_for(lock, pause,
                                         [&] { return session.started || session.failed; });
                if (session.started || session.failed) break;
            }
            if (Clock::now() > deadline) {
                return fail("the service did not acknowledge the start of the recognition within " +
                            std::to_string(timeoutS) + " s");
            }
            client.writeAudio(static_cast<const void*>(kNothing), size_t{0});
            pause = std::chrono::milliseconds(100);
        }
    }
    if (!failedReason().empty()) return fail(failedReason());

    // The audio, piece by piece.
    const size_t pieceBytes = std::max<size_t>(
        2, (static_cast<size_t>(info.sampleRate) * 2 * static_cast<size_t>(chunkMs) / 1000) &
               ~size_t{1});
    const bool paced = !args.flag("fast");
    const InterruptGuard interruptGuard;
    uint64_t sentBytes = 0;
    size_t pieces = 0;
    bool endedByService = false;
    std::string piece;
    const Clock::time_point streamStart = Clock::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(session.mutex);
            if (session.failed) break;
            if (session.ended) {
                endedByService = true;
                break;
            }
        }
        if (gInterrupted || audio.read(piece, pieceBytes) == 0) break;
        if (pieces == 0) {
            std::lock_guard<std::mutex> lock(session.mutex);
            session.haveFirstAudio = true;
            session.firstAudioAt = Clock::now();
        }
        client.writeAudio(static_cast<const void*>(piece.data()), piece.size());
        sentBytes += piece.size();
        ++pieces;
        if (paced) {
            const double sentSeconds =
                static_cast<double>(sentBytes) / (static_cast<double>(info.sampleRate) * 2.0);
            std::this_thread::sleep_until(streamStart +
                                          std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(sentSeconds)));
        }
    }
    if (!failedReason().empty()) return fail(failedReason());

    if (!endedByService) {
        {
            std::lock_guard<std::mutex> lock(session.mutex);
            session.endSent = true;
            session.endSentAt = Clock::now();
        }
        client.send_end();
        std::unique_lock<std::mutex> lock(session.mutex);
        if (!session.changed.wait_for(lock, timeout,
                                      [&] { return session.ended || session.failed; })) {
            lock.unlock();
            return fail("no end of the recognition within " + std::to_string(timeoutS) +
                        " s after END");
        }
    }
    if (!failedReason().empty()) return fail(failedReason());

    {
        std::lock_guard<std::mutex> lock(session.mutex);
        session.closingByUs = true;
    }
    // After our END and the service's reply, close returns at once. When the service ended the
    // recognition by itself, a piece written in the instant before its END arrived may have
    // opened another recognition that close would wait out; the destructor closes at once
    // instead, and every result has arrived by then.
    if (!endedByService) client.close();

    std::lock_guard<std::mutex> lock(session.mutex);
    printer.finishLine(session);
    const double audioSeconds =
        static_cast<double>(sentBytes) / (static_cast<double>(info.sampleRate) * 2.0);
    std::string summary = seconds(audioSeconds) + " of audio sent in " + std::to_string(pieces) +
                          (gInterrupted ? " pieces (cut short by Ctrl-C); " : " pieces; ");
    if (session.haveFirstResult && session.haveFirstAudio) {
        summary += "first result " + seconds(between(session.firstAudioAt, session.firstResultAt)) +
                   " after the first audio; ";
    } else {
        summary += "no result; ";
    }
    if (endedByService) {
        summary += "the service ended the recognition before the end of the audio";
    } else if (session.haveFinalAfterEnd) {
        summary += "final result " + seconds(between(session.endSentAt, session.finalAfterEndAt)) +
                   " after END";
    } else {
        summary += "no final result after END";
    }
    complain(io, summary);
    return kExitOk;
}

}  // namespace rasr_cli
