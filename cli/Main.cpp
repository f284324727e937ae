/*
 * Picks the subcommand from the first word and hands it the remaining ones, and holds the general
 * help and version texts. runMain compares that word with each known name in turn and returns the
 * chosen command's exit status unchanged. Help and version go through printHelp, so a failed write
 * shows in the status. A new command needs a branch in runMain and an entry in mainHelp, which are
 * not tied together.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Common.h"
#include "Output.h"

#ifndef RASR_VERSION
// Used when the build defines no version. A build that does must define it with its quotes,
// because versionText appends it to a std::string.
#define RASR_VERSION "unknown"
#endif

namespace rasr_cli {

std::string versionText() {
    return std::string("rasr ") + RASR_VERSION + "\n";
}

// Neighbouring literals are joined by the compiler, so a line of output ends only at a "\n";
// pieces without one, as in the emulator example, continue the same line. The "\\\n" prints a
// backslash at the line's end, so the export example can be pasted into a shell.
std::string mainHelp() {
    return "usage: rasr COMMAND [options]\n"
           "\n"
           "Try the Vessik speech-recognition service from the command line.\n"
           "\n"
           "commands:\n"
           "  stream [options] FILE|-    stream audio, print the transcript as it is recognised\n"
           "  stream [options] --mic     the same from the microphone, until Ctrl-C\n"
           "  recognize [options] FILE   one-shot recognition of a short clip\n"
           "  transcribe [options] FILE|DIR...\n"
           "                             many recordings to txt, srt, vtt, json, several at once\n"
           "  token [options]            get an identity token (printed on stdout)\n"
           "\n"
           "  rasr COMMAND --help        the command's options, with examples\n"
           "  rasr --version\n"
           "\n"
           "Secrets never come from the command line, where every user of the machine can read\n"
           "them (ps): the token from RASR_TOKEN or --token-file, the secret key from\n"
           "RASR_SECRET_KEY or --secret-key-file, the password from RASR_PASSWORD,\n"
           "--password-file or a prompt. Other settings may also come from RASR_SERVICE_HOST,\n"
           "RASR_PROJECT, RASR_CA_FILE, RASR_ACCESS_KEY, RASR_IAM_URL, RASR_USER and RASR_DOMAIN.\n"
           "The library logs to run.log in the current directory.\n"
           "\n"
           "examples (against rasr-emulator --port 8443 --account "
           "alice:PASSWORD:example-domain:p1;\n"
           "./dev emulator prints the same for its own port and demo account):\n"
           "  export RASR_TOKEN=$(rasr token --iam-url https://127.0.0.1:8443 --ca ca.pem \\\n"
           "      --user alice --domain example-domain --project p1)\n"
           "  rasr stream --service-host wss://127.0.0.1:8443 --project p1 --ca ca.pem speech.wav\n"
           "  rasr stream --service-host wss://127.0.0.1:8443 --project p1 --ca ca.pem "
           "voicemail.mp3\n"
           "  rasr stream --service-host wss://127.0.0.1:8443 --project p1 --ca ca.pem --mic\n"
           "  rasr recognize --service-host https://127.0.0.1:8443 --project p1 --ca ca.pem "
           "clip.wav\n";
}

int runMain(const std::vector<std::string>& args, const Io& io) {
    // Must come before args[0] and args.begin() + 1, which need at least one word. Running without
    // a command is a usage error, so the help goes to the error stream with status 2, while --help
    // prints it on the output stream with status 0.
    if (args.empty()) {
        std::fprintf(io.err, "%s", mainHelp().c_str());
        return kExitUsage;
    }
    const std::string& command = args[0];
    // Only the first word is looked at here, so "rasr stream --help" passes {"--help"} on to
    // runStream, and an option placed before the command name is reported as an unknown command.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        return printHelp(io, mainHelp());
    }
    if (command == "--version" || command == "version") return printHelp(io, versionText());
    if (command == "stream") return runStream(rest, io);
    if (command == "token") return runToken(rest, io);
    if (command == "recognize") return runRecognize(rest, io);
    if (command == "transcribe") return runTranscribe(rest, io);
    // Calls complain directly because usageError would point to the --help of a command that does
    // not exist.
    complain(io, "unknown command '" + shortened(command) + "' (see: rasr --help)");
    return kExitUsage;
}

}  // namespace rasr_cli
