// The rasr program as a process against the emulator: what only a real process shows. Standard
// input shared by a secret and the audio, standard output closed or its reader gone, Ctrl-C
// (SIGINT) in each phase of a stream, and a real terminal (through tmux).

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Output.h"
#include "RasrEnvironment.h"
#include "RasrProcess.h"
#include "WavWriter.h"
#include "support/CannedTlsServer.h"
#include "support/EmulatorFixture.h"
#include "support/ProbeAudio.h"

using rasr_cli_test::openFor;
using rasr_cli_test::Pipe;
using rasr_cli_test::RasrProcess;
using rasr_cli_test::readFile;
using rasr_cli_test::writeFile;
using rasr_test::probeText;
using rasr_test::speech;

namespace {

const char* const kEnd = "{\"command\": \"END\", \"cancel\": false}";

struct Outcome {
    bool ended = false;
    int code = -1;
    std::string out, err;
    long peakRssKb = 0;
};

size_t countLines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool writeAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Feeds `piece` into a pipe over and over until the reader is gone, it is told to stop, or
// `limit` bytes went in (0: no limit), where it closes the pipe: the end of the input.
class Feeder {
  public:
    Feeder(Pipe& pipe, std::string piece, uint64_t limit = 0)
        : mPipe(pipe), mPiece(std::move(piece)), mLimit(limit) {
        ::fcntl(pipe.write, F_SETFL, ::fcntl(pipe.write, F_GETFL) | O_NONBLOCK);
        mThread = std::thread([this] { run(); });
    }
    ~Feeder() {
        mStop = true;
        mThread.join();
    }
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;
    bool readerGone() const { return mReaderGone.load(); }

  private:
    void run() {
        uint64_t total = 0;
        size_t at = 0;
        while (!mStop && (mLimit == 0 || total < mLimit)) {
            pollfd p{mPipe.write, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            size_t want = mPiece.size() - at;
            if (mLimit != 0) want = static_cast<size_t>(std::min<uint64_t>(want, mLimit - total));
            const ssize_t n = ::write(mPipe.write, mPiece.data() + at, want);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            at = (at + static_cast<size_t>(n)) % mPiece.size();
            total += static_cast<uint64_t>(n);
        }
        mReaderGone = !mStop && (mLimit == 0 || total < mLimit);
        if (mLimit != 0) mPipe.closeWrite();
    }
    Pipe& mPipe;
    const std::string mPiece;
    const uint64_t mLimit;
    std::atomic<bool> mStop{false}, mReaderGone{false};
    std::thread mThread;
};

}  // namespace

class RasrProgram : public EmulatorFixture {
  protected:
    void SetUp() override {
        EmulatorFixture::SetUp();
        rasr_cli_test::clearRasrEnvironment();
        // The feeder writes into pipes whose reader may be gone.
        std::signal(SIGPIPE, SIG_IGN);
        writeFile("clip.wav", rasr_cli_test::pcmWav(speech(800)));
    }

