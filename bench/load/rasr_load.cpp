// rasr-load: N concurrent RAsrClient streams from this process against one emulator in another
// process. Each stream sends a WAV file in 100 ms pieces, in real time (or flat out with --fast),
// for D seconds of audio with interim results on, then END, and waits for the final END reply.
//
// Reported: client CPU seconds per stream-minute (getrusage, whole process), peak RSS and RSS per
// stream, the latency from the emulator sending a RESULT (its CLOCK_MONOTONIC stamp
// "send_mono_ns") to the callback receiving it, start -> open, END -> final END reply, and frames
// that were dropped or arrived out of order (the probe engine's CRC over the bytes it received,
// checked against the bytes handed to writeAudio). One table and one JSON line on stdout.
//
// The callback only sees the event text, not the reply's other members; the stamp is picked up
// from the library's own "get message" log line, which the transport writes on the same worker
// thread just before it parses the reply and calls the callback (see StampTap).

#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include <openssl/rand.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <vessik/speech/LogWrapper.h>
#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/RAsrHttpClient.h>

#include "Child.h"
#include "Metrics.h"
#include "Wav.h"

using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrHttpClient;
using rasr_bench::monoNs;

namespace {

constexpr int64_t kMs = 1000000;
constexpr const char* kDefaultWav =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";

struct Options {
    int streams = 10;
    double seconds = 10;
    bool fast = false;
    std::vector<std::string> hosts;  // wss://host:port each; empty: start rasr-bench-emulator
    int emulators = 1;               // how many to start when no host is given
    std::string ca;
    std::string emulator;  // path of rasr-bench-emulator; empty: next to this program
    std::string wav = kDefaultWav;
    std::string user = "bench", domain = "bench-domain", project = "bench";
    bool aksk = false;
    std::string ak = "BENCHACCESSKEY";
    int senders = 0;   // 0: min(4, cores)
    int starters = 0;  // 0: min(64, streams)
    int rampMs = -1;   // -1: 0 for one stream, else 2000
    int openTimeoutS = 60;
    int endTimeoutS = 30;
    bool tap = true;
    std::string label = "library";
};

void usage() {
    std::fprintf(
        stderr,
        "usage: rasr-load [-n STREAMS] [-d SECONDS] [--fast] [--wav FILE]\n"
        "                 [--service-host wss://HOST:PORT[,...] --ca CA.pem]\n"
        "                 [--emulators K] [--emulator PATH]\n"
        "                 [--user U] [--domain D] [--project P] [--aksk [--ak AK]]\n"
        "                 [--senders T] [--starters T] [--ramp-ms MS] [--no-latency-tap]\n"
        "                 [--label NAME]\n"
        "  The account password comes from RASR_BENCH_PASSWORD, the secret key (--aksk) from\n"
        "  RASR_BENCH_SK; without --service-host both are generated for a private emulator.\n"
        "  SECONDS is the audio per stream (at most 59: one recognition). Streams are spread\n"
        "  over the service hosts (or K private emulators) round robin.\n");
}

bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-n" && value(&v)) {
            o->streams = std::atoi(v.c_str());
        } else if (a == "-d" && value(&v)) {
            o->seconds = std::atof(v.c_str());
        } else if (a == "--fast") {
            o->fast = true;
        } else if (a == "--wav" && value(&v)) {
            o->wav = v;
        } else if (a == "--service-host" && value(&v)) {
            for (size_t b = 0; b <= v.size();) {
                const size_t e = std::min(v.find(',', b), v.size());
                if (e > b) o->hosts.push_back(v.substr(b, e - b));
                b = e + 1;
            }
        } else if (a == "--emulators" && value(&v)) {
            o->emulators = std::atoi(v.c_str());
        } else if (a == "--ca" && value(&v)) {
            o->ca = v;
        } else if (a == "--emulator" && value(&v)) {
            o->emulator = v;
        } else if (a == "--user" && value(&v)) {
            o->user = v;
        } else if (a == "--domain" && value(&v)) {
            o->domain = v;
        } else if (a == "--project" && value(&v)) {
            o->project = v;
        } else if (a == "--aksk") {
            o->aksk = true;
        } else if (a == "--ak" && value(&v)) {
            o->ak = v;
        } else if (a == "--senders" && value(&v)) {
            o->senders = std::atoi(v.c_str());
        } else if (a == "--starters" && value(&v)) {
            o->starters = std::atoi(v.c_str());
        } else if (a == "--ramp-ms" && value(&v)) {
            o->rampMs = std::atoi(v.c_str());
        } else if (a == "--no-latency-tap") {
            o->tap = false;
        } else if (a == "--label" && value(&v)) {
            o->label = v;
        } else {
            return false;
        }
    }
    if (o->streams < 1 || !(o->seconds > 0) || o->seconds > 59) return false;
    if (!o->hosts.empty() && o->ca.empty()) return false;
    if (o->emulators < 1) return false;
    return true;
}

