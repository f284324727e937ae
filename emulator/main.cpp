// rasr-emulator: the recognition service on this machine.
//
//   rasr-emulator certs DIR                      make a throwaway CA and server certificates
//   rasr-emulator [flags]                        serve until SIGINT, SIGTERM, SIGHUP or SIGPIPE
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Emulator.h"
#include "FaultInjection.h"

namespace {

const char* const kUsage = R"(usage:
  rasr-emulator certs DIR
      Writes ca.pem, server.pem, server.key (localhost, 127.0.0.1, ::1), otherhost.pem and
      otherhost.key (another host name, same CA) into DIR.
  rasr-emulator [flags]
      Serves wss://ADDR:PORT/v1/{project}/rasr/{short-stream|continue-stream|sentence-stream},
      https://ADDR:PORT/v3/auth/tokens and https://ADDR:PORT/v1/{project}/asr/short-audio.
      Prints "listening ADDR:PORT" on stdout once ready; one line per connection and request on
      stderr (never a password, secret key or token). Stops on SIGINT, SIGTERM or SIGHUP
      (a closed terminal), or when the reader of stdout or stderr goes away, removing the
      throwaway certificates.

flags:
  --listen ADDR            listen address (default 127.0.0.1)
  --port N                 port (default 0: any free port)
  --cert FILE --key FILE   server certificate chain and key (PEM); without them a throwaway
                           CA and certificate are made in a temporary directory, and the CA's
                           path is printed on stdout ("ca FILE")
  --wrong-host-cert FILE --wrong-host-key FILE
                           certificate served by --fault-wrong-host
  --account U:P:D:PR       an identity account: user, password, domain, project (repeatable)
  --accounts-file FILE     accounts, one "user password domain project" per line
  --keypair AK:SK          an access key and its secret key (repeatable)
  --keys-file FILE         key pairs, one "ak sk" per line (keeps secrets off the command line)
  --engine NAME            pocketsphinx (default) or probe
  --model DIR              pocketsphinx model (default /usr/share/pocketsphinx/model/en-us)
  --decoder-threads N      pocketsphinx worker threads (default min(4, cores))
  --network-threads N      threads serving the connections (default min(8, cores))
  --connections-per-thread N
                           WebSocket connections a network thread takes before the next one
                           gets any (default 250; 0: always the thread with the fewest)
  --idle-timeout MS        close connections idle this long (default 60000; 0: never)
  --token-lifetime S       identity token lifetime (default 3600)
  --max-clock-skew S       X-Sdk-Date window (default 900)
  --stamp-send-time        add "send_mono_ns" (CLOCK_MONOTONIC) to RESULT replies
  --trace                  also print headers (credentials masked), texts and sizes
faults:
  --fault-refuse-upgrade STATUS   refuse every WebSocket upgrade with STATUS
  --fault-silent-handshake        accept TCP, never answer the TLS handshake
  --fault-refuse-count N          ... only the first N upgrades, then accept
  --fault-close-after N           close after N audio messages ...
  --fault-close-code C            ... with close code C (default 1000) ...
  --fault-close-abruptly          ... or with a TCP reset instead of a close frame
  --fault-close-at-end            close (as above) instead of answering END
  --fault-close-stall MS          close MS after what set it off, reading nothing meanwhile
  --fault-bad-replies SHAPE       replace the START reply: non-json, root-array,
                                  numeric-error-code, segment-without-result, unknown-resp-type
  --fault-reply-delay MS          delay every reply
  --fault-stop-reading MS         stop reading for MS after each START
  --fault-wrong-host              serve the certificate for another host name
  --fault-silent-after-end        never answer END
  --fault-flood SHAPE             from each START reply to END, flood the connection with
                                  extra replies: result (interim "flood N"), unknown-resp-type
  --fault-flood-rate N            ... N a second (default 0: as fast as the client takes them)
  --fault-drop-after MIN:MAX      drop every connection after a random number of audio
                                  messages in [MIN, MAX] ...
  --fault-drop-kinds LIST         ... the way drawn from LIST (default clean,reset,error,silent)
  --fault-drop-seed N             ... from a generator seeded with N (default 1)
)";