    // `command` with the options that reach this emulator, plus `more`.
    std::vector<std::string> command(const std::string& name, std::vector<std::string> more) {
        std::vector<std::string> args = {
            name,        "--service-host", name == "stream" ? wssHost() : httpsBase(),
            "--project", project(),        "--ca",
            caFile()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::vector<std::string> tokenArgs() {
        return {"token", "--iam-url", httpsBase(), "--ca",      caFile(), "--user",
                kUser,   "--domain",  kDomain,     "--project", kProject};
    }
    std::string tokenEnv() { return "RASR_TOKEN=" + token(); }

    // Runs rasr to its end with `in` as standard input and `out` as standard output (-1: closed;
    // -2: a file, read back into Outcome::out).
    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env, int in,
                int out = -2) {
        const int outFile = openFor("out.txt", O_WRONLY | O_CREAT | O_TRUNC);
        const int errFile = openFor("err.txt", O_WRONLY | O_CREAT | O_TRUNC);
        Outcome o;
        {
            RasrProcess p(args, env, in, out == -2 ? outFile : out, errFile);
            o.ended = p.wait();
            o.code = p.exitCode();
            o.peakRssKb = p.peakRssKb();
        }
        ::close(outFile);
        ::close(errFile);
        o.out = readFile("out.txt");
        o.err = readFile("err.txt");
        return o;
    }

    size_t audioBytes(size_t connection = 0) {
        const auto conns = emulator().connections();
        if (conns.size() <= connection) return 0;
        const auto& sizes = conns[connection].binarySizes;
        return std::accumulate(sizes.begin(), sizes.end(), size_t{0});
    }
    bool endArrived() {
        const auto conns = emulator().connections();
        return !conns.empty() && !conns[0].texts.empty() && conns[0].texts.back() == kEnd;
    }
};

TEST_F(RasrProgram, TokenOnStandardInputLeavesTheAudioThatFollowsIt) {
    // (echo "$TOKEN"; cat speech.wav) | rasr stream --token-file - -
    const std::string pcm = speech(1100, 16000, 5);
    Pipe in;
    ASSERT_TRUE(writeAll(in.write, token() + "\n" + rasr_cli_test::pcmWav(pcm)));
    in.closeWrite();
    const Outcome o =
        run(command("stream", {"--fast", "--json", "--token-file", "-", "-"}), {}, in.read);
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("\"text\": \"FINAL " + probeText(pcm) + "\""), std::string::npos) << o.out;
    EXPECT_EQ(audioBytes(), pcm.size());
}

TEST_F(RasrProgram, PasswordOnStandardInputIsOneLineNotTheWholeInput) {
    Pipe in;
    ASSERT_TRUE(writeAll(in.write, std::string(kPassword) + "\n"));
    // The writer keeps the pipe open: the password is taken at its line end.
    std::vector<std::string> args = tokenArgs();
    args.insert(args.end(), {"--password-file", "-"});
    const Outcome o = run(args, {}, in.read);
    ASSERT_TRUE(o.ended) << "rasr token waited for the end of standard input";
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(countLines(o.out), 1u) << o.out;
    EXPECT_GT(o.out.size(), 1u);
}

TEST_F(RasrProgram, InputWithoutAudioEndsWithoutAConnection) {
    const int devNull = openFor("/dev/null", O_RDONLY);
    const Outcome empty = run(command("stream", {"-"}), {tokenEnv()}, devNull);
    ::close(devNull);
    ASSERT_TRUE(empty.ended);
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(empty.err, "rasr: standard input: no audio, so no result\n");
    EXPECT_TRUE(emulator().connections().empty());
}

TEST_F(RasrProgram, RecognizeStopsReadingStandardInputAtTheServicesLimit) {
    // rasr recognize - < /dev/zero: a bound, not memory until the machine runs out.
    const int zeros = openFor("/dev/zero", O_RDONLY);
    const Outcome o = run(command("recognize", {"-"}), {tokenEnv()}, zeros);
    ::close(zeros);
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(countLines(o.err), 1u) << o.err;
    EXPECT_EQ(o.err.rfind("rasr: standard input: more than 60 s of audio", 0), 0u) << o.err;
    EXPECT_TRUE(emulator().httpRequests().empty());
}

TEST_F(RasrProgram, FastStreamKeepsMemoryFlatAndCountsOnlyTheAudioThatWentOut) {
    const Outcome clip = run(command("stream", {"--fast", "clip.wav"}), {tokenEnv()}, -1);
    ASSERT_TRUE(clip.ended);
    EXPECT_EQ(clip.code, 0) << clip.err;

    // The first connection closes after this many audio messages (0: never), and the stream
    // moves to a new one, into which everything written so far is replayed at once: the kernel's
    // buffers took it all on the first connection, of which the service read only a sixth.
    for (const int closeAfter : {0, 100}) {
        SCOPED_TRACE(closeAfter == 0 ? "one connection" : "after a repair");
        // rasr stream --fast - < /dev/zero, bounded at 50 MiB, to a service that takes nothing
        // for a second after START: what a flat-out writer queues meanwhile is far over any send
        // queue's bound. Without vad_head the silence does not end the recognition; the service
        // ends it at max_seconds, long before the input ends.
        restart([&](rasr_emulator::Config& c) {
            c.faults.stopReadingMs = 1000;
            c.faults.closeAfterAudioMessages = closeAfter;
        });
        // Later connections only stop reading for a second: the first does not get that far in it.
        std::thread refault([&] {
            if (closeAfter == 0) return;
            waitFor([&] { return !emulator().connections().empty(); }, std::chrono::seconds(60));
            rasr_emulator::Faults f = emulator().faults();
            f.closeAfterAudioMessages = 0;
            emulator().setFaults(f);
        });
        Pipe in;
        Feeder zeros(in, std::string(size_t{1} << 16, '\0'), uint64_t{50} << 20);
        const Outcome o = run(
            command("stream", {"--fast", "--vad-head", "0", "--max-seconds", "60", "--json", "-"}),
            {tokenEnv()}, in.read);
        refault.join();
        ASSERT_TRUE(o.ended);
        EXPECT_EQ(o.code, 1) << o.err;
        EXPECT_NE(o.err.find("the service ended the recognition"), std::string::npos) << o.err;
        // Memory: what the 800 ms clip took, give or take a few MiB, not the input's 50 MiB. A
        // repair hands the replay to the new connection at once, a copy of the held audio beside
        // it, and the sanitizers' shadow of both: a few MiB more.
        const long moreKb = (closeAfter == 0 ? 16 : 32) * 1024;
        EXPECT_LT(o.peakRssKb, clip.peakRssKb + moreKb) << "clip: " << clip.peakRssKb << " KiB";

        // Nothing was dropped on the way, and the summary counts no audio that did not go out,
        // and a replayed second once: at most what the service received on the connection that
        // carried the recognition to its end (the last one), its 60 s and what followed them.
        double seconds = -1;
        ASSERT_EQ(std::sscanf(o.err.c_str(), "rasr: %lf s of audio sent", &seconds), 1) << o.err;
        const size_t last = emulator().connections().size() - 1;
        if (closeAfter > 0) {
            ASSERT_GE(last, 1u) << o.err;
        }
        ASSERT_TRUE(waitFor([&] { return emulator().connections().at(last).closed; }));
        const double received = static_cast<double>(audioBytes(last)) / 32000.0;
        EXPECT_GE(received, 60.0);
        EXPECT_LE(seconds, received + 0.01) << o.err;
        EXPECT_GE(seconds, 60.0) << o.err;
    }
}

TEST_F(RasrProgram, FastStreamToAServiceThatStopsReadingFailsAfterTheTimeout) {
    // The service reads nothing after START: the network's buffers fill, then the send queue,
    // and rasr waits for it to drain, no longer than --timeout. Without the continuity policy:
    // with it, a peer that reads nothing (and so answers no ping) is taken for dead and the
    // stream moves to a new connection, which takes audio again.
    restart([](rasr_emulator::Config& c) { c.faults.stopReadingMs = 600000; });
    Pipe in;
    Feeder zeros(in, std::string(size_t{1} << 16, '\0'), uint64_t{200} << 20);
    const Outcome o = run(command("stream", {"--fast", "--no-continuity", "--timeout", "10", "-"}),
                          {tokenEnv()}, in.read);
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "rasr: the connection took no audio for 10 s\n");
}