// zlib's CRC-32, as the probe engine reports it.
uint32_t crc32(uint32_t crc, const char* data, size_t len) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < len; ++i) {
        crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

// The send stamp of the reply being handled on this worker thread, taken by the callback.
thread_local int64_t tlStamp = 0;

class StampTap : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        static const char kKey[] = "\"send_mono_ns\":";
        const char* begin = msg.payload.data();
        const char* end = begin + msg.payload.size();
        const char* at = std::search(begin, end, kKey, kKey + sizeof kKey - 1);
        if (at == end) return;
        int64_t v = 0;
        for (const char* p = at + sizeof kKey - 1; p < end && *p >= '0' && *p <= '9'; ++p) {
            v = v * 10 + (*p - '0');
        }
        tlStamp = v;
    }
    void flush_() override {}
};

struct Mark {
    int64_t bytes;
    uint32_t crc;
};

struct Stream {
    int index = 0;
    std::string key;
    std::unique_ptr<RAsrClient> client;

    std::atomic<bool> launched{false}, opened{false}, failed{false}, ended{false};
    std::atomic<bool> counted{false};
    std::atomic<int64_t> tOpenNs{0}, tEndRecvNs{0};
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
    Options opt;
    std::string audio;  // D seconds of the WAV, looped
    size_t pieceBytes = 0;
    size_t pieces = 0;
    std::vector<std::unique_ptr<Stream>> streams;
    std::mutex doneMu;
    std::condition_variable doneCv;
    std::atomic<int> finished{0};  // streams that ended or failed
};

// Counts a stream as finished once, whichever of its ending or its failure comes first.
void finish(Run& run, Stream& s) {
    if (s.counted.exchange(true)) return;
    {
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
    s.failed.store(true);
    finish(run, s);
}

// "INTER bytes=N crc32=XXXXXXXX" / "FINAL ...", possibly several segments back to back.
void onResultText(Stream& s, const std::string& text, int64_t latencyNs) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (latencyNs > 0) {
        s.latencyMs.push_back(float(double(latencyNs) / 1e6));
    } else {
        ++s.unstamped;
    }
    size_t pos = 0;
    for (;;) {
        const size_t inter = text.find("INTER ", pos), fin = text.find("FINAL ", pos);
        const size_t at = std::min(inter, fin);
        if (at == std::string::npos) break;
        const bool isFinal = at == fin;
        long long bytes = -1;
        unsigned crc = 0;
        if (std::sscanf(text.c_str() + at + 6, "bytes=%lld crc32=%8x", &bytes, &crc) != 2) {
            ++s.interimBad;
            break;
        }
        if (isFinal) {
            s.finalSeen = true;
            s.finalBytes = bytes;
            s.finalCrc = crc;
        } else {
            while (!s.marks.empty() && s.marks.front().bytes < bytes) s.marks.pop_front();
            if (!s.marks.empty() && s.marks.front().bytes == bytes && s.marks.front().crc == crc) {
                ++s.interimOk;
            } else {
                ++s.interimBad;
            }
        }
        pos = at + 6;
    }
}