// Cuts at the first n-1 separators and leaves the rest, separators included, to the last field:
// "AK:S:K" with n = 2 gives "AK" and "S:K". Too few separators or an empty field fail, and `out`
// may then hold a partial result.
bool splitFields(const std::string& text, char sep, size_t n, std::vector<std::string>* out) {
    out->clear();
    size_t start = 0;
    // Written as i + 1 < n because n - 1 would wrap around for an unsigned n of 0.
    for (size_t i = 0; i + 1 < n; ++i) {
        const size_t pos = text.find(sep, start);
        if (pos == std::string::npos) return false;
        out->push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    out->push_back(text.substr(start));
    for (const auto& f : *out) {
        if (f.empty()) return false;
    }
    return true;
}

// Hands each line's fields to `add` as soon as the line is read, so the lines before a malformed
// one have already been added when this returns false. The flag handlers in main pass that on as a
// bad value, which ends the program.
bool readLines(const std::string& path, size_t fields,
               const std::function<void(const std::vector<std::string>&)>& add) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "rasr-emulator: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counts skipped lines too, so that the number in the message matches the line in the
        // file.
        ++number;
        // A '#' starts a comment only in the first column; after a leading blank it is read as
        // part of a field.
        if (line.empty() || line[0] == '#') continue;
        // Fields are split at whitespace, so none can contain a blank. A carriage return counts as
        // whitespace, which lets files with CRLF line ends work.
        std::istringstream words(line);
        std::vector<std::string> f;
        std::string w;
        while (words >> w) f.push_back(w);
        // Catches lines holding nothing but whitespace, which the empty() test above lets through.
        if (f.empty()) continue;
        if (f.size() != fields) {
            // The line may hold a secret: name it by number only.
            std::fprintf(stderr, "rasr-emulator: %s line %d: expected %zu fields\n", path.c_str(),
                         number, fields);
            return false;
        }
        add(f);
    }
    return true;
}

