// rasr stream: a file or standard input through RAsrClient, transcript as it is recognised. The
// options and the audio are read here; the run itself is a StreamRun.

#include <algorithm>
#include <string>
#include <vector>

#include "Args.h"
#include "Commands.h"
#include "Common.h"
#include "Output.h"
#include "StreamRun.h"
#include "Wav.h"
#include "protocol/StreamModes.h"

namespace rasr_cli {

using com::vessik::speech::STREAM_MODE;

namespace {

// The options go both to the command's shape and to its help text. Several defaults in the
// descriptions are repeated as fallbacks in readNumbers, readSettings and openInput, for instance
// "100" for --chunk-ms, so a default has to be changed in both places.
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
        {"no-continuity", false, "",
         "drop audio while the connection is down instead of holding it and sending it again "
         "after the repair"},
        {"rate", true, "HZ", "sample rate of raw PCM on standard input (default 16000)"},
        {"mic", false, "", "capture from the microphone (ALSA) until Ctrl-C, instead of FILE"},
        {"device", true, "NAME", "ALSA capture device for --mic (default: default)"},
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

// Only the option list is generated. The exit statuses, the Ctrl-C rules and the conversion rates
// are fixed text and have to be updated by hand when the behaviour changes.
std::string streamHelp() {
    return "usage: rasr stream [options] FILE|-\n"
           "       rasr stream [options] --mic [--device NAME]\n"
           "\n"
           "Streams an audio file (WAV, FLAC, Ogg Vorbis or Opus, MP3; any rate and channels,\n"
           "converted to 16 kHz mono as it goes, or 8 kHz for an 8k property or format), raw\n"
           "16-bit little-endian PCM from standard input (-), or the microphone (--mic, until\n"
           "Ctrl-C, with a level meter on a terminal) to the recognition service, paced in real\n"
           "time, and prints the transcript as it is recognised: on a terminal the running\n"
           "sentence is redrawn in place and each final sentence gets its own line; otherwise\n"
           "one JSON object per event per line. A summary goes to stderr at the end.\n"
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
           "once and closes the connection without waiting. A second Ctrl-C (while the final\n"
           "result is awaited after the first cut the audio short) cancels: the service is told\n"
           "to drop the recognition, the connection closes and rasr exits with status 1 at once.\n"
           "A third ends the process.\n"
           "\n"
           "Exit status: 0 a final result came; 1 no final result came (no audio, only silence,\n"
           "Ctrl-C before it), the connection failed, the service reported an error, or standard\n"
           "output could not be written (quietly when its reader went away: rasr ... | head);\n"
           "2 bad options or audio; 3 final results came, but audio was lost to a full buffer\n"
           "(a file waits for room and gets there only when the service makes nothing final\n"
           "for --timeout; the microphone cannot wait).\n"
           "\n"
           "examples:\n"
           "  export RASR_TOKEN=$(rasr token --iam-url https://127.0.0.1:8443 --user alice \\\n"
           "      --domain example-domain --project p1)\n"
           "  rasr stream --service-host wss://127.0.0.1:8443 --project p1 --ca ca.pem \\\n"
           "      --mode continue --interim-results yes speech.wav\n"
           "  rasr stream ... --mode continue voicemail.mp3\n"
           "  rasr stream ... --mode continue --mic --device default\n"
           "  arecord -q -f S16_LE -r 16000 -c 1 | rasr stream --service-host wss://127.0.0.1:8443 "
           "\\\n"
           "      --project p1 --ca ca.pem --mode continue -\n"
           "  rasr stream --fast --json ... speech.wav | jq -r 'select(.event==\"result\") | "
           ".text'\n";
}

// Declares a WebSocket service, where the one-shot command declares an HTTPS one.
CommandShape streamShape() {
    return audioCommandShape("stream", streamOptions(), streamHelp(),
                             CommandShape::Service::WebSocket);
}

// Matches whole lower-case words only. An unknown word returns false and leaves `mode` as it was.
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

// isWholeNumber goes first because std::stol throws on text without a number. Both bounds are
// inclusive. `value` is written before the range check, so after false it may hold a number out of
// range: "0" for --timeout stores 0 and then fails against the lower bound 1.
bool parseCount(const std::string& text, long lo, long hi, long& value) {
    if (!isWholeNumber(text)) return false;
    value = std::stol(text);
    return value >= lo && value <= hi;
}

// Prints the usage error itself and stops at the first bad number. On kGoOn the chunk length, the
// raw rate and the timeout in `st` are all within range.
int readNumbers(const ParsedArgs& args, const Io& io, StreamSettings& st) {
    // These three are only checked for their form here and not stored in `st`; the run gets them
    // through the parsed arguments. An absent option passes, so no default is made up for it.
    for (const char* name : {"vad-head", "vad-tail", "max-seconds"}) {
        if (args.has(name) && !isWholeNumber(args.get(name))) {
            return usageError(io, "stream", std::string("--") + name + " takes a whole number");
        }
    }
    // The default goes through the same parser as a given value, so it has to lie within the
    // limits too. The range in the message is written out by hand and must follow kMinChunkMs and
    // kMaxChunkMs; the same holds for --rate below.
    if (!parseCount(args.get("chunk-ms", "100"), kMinChunkMs, kMaxChunkMs, st.chunkMs)) {
        return usageError(io, "stream", "--chunk-ms takes a whole number from 10 to 10000");
    }
    if (!parseCount(args.get("rate", "16000"), kMinRate, kMaxRate, st.rate)) {
        return usageError(io, "stream", "--rate takes a sample rate in Hz (8000 to 192000)");
    }
    if (!parseCount(args.get("timeout", "30"), 1, 3600, st.timeoutS)) {
        return usageError(io, "stream", "--timeout takes whole seconds (1 to 3600)");
    }
    return kGoOn;
}

// The stream's own options, checked before the service and the credentials.
int readSettings(const ParsedArgs& args, const Io& io, StreamSettings& st) {
    // Stored first and needed later: runStream derives the last part of the URI from the mode.
    if (!parseMode(args.get("mode", "short"), st.mode)) {
        return usageError(io, "stream", "--mode is short, continue or sentence");
    }
    // readNumbers has already told the user what is wrong, so only the status is passed on.
    if (readNumbers(args, io, st) != kGoOn) return kExitUsage;
    if (args.flag("json") && args.flag("text")) {
        return usageError(io, "stream", "give --json or --text, not both");
    }
    // Both flags are negative while the settings are positive: without options the audio is paced
    // and continuity is on.
    st.paced = !args.flag("fast");
    st.continuity = !args.flag("no-continuity");
    // An explicit flag wins over the kind of output. With neither flag, a terminal gets the
    // redrawn transcript and a pipe or file gets JSON, so "rasr stream ... | jq" works without
    // --json.
    st.output = args.flag("json")   ? OutputMode::Json
                : args.flag("text") ? OutputMode::Text
                : io.outIsTerminal  ? OutputMode::Terminal
                                    : OutputMode::Json;
    return kGoOn;
}

// The rate the options ask for: 8000 or 16000 when --audio-format or --property names one, else
// 0 (a WAV at either rate goes as it is, anything else at 16000).
uint32_t wantedRate(const ParsedArgs& args) {
    // The format outranks the property: pcm8k16bit with english_16k_general gives 8000. Any other
    // format text falls through to the property, and the order of the two searches does not matter
    // for a plain name, since "16k" does not contain "8k".
    const std::string format = args.get("audio-format"), property = args.get("property");
    if (format == "pcm8k16bit") return 8000;
    if (format == "pcm16k16bit") return 16000;
    if (property.find("8k") != std::string::npos) return 8000;
    if (property.find("16k") != std::string::npos) return 16000;
    return 0;
}

// The file, standard input or the capture device the options name. kGoOn, or the exit status.
int openInput(const ParsedArgs& args, const Io& io, const StreamSettings& st, AudioSource& audio) {
    std::string error;
    const uint32_t rate = wantedRate(args);
    bool opened = false;
    if (args.flag("mic")) {
        // With --mic no FILE may be given, so code after this must not touch positional[0] in that
        // case.
        if (!args.positional.empty()) {
            return usageError(io, "stream", "give --mic or an audio FILE, not both");
        }
        // A wanted rate of 0 leaves the choice to a file's own rate, but a capture has to be
        // opened at some rate, hence 16000.
        opened = audio.openDevice(args.get("device", "default"), rate ? rate : 16000, error);
    } else if (args.has("device")) {
        return usageError(io, "stream", "--device goes with --mic");
    } else {
        // The first rate describes raw PCM coming in, the second is the rate wanted going out.
        // They are separate: --rate 48000 with an 8k property means input at 48000 and a request
        // for 8000.
        opened = audio.openAny(args.positional[0], static_cast<uint32_t>(st.rate), rate, error);
    }
    // Whatever was tried, `error` holds the reason, and audio that cannot be opened counts as bad
    // usage.
    if (!opened) {
        complain(io, error);
        return kExitUsage;
    }
    return kGoOn;
}

// Opens the audio and reads its first piece, before any connection: input without audio needs
// none. kGoOn, or the exit status.
int openAudio(const ParsedArgs& args, const Io& io, StreamSettings& st, AudioSource& audio,
              std::string& first) {
    const int status = openInput(args, io, st, audio);
    if (status != kGoOn) return status;
    // Used in messages only. The test for --mic also keeps positional[0] from being read when
    // there is no FILE.
    const std::string path = args.flag("mic") ? "the microphone" : args.positional[0];
    const AudioInfo info = audio.info();
    // Only checked when no format was named; a user who gives --audio-format decides what the
    // audio is declared as.
    if (args.get("audio-format").empty() && serviceAudioFormat(info).empty()) {
        complain(io, shortened(path, kPathLimit) + ": " + std::to_string(info.sampleRate) +
                         " Hz audio; the service takes 16000 or 8000 Hz (convert: sox IN -r "
                         "16000 OUT.wav), or name the format with --audio-format");
        return kExitUsage;
    }
    // Bytes in one message: 16000 Hz at 100 ms is 16000 * 2 * 100 / 1000 = 3200. Clearing the
    // lowest bit keeps 16-bit samples whole at rates that do not divide evenly, so 11025 Hz at 30
    // ms gives 660 and not 661. The minimum of 2 is one sample, as a size of 0 would read nothing
    // and look like the end of the audio.
    st.pieceBytes = std::max<size_t>(
        2, (static_cast<size_t>(info.sampleRate) * 2 * static_cast<size_t>(st.chunkMs) / 1000) &
               ~size_t{1});
    // Zero bytes means either a failed read or input without audio. The reader's own reason is
    // preferred when there is one. The status is kExitFailure, not kExitUsage, in line with the
    // help text, which lists no audio under status 1.
    if (audio.read(first, st.pieceBytes) == 0) {
        const std::string why = audio.readError();
        complain(io, !why.empty() ? why
                                  : (path == "-" ? std::string("standard input")
                                                 : shortened(path, kPathLimit)) +
                                        ": no audio, so no result");
        return kExitFailure;
    }
    return kGoOn;
}

}  // namespace

// Prepares everything a StreamRun needs and hands over. The preamble comes first, because a secret
// may be the first line of the same standard input that carries the audio, and reading audio
// earlier would swallow it. Each step returns kGoOn or an exit status that ends the command.
int runStream(const std::vector<std::string>& argv, const Io& io) {
    StreamSettings st;
    Preamble pre;
    int status = readPreamble(
        argv, io, streamShape(), [&](const ParsedArgs& args) { return readSettings(args, io, st); },
        pre);
    if (status != kGoOn) return status;
    // These become known only once the preamble has succeeded, and the URI below is built from
    // them. For project p1 it is the base, then "/v1/p1/rasr/", then the segment for the mode.
    st.base = pre.base;
    st.project = pre.project;
    st.caFile = pre.caFile;
    st.proxy = pre.proxy;
    st.uri = st.base + "/v1/" + st.project + "/rasr/" +
             com::vessik::speech::internal::segmentOf(st.mode);
    AudioSource audio;
    std::string first;
    // Also sets st.pieceBytes, so it has to come before the run is built from `st`.
    status = openAudio(pre.args, io, st, audio, first);
    if (status != kGoOn) return status;
    StreamRun run(io, st, audio);
    // The first piece has already been taken from the source, and a pipe or microphone cannot give
    // it again. It is handed to the run so that the start of the speech is not lost.
    return run.run(pre.args, pre.creds, std::move(first));
}

}  // namespace rasr_cli