void onEvent(Run& run, Stream& s, RAsrEvent* raw) {
    std::unique_ptr<RAsrEvent> e(raw);
    const int64_t now = monoNs();
    const int64_t stamp = tlStamp;
    tlStamp = 0;
    const int type = e->getType();
    const std::string& text = e->getMessage();
    if (type == RAsrEvent::TYPE_CONNECTION_OPEN) {
        s.tOpenNs.store(now);
        s.opened.store(true);
    } else if (type == RAsrEvent::TYPE_SENTENCESTART) {
        if (text.compare(0, 6, "INTER ") == 0 || text.compare(0, 6, "FINAL ") == 0) {
            onResultText(s, text, stamp > 0 ? now - stamp : 0);
        } else if (text.compare(0, 6, "ERROR ") == 0) {
            fail(run, s, text);
        }
    } else if (type == RAsrEvent::TYPE_SENTENCEEND) {
        s.tEndRecvNs.store(now);
        s.ended.store(true);
        finish(run, s);
    } else if (type == RAsrEvent::TYPE_CONNECTION_FAIL ||
               type == RAsrEvent::TYPE_CONNECTION_CLOSE) {
        if (!s.ended.load()) fail(run, s, text);
    }
}

void sleepUntil(int64_t ns) {
    struct timespec ts {};
    ts.tv_sec = ns / 1000000000LL;
    ts.tv_nsec = ns % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void startStreams(Run& run, const std::vector<std::string>& hosts,
                  const std::vector<std::string>& tokens, const std::string& sk, int64_t t0) {
    const Options& o = run.opt;
    const int threads = std::max(1, o.starters > 0 ? o.starters : std::min(64, o.streams));
    const int ramp = o.rampMs >= 0 ? o.rampMs : (o.streams > 1 ? 2000 : 0);
    const std::string maxSeconds = std::to_string(std::min(60, int(o.seconds) + 2));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = next.fetch_add(1); i < o.streams; i = next.fetch_add(1)) {
                Stream& s = *run.streams[size_t(i)];
                sleepUntil(t0 + int64_t(ramp) * kMs * i / o.streams);
                s.client = std::make_unique<RAsrClient>(s.key);
                if (!s.client->init(o.aksk ? o.ak : "", o.aksk ? sk : "", o.aksk,
                                    o.aksk ? "" : tokens[size_t(i) % tokens.size()], o.project,
                                    hosts[size_t(i) % hosts.size()], com::vessik::speech::_SHORT)) {
                    fail(run, s, "init failed");
                    continue;
                }
                s.client->setConfig("pcm16k16bit", "general", "no", "DEFAULT", "DEFAULT",
                                    maxSeconds, "yes");
                s.client->setCaFile(o.ca);
                Stream* sp = &s;
                Run* rp = &run;
                s.client->setMessageHandler([rp, sp](RAsrEvent* e) { onEvent(*rp, *sp, e); });
                s.tStartNs = monoNs();
                const bool ok = o.aksk ? s.client->startAKSK() : s.client->start();
                s.tLaunchedNs = monoNs();
                if (!ok) {
                    fail(run, s, "start failed");
                    s.client.reset();
                }
                s.launched.store(true);
            }
        });
    }
    for (std::thread& t : pool) t.join();
}

void sendOne(Run& run, Stream& s) {
    const char* piece = run.audio.data() + s.nextPiece * run.pieceBytes;
    {
        // Recorded before the write: the reply may be back before writeAudio returns.
        std::lock_guard<std::mutex> lock(s.mu);
        s.sentBytes += int64_t(run.pieceBytes);
        s.sentCrc = crc32(s.sentCrc, piece, run.pieceBytes);
        s.marks.push_back({s.sentBytes, s.sentCrc});
        ++s.piecesSent;
    }
    s.client->writeAudio(piece, run.pieceBytes);
    ++s.nextPiece;
}

