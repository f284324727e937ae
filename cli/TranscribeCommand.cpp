// rasr transcribe: many recordings to text and subtitles, several streams at once on one shared
// runtime, each file as fast as the service confirms its audio. The options and the plan are
// read here; each file is a TranscribeJob, its outputs TranscribeOutputs.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "Common.h"
#include "FolderWalk.h"
#include "Interrupts.h"
#include "Text.h"
#include "TranscribeJob.h"
#include "TranscribeOutputs.h"
#include "TranscribeRun.h"
#include "protocol/StreamModes.h"

namespace rasr_cli {

namespace {

using TClock = std::chrono::steady_clock;

// Twice the cores, capped at 32: 4 cores give 8 jobs, 16 or more give 32. hardware_concurrency may
// return 0 when the count is unknown; the lower bound of 1 then yields 2 jobs instead of 0, which
// --jobs itself would refuse.
unsigned defaultJobs() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(32u, 2 * cores);
}

// One list serves both the command shape and the help, so an option added here reaches both. The
// defaults named in the texts are only words: the values that apply are set in readSettings, in
// JobSettings or further on, and a change there needs the text changed here too.
std::vector<OptionSpec> transcribeOptions() {
    std::vector<OptionSpec> known = serviceOptions();
    const std::vector<OptionSpec> own = {
        {"format", true, "LIST", "outputs, comma-separated from txt, srt, vtt, json (default txt)"},
        {"out", true, "DIR",
         "where the outputs go (default: the current directory), each input at its relative "
         "path"},
        {"jobs", true, "N",
         "files streamed at once, 1 to 1024 (default: twice the cores, at most 32; here " +
             std::to_string(defaultJobs()) + ")"},
        {"force", false, "", "transcribe again inputs whose outputs are up to date"},
        {"mode", true, "MODE", "short | continue | sentence (default continue)"},
        {"property", true, "P",
         "property (default english_16k_general, or english_8k_general for 8 kHz audio)"},
        {"add-punc", true, "yes|no", "add_punc (default no)"},
        {"vad-head", true, "MS", "vad_head: longest silence before speech, ms (default 10000)"},
        {"vad-tail", true, "MS", "vad_tail: silence that ends a sentence, ms (default 500)"},
        {"max-seconds", true, "S", "max_seconds: longest audio of one recognition (default 30)"},
        {"timeout", true, "S",
         "longest wait for the connection, for a final result, and for the end (default 30)"},
        {"help", false, "", "this text"},
    };
    known.insert(known.end(), own.begin(), own.end());
    const std::vector<OptionSpec> creds = credentialOptions();
    known.insert(known.end(), creds.begin(), creds.end());
    return known;
}

// Built on each call, because the option table holds the job count computed for this machine. The
// text promises behaviour implemented elsewhere (skipping, renaming, exit statuses), so a change
// to any of that belongs here as well.
std::string transcribeHelp() {
    return "usage: rasr transcribe [options] FILE|DIR...\n"
           "\n"
           "Transcribes recordings (WAV, FLAC, Ogg Vorbis or Opus, MP3 and more; any rate and\n"
           "channels, converted to 16 kHz mono, or 8 kHz for 8 kHz audio or an 8k property) to\n"
           "text and subtitles. A FILE is read whatever its name; a DIR is searched at any\n"
           "depth (links to directories not followed) for names ending in .wav, .flac, .ogg,\n"
           ".oga, .opus, .mp3, .aiff, .aif, .au, .caf, .w64 or .wv. Several files\n"
           "stream at once on one shared connection runtime, each as fast as the service takes\n"
           "it: the library holds every piece until a final result covers it, repairs lost\n"
           "connections and sends the unconfirmed audio again, so nothing is lost; a file longer\n"
           "than one recognition goes on in the next. Times are in file time (the library's\n"
           "stream clock): cues are ordered, never overlap and stay within the file.\n"
           "\n"
           "Outputs: NAME.txt (the final sentences, one per line), NAME.srt, NAME.vtt, NAME.json\n"
           "(segments with text, times on both clocks, score and trace id; the recognitions; the\n"
           "continuity figures), under --out at the input's path relative to the current\n"
           "directory (else under its own or its directory's name); never outside --out, and\n"
           "never over an input. Each is written to a temporary name and renamed when complete.\n"
           "Inputs whose outputs are all as new or newer are skipped without connecting\n"
           "(--force redoes them).\n"
           "\n"
           "On a terminal one status line is redrawn (files done, audio hours, speed as a\n"
           "multiple of real time, time left), with a line per finished or failed file above it;\n"
           "otherwise a line per file. A summary ends the run. Ctrl-C stops starting files and\n"
           "lets the running ones finish; a second cancels them.\n"
           "\n"
           "options:\n" +
           formatOptions(transcribeOptions()) +
           "\n"
           "Credentials as for rasr stream: RASR_TOKEN or --token-file, or an access key with\n"
           "RASR_SECRET_KEY or --secret-key-file. The library's log goes to run.log.\n"
           "\n"
           "Exit status: 0 every file transcribed (or up to date); 1 some failed (each named\n"
           "with its reason: unreadable audio, refused credentials, service error, output) or\n"
           "were not started after Ctrl-C; 2 bad options, an input that names nothing, or two\n"
           "inputs (or an input and an output) with one name.\n"
           "\n"
           "example:\n"
           "  rasr transcribe --service-host wss://127.0.0.1:8443 --project p1 --ca ca.pem \\\n"
           "      --format srt,txt --out subs --jobs 8 recordings/\n";
}

// Splits at commas and keeps the order of first mention: "srt,txt,srt" gives srt, txt. An empty
// item between commas matches no name and is refused, while one trailing comma passes, since
// getline yields nothing after it. `out` may hold the names read so far when the result is false.
bool parseFormats(const std::string& list, std::vector<std::string>& out) {
    std::stringstream in(list);
    std::string f;
    while (std::getline(in, f, ',')) {
        if (f != "txt" && f != "srt" && f != "vtt" && f != "json") return false;
        // A format named twice would otherwise yield the same output path twice and be written
        // twice.
        if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
    // An empty list never enters the loop and is refused here, so a plan that passed has at least
    // one format.
    return !out.empty();
}

// Turns the parsed options into the plan and the settings shared by the jobs. Returns kGoOn, or
// the status of the first usage error, which leaves both partly filled; the caller must not use
// them then. The connection fields of JobSettings are not touched here, runTranscribe fills them
// afterwards.
int readSettings(const ParsedArgs& args, const Io& io, Plan& plan, JobSettings& st) {
    if (!parseFormats(args.get("format", "txt"), plan.formats)) {
        return usageError(io, "transcribe", "--format takes a list from txt, srt, vtt, json");
    }
    const std::string jobs = args.get("jobs", std::to_string(defaultJobs()));
    // isWholeNumber has to come first: std::stol throws on text that does not begin with a number,
    // and the short circuit keeps such text away from it.
    if (!isWholeNumber(jobs) || std::stol(jobs) < 1 || std::stol(jobs) > 1024) {
        return usageError(io, "transcribe", "--jobs takes a whole number from 1 to 1024");
    }
    plan.jobs = static_cast<unsigned>(std::stol(jobs));
    plan.outDir = args.get("out", ".");
    plan.force = args.flag("force");
    // "continue" assigns nothing, because JobSettings already starts as _CONTINUE; the last branch
    // only catches names that are none of the three.
    const std::string mode = args.get("mode", "continue");
    if (mode == "short") {
        st.mode = com::vessik::speech::_SHORT;
    } else if (mode == "sentence") {
        st.mode = com::vessik::speech::_SENTENCE;
    } else if (mode != "continue") {
        return usageError(io, "transcribe", "--mode is short, continue or sentence");
    }
    // Only the form is checked, and only for options given, since the values travel on as text.
    // The job later converts max-seconds with std::stol to size its buffer, so anything but digits
    // or "DEFAULT" must stop here.
    for (const char* name : {"vad-head", "vad-tail", "max-seconds"}) {
        if (args.has(name) && !isWholeNumber(args.get(name))) {
            return usageError(io, "transcribe", std::string("--") + name + " takes a whole number");
        }
    }
    const std::string timeout = args.get("timeout", "30");
    if (!isWholeNumber(timeout) || std::stol(timeout) < 1 || std::stol(timeout) > 3600) {
        return usageError(io, "transcribe", "--timeout takes whole seconds (1 to 3600)");
    }
    st.timeoutS = std::stol(timeout);
    st.property = args.get("property");
    // The property's name decides the conversion rate: "english_8k_general" gives 8000,
    // "english_16k_general" has no "8k" in it and gives 16000. With neither, or with no property,
    // the rate stays 0 and a WAV at 8 or 16 kHz keeps its own rate; the job then picks a default
    // property from the audio if none was given.
    if (st.property.find("8k") != std::string::npos) {
        st.rate = 8000;
    } else if (st.property.find("16k") != std::string::npos) {
        st.rate = 16000;
    }
    // "DEFAULT" stands for an option that was not given and is handed to the client's setConfig as
    // it is. For max-seconds the job also compares against this exact word and then reckons with
    // 30 seconds, so the spelling must match there.
    st.addPunc = args.get("add-punc", "DEFAULT");
    st.vadHead = args.get("vad-head", "DEFAULT");
    st.vadTail = args.get("vad-tail", "DEFAULT");
    st.maxSeconds = args.get("max-seconds", "DEFAULT");
    return kGoOn;
}

}  // namespace

// Everything that can be refused from the command line is refused before runTranscription is
// called: options first, then the inputs, then clashes between outputs and inputs, which need both
// the formats and the collected inputs.
int runTranscribe(const std::vector<std::string>& argv, const Io& io) {
    CommandShape shape = audioCommandShape("transcribe", transcribeOptions(), transcribeHelp(),
                                           CommandShape::Service::WebSocket);
    shape.manyInputs = true;
    Plan plan;
    JobSettings st;
    Preamble pre;
    // readSettings runs inside readPreamble through this lambda, which fills the local plan and
    // settings by reference. A status other than kGoOn is the command's exit status.
    const int status = readPreamble(
        argv, io, shape, [&](const ParsedArgs& args) { return readSettings(args, io, plan, st); },
        pre);
    if (status != kGoOn) return status;
    std::vector<InputFile> inputs;
    std::string error;
    if (!collectInputs(pre.args.positional, inputs, error)) {
        return usageError(io, "transcribe", error);
    }
    // A FILE is accepted whatever its name, so an input may well be called like an output of this
    // run.
    error = outputOverInput(inputs, plan.formats, plan.outDir);
    if (!error.empty()) return usageError(io, "transcribe", error);
    st.base = pre.base;
    st.project = pre.project;
    st.caFile = pre.caFile;
    st.proxy = pre.proxy;
    // A pointer, not a copy: `pre` must outlive every job, which holds as long as runTranscription
    // returns only after its jobs have ended.
    st.creds = &pre.creds;
    // The address as messages show it, cut to kPathLimit bytes. It needs the mode from
    // readSettings and the base and project set just above.
    st.uriShown = shortened(st.base + "/v1/" + st.project + "/rasr/" +
                                com::vessik::speech::internal::segmentOf(st.mode),
                            kPathLimit);
    return runTranscription(io, plan, st, inputs);
}

}  // namespace rasr_cli