TEST_F(RasrProgram, ClosedStandardOutputIsRefusedBeforeAnythingGoesOut) {
    const std::string password = std::string("RASR_PASSWORD=") + kPassword;
    for (const auto& args :
         {command("stream", {"clip.wav"}), command("recognize", {"clip.wav"}), tokenArgs()}) {
        SCOPED_TRACE(args[0]);
        const Outcome o = run(args, {tokenEnv(), password}, -1, -1);
        ASSERT_TRUE(o.ended);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, "rasr: standard output is closed\n");
    }
    EXPECT_TRUE(emulator().connections().empty());
    EXPECT_TRUE(emulator().httpRequests().empty());
}

TEST_F(RasrProgram, AReaderThatGoesAwayStopsTheStreamQuietly) {
    // arecord ... | rasr stream --interim-results yes - | head -c1
    Pipe in, out;
    const int errFile = openFor("err.txt", O_WRONLY | O_CREAT | O_TRUNC);
    RasrProcess p(command("stream", {"--mode", "continue", "--interim-results", "yes", "-"}),
                  {tokenEnv()}, in.read, out.write, errFile);
    in.closeRead();
    out.closeWrite();
    ::close(errFile);
    Feeder feeder(in, speech(100));
    pollfd readable{out.read, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 60000), 1) << "no output from rasr";
    char first;
    ASSERT_EQ(::read(out.read, &first, 1), 1);
    out.closeRead();

    ASSERT_TRUE(p.wait(std::chrono::seconds(60))) << "rasr went on without a reader";
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(readFile("err.txt"), "") << "a reader that goes away is no error to report";
    // The feeder learns that rasr is gone on its next write, which may come after rasr's exit.
    EXPECT_TRUE(waitFor([&] { return feeder.readerGone(); }));
}