// One sender thread per shard of the streams: pieces at open + 100 ms, + 200 ms, ... (or as fast
// as the thread goes with --fast), END right after the last piece.
void sendShard(Run& run, int shard, int shards) {
    const Options& o = run.opt;
    const int64_t step = o.fast ? 0 : 100 * kMs;
    using Due = std::pair<int64_t, Stream*>;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    std::vector<Stream*> waiting;
    for (size_t i = size_t(shard); i < run.streams.size(); i += size_t(shards)) {
        waiting.push_back(run.streams[i].get());
    }
    while (!waiting.empty() || !due.empty()) {
        const int64_t now = monoNs();
        for (size_t i = 0; i < waiting.size();) {
            Stream& s = *waiting[i];
            bool drop = s.failed.load() || (s.launched.load() && !s.client);
            if (!drop && s.launched.load() && s.opened.load()) {
                // The first piece is the first 100 ms captured after the connection opened.
                due.push({std::max(s.tOpenNs.load(), s.tLaunchedNs) + 100 * kMs, &s});
                drop = true;
            } else if (!drop && s.launched.load() &&
                       now - s.tLaunchedNs > int64_t(o.openTimeoutS) * 1000 * kMs) {
                fail(run, s, "not open in time");
                drop = true;
            }
            if (drop) {
                waiting[i] = waiting.back();
                waiting.pop_back();
            } else {
                ++i;
            }
        }
        if (due.empty() || due.top().first > now) {
            // Streams still opening are polled every 2 ms; otherwise sleep to the next piece.
            int64_t wake = waiting.empty() ? INT64_MAX : now + 2 * kMs;
            if (!due.empty()) wake = std::min(wake, due.top().first);
            sleepUntil(wake);
            continue;
        }
        const Due d = due.top();
        due.pop();
        Stream& s = *d.second;
        if (s.failed.load()) continue;
        sendOne(run, s);
        if (s.nextPiece >= run.pieces) {
            s.tEndSentNs = monoNs();
            s.endSent = true;
            s.client->send_end();
        } else {
            due.push({o.fast ? monoNs() : d.first + step, &s});
        }
    }
}

void closeStreams(Run& run) {
    const int threads = std::max(1, std::min(64, int(run.streams.size())));
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (size_t i = next.fetch_add(1); i < run.streams.size(); i = next.fetch_add(1)) {
                Stream& s = *run.streams[i];
                if (!s.client) continue;
                s.client->close();
                s.client.reset();
            }
        });
    }
    for (std::thread& t : pool) t.join();
}

void raiseFileLimit(int streams) {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Each stream holds a socket and its own event loop's descriptors.
    const rlim_t need = rlim_t(streams) * 6 + 64;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
        std::fprintf(stderr, "rasr-load: warning: %llu file descriptors allowed, %llu wanted\n",
                     static_cast<unsigned long long>(lim.rlim_cur),
                     static_cast<unsigned long long>(need));
    }
}