// Accepts text only if the whole of it is one int, and leaves `out` alone otherwise. Negative
// numbers pass, so callers that need a range check it themselves.
bool toInt(const std::string& text, int* out) {
    try {
        size_t used = 0;
        const int v = std::stoi(text, &used);
        // stoi stops at the first character that is not part of the number: "80x" yields 80 with
        // `used` at 2 of 3 characters, and is refused here. Text without digits or beyond the
        // range of int throws instead.
        if (used != text.size()) return false;
        *out = v;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The numeric flags: each takes a whole number in its range, and the usage error says which.
struct Bound {
    int* target;
    int lo, hi;
};

bool setBounded(const Bound& b, const std::string& text) {
    int v = 0;
    if (!toInt(text, &v) || v < b.lo || v > b.hi) return false;
    *b.target = v;
    return true;
}

std::string rangeOf(const Bound& b) {
    return " (a whole number from " + std::to_string(b.lo) + " to " + std::to_string(b.hi) + ")";
}

// The throwaway certificate directory (private keys in it) goes however main returns.
struct TempDir {
    // Empty while there is nothing to remove. It is set only to a directory made by mkdtemp, so
    // certificates the user passed in are not deleted.
    std::string path;
    ~TempDir() {
        if (path.empty()) return;
        // The overload taking an error_code reports a failed removal through it instead of
        // throwing, which in a destructor would terminate the process.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A descriptor per connection: thousands of streams need more than the usual soft limit of 1024.
// What the hard limit allows is taken; beyond it, accepting waits for descriptors to free up.
void raiseDescriptorLimit() {
    struct rlimit lim {};
    // A process may raise its soft limit up to the hard one without privileges. A failure of
    // either call is ignored, and the server then runs with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// A SIGPIPE for a write on another thread stays pending on that thread, where sigwait does not
// see it; one for the whole process does.
void logToStderr(const std::string& line) {
    if (std::fprintf(stderr, "%s\n", line.c_str()) < 0 && errno == EPIPE) kill(getpid(), SIGPIPE);
}

int runCerts(const std::string& dir) {
    std::string error;
    if (!rasr_emulator::makeCertificates(dir, &error)) {
        std::fprintf(stderr, "rasr-emulator: %s\n", error.c_str());
        return 1;
    }
    // The same "ca FILE" line the server prints for its throwaway CA, so a script can read both
    // alike.
    std::printf("ca %s/ca.pem\n", dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "certs") {
        if (args.size() != 2) {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
        return runCerts(args[1]);
    }

    rasr_emulator::Config cfg;
    cfg.engine = rasr_emulator::Engine::Pocketsphinx;
    cfg.logRequests = true;
    TempDir temp;

    // Flags taking a value, by name; a false result is a usage error.
    std::map<std::string, std::function<bool(const std::string&)>> valued = {
        {"--listen",
         [&](const std::string& v) {
             cfg.listenAddress = v;
             return !v.empty();
         }},
        {"--cert",
         [&](const std::string& v) {
             cfg.certFile = v;
             return true;
         }},
        {"--key",
         [&](const std::string& v) {
             cfg.keyFile = v;
             return true;
         }},
        {"--wrong-host-cert",
         [&](const std::string& v) {
             cfg.wrongHostCertFile = v;
             return true;
         }},
        {"--wrong-host-key",
         [&](const std::string& v) {
             cfg.wrongHostKeyFile = v;
             return true;
         }},
        {"--account",
         [&](const std::string& v) {
             std::vector<std::string> f;
             if (!splitFields(v, ':', 4, &f)) return false;
             cfg.accounts.push_back({f[0], f[1], f[2], f[3]});
             return true;
         }},
        {"--accounts-file",
         [&](const std::string& v) {
             return readLines(v, 4, [&](const std::vector<std::string>& f) {
                 cfg.accounts.push_back({f[0], f[1], f[2], f[3]});
             });
         }},
        {"--keypair",
         [&](const std::string& v) {
             std::vector<std::string> f;
             if (!splitFields(v, ':', 2, &f)) return false;
             cfg.keys.push_back({f[0], f[1]});
             return true;
         }},
        {"--keys-file",
         [&](const std::string& v) {
             return readLines(v, 2, [&](const std::vector<std::string>& f) {
                 cfg.keys.push_back({f[0], f[1]});
             });
         }},
        {"--engine",
         [&](const std::string& v) {
             if (v == "probe") {
                 cfg.engine = rasr_emulator::Engine::Probe;
             } else if (v == "pocketsphinx") {
                 cfg.engine = rasr_emulator::Engine::Pocketsphinx;
             } else {
                 return false;
             }
             return true;
         }},
        {"--model",
         [&](const std::string& v) {
             cfg.modelDir = v;
             return true;
         }},
        {"--fault-drop-after",
         [&](const std::string& v) {
             const size_t colon = v.find(':');
             return colon != std::string::npos &&
                    toInt(v.substr(0, colon), &cfg.faults.dropAfterMin) &&
                    toInt(v.substr(colon + 1), &cfg.faults.dropAfterMax) &&
                    cfg.faults.dropAfterMin > 0 &&
                    cfg.faults.dropAfterMin <= cfg.faults.dropAfterMax;
         }},
        {"--fault-drop-kinds",
         [&](const std::string& v) {
             cfg.faults.dropKinds = v;
             return rasr_emulator::isDropKindList(v);
         }},
        {"--fault-bad-replies",
         [&](const std::string& v) {
             cfg.faults.badReplies = v;
             return rasr_emulator::isBadReplyShape(v);
         }},
        {"--fault-flood",
         [&](const std::string& v) {
             cfg.faults.floodReplies = v;
             return rasr_emulator::isFloodShape(v);
         }},
    };
    // Thread counts are bounded well below what a process may start (each costs a stack), so
    // that a typo is a usage error rather than a failed start; times stay far from overflowing
    // once turned into a clock's units.
    constexpr int kDay = 24 * 3600;
    // Read into ints first where the setting has another type; -1: not given.
    int port = -1, connectionsPerThread = -1, dropSeed = -1;
    const std::map<std::string, Bound> bounded = {
        {"--port", {&port, 0, 65535}},
        {"--connections-per-thread", {&connectionsPerThread, 0, 1000000}},
        {"--fault-drop-seed", {&dropSeed, 0, 2147483647}},
        {"--decoder-threads", {&cfg.decoderThreads, 1, 256}},
        {"--network-threads", {&cfg.networkThreads, 1, 256}},
        {"--idle-timeout", {&cfg.idleTimeoutMs, 0, kDay * 1000}},
        {"--token-lifetime", {&cfg.tokenLifetimeSeconds, 1, 365 * kDay}},
        {"--max-clock-skew", {&cfg.maxClockSkewSeconds, 0, 365 * kDay}},
        {"--fault-refuse-upgrade", {&cfg.faults.refuseUpgradeStatus, 100, 599}},
        {"--fault-refuse-count", {&cfg.faults.refuseUpgradeCount, 0, 1000000000}},
        {"--fault-close-after", {&cfg.faults.closeAfterAudioMessages, 1, 1000000000}},
        {"--fault-close-code", {&cfg.faults.closeCode, 1000, 4999}},
        {"--fault-reply-delay", {&cfg.faults.replyDelayMs, 0, 600000}},
        {"--fault-stop-reading", {&cfg.faults.stopReadingMs, 0, 600000}},
        {"--fault-close-stall", {&cfg.faults.closeStallMs, 0, 600000}},
        {"--fault-flood-rate", {&cfg.faults.floodPerSecond, 0, 10000000}},
    };
    std::map<std::string, bool*> switches = {
        {"--stamp-send-time", &cfg.stampSendTime},
        {"--trace", &cfg.trace},
        {"--fault-silent-handshake", &cfg.faults.silentHandshake},
        {"--fault-close-abruptly", &cfg.faults.closeAbruptly},
        {"--fault-wrong-host", &cfg.faults.wrongHostCertificate},
        {"--fault-silent-after-end", &cfg.faults.silentAfterEnd},
        {"--fault-close-at-end", &cfg.faults.closeAtEnd},
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            std::printf("%s", kUsage);
            return 0;
        }
        auto sw = switches.find(a);
        if (sw != switches.end()) {
            *sw->second = true;
            continue;
        }
        auto b = bounded.find(a);
        if (b != bounded.end() && i + 1 < args.size()) {
            if (!setBounded(b->second, args[++i])) {
                std::fprintf(stderr, "rasr-emulator: bad value for %s%s\n", a.c_str(),
                             rangeOf(b->second).c_str());
                return 2;
            }
            continue;
        }
        auto v = valued.find(a);
        if (v == valued.end() || i + 1 >= args.size()) {
            std::fprintf(stderr, "rasr-emulator: unknown flag or missing value: %s\n%s", a.c_str(),
                         kUsage);
            return 2;
        }
        // Values are not echoed: --account and --keypair carry secrets.
        if (!v->second(args[++i])) {
            std::fprintf(stderr, "rasr-emulator: bad value for %s\n", a.c_str());
            return 2;
        }
    }
    if (port >= 0) cfg.port = static_cast<uint16_t>(port);
    if (connectionsPerThread >= 0) cfg.connectionsPerNetworkThread = size_t(connectionsPerThread);
    if (dropSeed >= 0) cfg.faults.dropSeed = static_cast<uint32_t>(dropSeed);
    if (cfg.certFile.empty() != cfg.keyFile.empty()) {
        std::fprintf(stderr, "rasr-emulator: --cert and --key go together\n");
        return 2;
    }
    // Signals are taken by sigwait on this thread only; the emulator's threads never see them.
    // Blocked before the throwaway directory exists, so that no signal can end the process
    // between making it and removing it. SIGHUP too: a closed terminal must not leave the
    // private key behind. And SIGPIPE: when the reader of stdout or stderr goes away, a write
    // fails with EPIPE instead of killing the process; that is a stop like the others.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    cfg.logSink = logToStderr;

    if (cfg.certFile.empty()) {
        char tmpl[] = "/tmp/rasr-emulator-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("rasr-emulator: mkdtemp");
            return 1;
        }
        temp.path = tmpl;
        const std::string& tempCerts = temp.path;
        std::string error;
        if (!rasr_emulator::makeCertificates(tempCerts, &error)) {
            std::fprintf(stderr, "rasr-emulator: %s\n", error.c_str());
            return 1;
        }
        cfg.certFile = tempCerts + "/server.pem";
        cfg.keyFile = tempCerts + "/server.key";
        if (cfg.wrongHostCertFile.empty()) {
            cfg.wrongHostCertFile = tempCerts + "/otherhost.pem";
            cfg.wrongHostKeyFile = tempCerts + "/otherhost.key";
        }
    }
    if (cfg.accounts.empty() && cfg.keys.empty()) {
        std::fprintf(stderr,
                     "rasr-emulator: no --account and no --keypair: every request will be "
                     "refused\n");
    }

    raiseDescriptorLimit();
    int rc = 0;
    {
        rasr_emulator::Emulator emulator(cfg);
        std::string error;
        if (!emulator.start(&error)) {
            std::fprintf(stderr, "rasr-emulator: %s\n", error.c_str());
            rc = 1;
        } else {
            if (!temp.path.empty()) std::printf("ca %s/ca.pem\n", temp.path.c_str());
            const bool v6 = cfg.listenAddress.find(':') != std::string::npos;
            std::printf("listening %s%s%s:%u\n", v6 ? "[" : "", cfg.listenAddress.c_str(),
                        v6 ? "]" : "", emulator.port());
            std::fflush(stdout);
            int sig = 0;
            sigwait(&stopSignals, &sig);
            std::fprintf(stderr, "rasr-emulator: signal %d, stopping\n", sig);
            emulator.stop();
        }
    }
    return rc;
}