TEST_F(RasrProgram, CtrlCWhileWaitingForTheFinalResultStopsAtOnce) {
    restart([](rasr_emulator::Config& c) { c.faults.silentAfterEnd = true; });
    const int outFile = openFor("out.txt", O_WRONLY | O_CREAT | O_TRUNC);
    const int errFile = openFor("err.txt", O_WRONLY | O_CREAT | O_TRUNC);
    RasrProcess p(command("stream", {"--fast", "--timeout", "3600", "clip.wav"}), {tokenEnv()}, -1,
                  outFile, errFile);
    ::close(outFile);
    ::close(errFile);
    ASSERT_TRUE(waitFor([&] { return endArrived(); }, std::chrono::seconds(60)));
    p.signal(SIGINT);
    // Without the fix it waits out --timeout: an hour.
    ASSERT_TRUE(p.wait(std::chrono::seconds(60))) << "Ctrl-C did not end the wait";
    EXPECT_EQ(p.exitCode(), 1);
    const std::string err = readFile("err.txt");
    EXPECT_EQ(countLines(err), 1u) << err;
    EXPECT_NE(err.find("interrupted (Ctrl-C) while waiting for the final result after END"),
              std::string::npos)
        << err;
    EXPECT_TRUE(waitFor([&] { return emulator().connections()[0].closed; }));
}

TEST_F(RasrProgram, CtrlCWhileSendingEndsTheAudioAndASecondCancels) {
    for (const bool serviceAnswersEnd : {true, false}) {
        SCOPED_TRACE(serviceAnswersEnd ? "final result after END" : "second Ctrl-C");
        restart([&](rasr_emulator::Config& c) { c.faults.silentAfterEnd = !serviceAnswersEnd; });
        // Live input: half a second of speech, then the pipe stays open with nothing more.
        const std::string pcm = speech(500, 16000, 3);
        Pipe in;
        ASSERT_TRUE(writeAll(in.write, pcm));
        const int outFile = openFor("out.txt", O_WRONLY | O_CREAT | O_TRUNC);
        const int errFile = openFor("err.txt", O_WRONLY | O_CREAT | O_TRUNC);
        RasrProcess p(command("stream", {"--json", "-"}), {tokenEnv()}, in.read, outFile, errFile);
        ::close(outFile);
        ::close(errFile);
        ASSERT_TRUE(waitFor([&] { return audioBytes() == pcm.size(); }, std::chrono::seconds(60)));
        p.signal(SIGINT);  // rasr is blocked reading standard input
        ASSERT_TRUE(waitFor([&] { return endArrived(); }, std::chrono::seconds(60)));
        // Nothing went out between the last audio and END: no empty piece either.
        const auto sizes = emulator().connections()[0].binarySizes;
        ASSERT_FALSE(sizes.empty());
        EXPECT_NE(sizes.back(), 0u);
        if (serviceAnswersEnd) {
            ASSERT_TRUE(p.wait(std::chrono::seconds(60)));
            EXPECT_EQ(p.exitCode(), 0);
            EXPECT_NE(readFile("out.txt").find("FINAL " + probeText(pcm)), std::string::npos);
            EXPECT_NE(readFile("err.txt").find("(cut short by Ctrl-C)"), std::string::npos);
        } else {
            // The recognition is abandoned: the service is told so, and rasr ends by itself.
            p.signal(SIGINT);
            ASSERT_TRUE(p.wait(std::chrono::seconds(60)));
            EXPECT_EQ(p.exitCode(), 1);
            const std::string err = readFile("err.txt");
            EXPECT_NE(err.find("cancelled (second Ctrl-C)"), std::string::npos) << err;
            ASSERT_TRUE(waitFor([&] { return emulator().connections()[0].closed; }));
            EXPECT_EQ(emulator().connections()[0].texts.back(),
                      "{\"command\": \"END\", \"cancel\": true}");
        }
    }
}