std::string randomHex(size_t bytes) {
    std::vector<unsigned char> b(bytes);
    if (RAND_bytes(b.data(), int(b.size())) != 1) return "";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string selfDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

struct PrivateEmulators {
    std::vector<std::unique_ptr<rasr_bench::Child>> children;
    std::string dir;
    double cpuSeconds() const {
        double sum = 0;
        for (const auto& c : children) {
            const double v = rasr_bench::processCpuSeconds(c->pid());
            if (v < 0) return -1;
            sum += v;
        }
        return children.empty() ? -1 : sum;
    }
    ~PrivateEmulators() {
        for (auto& c : children) c->stop();
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    Run run;
    Options& o = run.opt;
    if (!parseOptions(argc, argv, &o)) {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    raiseFileLimit(o.streams);

    rasr_bench::Wav wav;
    std::string error;
    if (!rasr_bench::loadWav(o.wav, &wav, &error)) {
        std::fprintf(stderr, "rasr-load: %s\n", error.c_str());
        return 1;
    }
    if (wav.sampleRate != 16000 || wav.channels != 1 || wav.bitsPerSample != 16) {
        std::fprintf(stderr, "rasr-load: %s is not 16 kHz mono 16-bit PCM\n", o.wav.c_str());
        return 1;
    }
    run.pieceBytes = 3200;
    run.pieces = size_t(o.seconds * 10 + 0.5);
    if (run.pieces == 0) run.pieces = 1;
    run.audio.resize(run.pieces * run.pieceBytes);
    for (size_t i = 0; i < run.audio.size(); ++i) run.audio[i] = wav.pcm[i % wav.pcm.size()];

    // The service: a private emulator process unless one was named.
    PrivateEmulators priv;
    std::vector<std::string> hosts = o.hosts;
    if (hosts.empty()) {
        if (!std::getenv("RASR_BENCH_PASSWORD")) {
            setenv("RASR_BENCH_PASSWORD", randomHex(16).c_str(), 1);
        }
        if (o.aksk && !std::getenv("RASR_BENCH_SK")) {
            setenv("RASR_BENCH_SK", randomHex(24).c_str(), 1);
        }
        char tmpl[] = "/tmp/rasr-load-XXXXXX";
        if (!mkdtemp(tmpl)) {
            std::perror("rasr-load: mkdtemp");
            return 1;
        }
        priv.dir = tmpl;
        const std::string exe =
            o.emulator.empty() ? selfDir() + "/rasr-bench-emulator" : o.emulator;
        for (int k = 0; k < o.emulators; ++k) {
            // The first one writes the certificates; the others serve the same ones.
            std::vector<std::string> args = {exe,        "--dir",  priv.dir,    "--user", o.user,
                                             "--domain", o.domain, "--project", o.project};
            if (k > 0) args.push_back("--reuse-certs");
            if (o.aksk) {
                args.push_back("--ak");
                args.push_back(o.ak);
            }
            priv.children.push_back(std::make_unique<rasr_bench::Child>());
            std::string line;
            if (!priv.children.back()->spawn(args, &error) ||
                !priv.children.back()->readLine(&line, 30000) ||
                line.compare(0, 11, "ready port=") != 0) {
                std::fprintf(stderr, "rasr-load: the emulator did not come up %s\n", error.c_str());
                return 1;
            }
            hosts.push_back("wss://127.0.0.1:" + line.substr(11));
        }
        o.ca = priv.dir + "/ca.pem";
    }
    const char* password = std::getenv("RASR_BENCH_PASSWORD");
    const char* skEnv = std::getenv("RASR_BENCH_SK");
    const std::string sk = skEnv ? skEnv : "";
    if (o.aksk && sk.empty()) {
        std::fprintf(stderr, "rasr-load: --aksk needs RASR_BENCH_SK\n");
        return 2;
    }

    // The library's logger exists from here on; the tap joins it before any other thread logs.
    std::shared_ptr<spdlog::logger>& logger = com::vessik::speech::LogWrapper::logger();
    if (o.tap && logger) logger->sinks().push_back(std::make_shared<StampTap>());

    std::vector<std::string> tokens;
    if (!o.aksk) {
        if (!password) {
            std::fprintf(stderr, "rasr-load: RASR_BENCH_PASSWORD is not set\n");
            return 2;
        }
        RAsrHttpClient http;
        http.setCaFile(o.ca);
        for (const std::string& host : hosts) {
            const std::string https = "https://" + host.substr(host.find("//") + 2);
            tokens.push_back(http.getUserToken(https + "/v3/auth/tokens", o.user, password,
                                               o.domain, o.project));
            if (tokens.back().empty()) {
                std::fprintf(stderr, "rasr-load: no token from %s (see run.log)\n", https.c_str());
                return 1;
            }
        }
    } else {
        tokens.push_back("");
    }

    for (int i = 0; i < o.streams; ++i) {
        auto s = std::make_unique<Stream>();
        s->index = i;
        s->key = "load-" + std::to_string(i);
        run.streams.push_back(std::move(s));
    }

    const long baselineRssKb = rasr_bench::currentRssKb();
    const rasr_bench::Usage before = rasr_bench::selfUsage();
    const double emuCpuBefore = priv.cpuSeconds();
    const int64_t t0 = monoNs();

    const int shards = std::max(
        1, o.senders > 0 ? o.senders
                         : std::min({4, int(std::thread::hardware_concurrency()), o.streams}));
    std::vector<std::thread> senders;
    for (int t = 0; t < shards; ++t) senders.emplace_back(sendShard, std::ref(run), t, shards);
    startStreams(run, hosts, tokens, sk, t0);
    for (std::thread& t : senders) t.join();

    {
        std::unique_lock<std::mutex> lock(run.doneMu);
        run.doneCv.wait_for(lock, std::chrono::seconds(o.endTimeoutS),
                            [&] { return run.finished.load() >= o.streams; });
    }
    for (auto& sp : run.streams) {
        if (!sp->ended.load() && !sp->failed.load()) fail(run, *sp, "no END reply in time");
    }
    const int64_t tStreamsDone = monoNs();
    closeStreams(run);
    const int64_t t1 = monoNs();
    const rasr_bench::Usage after = rasr_bench::selfUsage();
    const double emuCpuAfter = priv.cpuSeconds();

    // Results.
    std::vector<double> latency, connect, endWait;
    size_t ok = 0, failedCount = 0, framesSent = 0, dropped = 0, outOfOrder = 0, noFinal = 0;
    size_t interimOk = 0, interimBad = 0, unstamped = 0;
    int64_t bytesSent = 0;
    std::string firstProblem;
    for (auto& sp : run.streams) {
        Stream& s = *sp;
        std::lock_guard<std::mutex> lock(s.mu);
        framesSent += s.piecesSent;
        bytesSent += s.sentBytes;
        interimOk += s.interimOk;
        interimBad += s.interimBad;
        unstamped += s.unstamped;
        for (float v : s.latencyMs) latency.push_back(v);
        if (s.tOpenNs.load() > 0) connect.push_back(double(s.tOpenNs.load() - s.tStartNs) / 1e6);
        if (s.failed.load()) {
            ++failedCount;
            if (firstProblem.empty()) firstProblem = s.key + ": " + s.problem;
        } else {
            ++ok;
            if (s.tEndRecvNs.load() > 0 && s.tEndSentNs > 0) {
                endWait.push_back(double(s.tEndRecvNs.load() - s.tEndSentNs) / 1e6);
            }
        }
        if (!s.finalSeen) {
            ++noFinal;
        } else if (s.finalBytes < s.sentBytes) {
            dropped += size_t((s.sentBytes - s.finalBytes + int64_t(run.pieceBytes) - 1) /
                              int64_t(run.pieceBytes));
        } else if (s.finalBytes != s.sentBytes || s.finalCrc != s.sentCrc) {
            ++outOfOrder;
        }
    }
    const rasr_bench::Summary lat = rasr_bench::summarize(latency);
    const rasr_bench::Summary con = rasr_bench::summarize(connect);
    const rasr_bench::Summary end = rasr_bench::summarize(endWait);
    const double cpu = after.cpuSeconds - before.cpuSeconds;
    const double streamMinutes = double(o.streams) * double(run.pieces) / 10.0 / 60.0;
    const double cpuPerMin = cpu / streamMinutes;
    const double peakMb = double(after.maxRssKb) / 1024.0;
    const double baseMb = double(baselineRssKb) / 1024.0;
    const double perStreamKb = double(after.maxRssKb - baselineRssKb) / double(o.streams);
    const double emuCpu = emuCpuBefore >= 0 && emuCpuAfter >= 0 ? emuCpuAfter - emuCpuBefore : -1;
    const double wall = double(t1 - t0) / 1e9;

    std::printf(
        "rasr-load: %s, %d streams x %.0f s of audio, %s, %s auth, %zu-byte pieces, "
        "interim results on, %zu emulator process(es)\n",
        o.label.c_str(), o.streams, double(run.pieces) / 10.0, o.fast ? "flat out" : "real time",
        o.aksk ? "AK/SK" : "token", run.pieceBytes, hosts.size());
    std::printf("  %-28s %zu ok, %zu failed%s%s\n", "streams", ok, failedCount,
                firstProblem.empty() ? "" : "; first: ", firstProblem.c_str());
    std::printf("  %-28s %.2f s total, %.4f s per stream-minute\n", "client CPU", cpu, cpuPerMin);
    std::printf("  %-28s peak %.1f MiB, before streams %.1f MiB, %.1f KiB per stream\n",
                "client RSS", peakMb, baseMb, perStreamKb);
    auto row = [](const char* name, const rasr_bench::Summary& s) {
        std::printf("  %-28s p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)\n", name, s.p50,
                    s.p99, s.max, s.samples);
    };
    if (o.tap) {
        row("latency send -> callback", lat);
    } else {
        std::printf("  %-28s not measured (--no-latency-tap)\n", "latency send -> callback");
    }
    row("connect start -> open", con);
    row("END -> final END reply", end);
    std::printf(
        "  %-28s %zu sent (%.1f MB), %zu dropped, %zu streams out of order, %zu "
        "without final result, %zu/%zu interim results mismatched\n",
        "frames", framesSent, double(bytesSent) / 1e6, dropped, outOfOrder, noFinal, interimBad,
        interimBad + interimOk);
    if (emuCpu >= 0) std::printf("  %-28s %.2f s CPU\n", "emulator (other process)", emuCpu);
    std::printf("  %-28s %.1f s (streams done after %.1f s)\n", "wall", wall,
                double(tStreamsDone - t0) / 1e9);

    std::printf(
        "{\"tool\":\"rasr-load\",\"impl\":%s,\"n\":%d,\"seconds\":%s,\"fast\":%s,\"auth\":\"%s\","
        "\"streams_ok\":%zu,\"streams_failed\":%zu,\"cpu_s\":%s,\"cpu_s_per_stream_min\":%s,"
        "\"peak_rss_mb\":%s,\"baseline_rss_mb\":%s,\"rss_per_stream_kb\":%s,\"latency_ms\":%s,"
        "\"connect_ms\":%s,\"end_ms\":%s,\"frames_sent\":%zu,\"bytes_sent\":%lld,"
        "\"dropped_frames\":%zu,\"out_of_order_streams\":%zu,\"no_final_streams\":%zu,"
        "\"interim_mismatch\":%zu,\"interim_results\":%zu,\"unstamped_results\":%zu,"
        "\"emulator_cpu_s\":%s,\"emulators\":%zu,\"wall_s\":%s}\n",
        rasr_bench::jsonString(o.label).c_str(), o.streams,
        rasr_bench::jsonNumber(double(run.pieces) / 10.0).c_str(), o.fast ? "true" : "false",
        o.aksk ? "aksk" : "token", ok, failedCount, rasr_bench::jsonNumber(cpu).c_str(),
        rasr_bench::jsonNumber(cpuPerMin).c_str(), rasr_bench::jsonNumber(peakMb).c_str(),
        rasr_bench::jsonNumber(baseMb).c_str(), rasr_bench::jsonNumber(perStreamKb).c_str(),
        o.tap ? rasr_bench::jsonSummary(lat).c_str() : "null", rasr_bench::jsonSummary(con).c_str(),
        rasr_bench::jsonSummary(end).c_str(), framesSent, static_cast<long long>(bytesSent),
        dropped, outOfOrder, noFinal, interimBad, interimBad + interimOk, unstamped,
        emuCpu >= 0 ? rasr_bench::jsonNumber(emuCpu).c_str() : "null", hosts.size(),
        rasr_bench::jsonNumber(wall).c_str());
    return failedCount == 0 && dropped == 0 && outOfOrder == 0 ? 0 : 3;
}