TEST_F(RasrProgram, TokenOnATerminalCannotDriveIt) {
    // A token that sets the window title, colours what follows, and uses the one-byte CSI and a
    // right-to-left override.
    const std::string hostile =
        "tok\x1b]0;PWNED\x07\x1b[31mRED\xc2\x9b"
        "32mGREEN\xe2\x80\xae"
        "END";
    rasr_test::CannedTlsServer server(
        certDir(), rasr_test::CannedTlsServer::reply("HTTP/1.1 201 Created",
                                                     "X-Subject-Token: " + hostile + "\r\n", "{}"));
    ASSERT_EQ(std::system("command -v tmux >/dev/null"), 0) << "tmux is missing (./dev setup)";
    writeFile("token.sh", std::string("RASR_PASSWORD=pw '") + RASR_BINARY + "' token --iam-url " +
                              server.url() + " --ca " + caFile() +
                              " --user u --domain d --project p\n"
                              "echo \"[exit $?]\"\nexec sleep 300\n");
    const std::string tmux = "tmux -S tmux.sock -f /dev/null ";
    ASSERT_EQ(std::system((tmux + "new-session -d -s t -x 150 -y 5 'sh token.sh'").c_str()), 0);
    auto shell = [](const std::string& command) {
        std::string out;
        if (std::FILE* p = ::popen(command.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    };
    std::string screen;
    EXPECT_TRUE(waitFor(
        [&] {
            screen = shell(tmux + "capture-pane -p -t t");
            return screen.find("[exit ") != std::string::npos;
        },
        std::chrono::seconds(60)));
    const std::string withAttributes = shell(tmux + "capture-pane -p -e -t t");
    const std::string title = shell(tmux + "display -p -t t '#{pane_title}'");
    std::system((tmux + "kill-server").c_str());

    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(screen.substr(0, screen.find('\n')), rasr_cli::printable(hostile)) << screen;
    EXPECT_NE(screen.find("[exit 0]"), std::string::npos) << screen;
    EXPECT_EQ(title.find("PWNED"), std::string::npos) << title;
    EXPECT_EQ(withAttributes.find('\x1b'), std::string::npos) << "colour or other attributes set";
}

// The microphone: ALSA's file plugin over its null device captures a file and then silence, for
// ever, as a microphone in a quiet room would; Ctrl-C ends it and the final result still comes.
TEST_F(RasrProgram, CtrlCEndsTheMicrophoneAndTheFinalResultStillComes) {
    const std::string said = speech(500, 16000, 5);
    writeFile("mic.raw", said);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    writeFile("asound.conf", std::string("pcm.mic {\n  type file\n  slave.pcm { type null }\n") +
                                 "  file \"/dev/null\"\n  infile \"" + cwd +
                                 "/mic.raw\"\n  format \"raw\"\n}\n");
    const int outFile = openFor("out.txt", O_WRONLY | O_CREAT | O_TRUNC);
    const int errFile = openFor("err.txt", O_WRONLY | O_CREAT | O_TRUNC);
    RasrProcess p(command("stream", {"--json", "--mode", "continue", "--mic", "--device", "mic"}),
                  {tokenEnv(), std::string("ALSA_CONFIG_PATH=") + cwd + "/asound.conf"}, -1,
                  outFile, errFile);
    ::close(outFile);
    ::close(errFile);
    // A second of the silence after the speech has gone out.
    ASSERT_TRUE(
        waitFor([&] { return audioBytes() >= said.size() + 32000; }, std::chrono::seconds(60)));
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait(std::chrono::seconds(60)));
    EXPECT_EQ(p.exitCode(), 0) << readFile("err.txt");
    EXPECT_NE(readFile("out.txt").find("FINAL " + probeText(said + rasr_test::silence(500))),
              std::string::npos)
        << readFile("out.txt");
    const std::string err = readFile("err.txt");
    EXPECT_NE(err.find("(cut short by Ctrl-C); 0 capture overruns;"), std::string::npos) << err;
    EXPECT_TRUE(endArrived());
}
