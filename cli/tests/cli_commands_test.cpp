// The rasr subcommands in-process against the emulator (probe engine), over TLS with the
// emulator's throwaway CA: what they print, what reaches the service, and how they fail.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "CapturedOutput.h"
#include "Commands.h"
#include "RasrEnvironment.h"
#include "WavWriter.h"
#include "support/CannedTlsServer.h"
#include "support/EmulatorFixture.h"
#include "support/ProbeAudio.h"
#include "support/TinyProxy.h"

using namespace rasr_cli;
using rasr_cli_test::drain;
using rasr_cli_test::pcmWav;
using rasr_cli_test::Result;
using rasr_cli_test::writeFile;
using rasr_test::probeText;
using rasr_test::silence;
using rasr_test::speech;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace

class RasrCommands : public EmulatorFixture {
  protected:
    void SetUp() override {
        EmulatorFixture::SetUp();
        rasr_cli_test::clearRasrEnvironment();
    }

    // Runs `command` in this process; its output goes to `out` when given (the test closes it).
    Result run(const std::function<int(const std::vector<std::string>&, const Io&)>& command,
               const std::vector<std::string>& args, std::FILE* out = nullptr) {
        Io io;
        io.out = out ? out : std::tmpfile();
        io.err = std::tmpfile();
        io.outIsTerminal = false;
        Result r;
        r.status = command(args, io);
        if (out) {
            std::fclose(out);
        } else {
            r.out = drain(io.out);
        }
        r.err = drain(io.err);
        // Whatever happened, no secret is printed (the token only by rasr token, on stdout).
        for (const std::string& secret : {std::string(kPassword), std::string(kSk)}) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
        }
        return r;
    }

    // The options that reach this emulator, plus `more`.
    std::vector<std::string> endpoint(std::vector<std::string> more, bool websocket = true) {
        std::vector<std::string> args = {"--service-host", websocket ? wssHost() : httpsBase(),
                                         "--project",      project(),
                                         "--ca",           caFile()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    std::vector<std::string> finalsOf(const std::string& jsonLines) {
        std::vector<std::string> finals;
        for (const std::string& line : lines(jsonLines)) {
            rapidjson::Document doc;
            doc.Parse(line.c_str());
            EXPECT_FALSE(doc.HasParseError()) << line;
            if (doc.HasParseError() || std::string(doc["event"].GetString()) != "result") continue;
            const std::string text = doc["text"].GetString();
            if (text.rfind("FINAL ", 0) == 0) finals.push_back(text.substr(6));
        }
        return finals;
    }
};

TEST_F(RasrCommands, TokenPrintsOnlyTheTokenAndTheTokenStreams) {
    ::setenv("RASR_PASSWORD", kPassword, 1);
    Result tok = run(runToken, {"--iam-url", httpsBase(), "--ca", caFile(), "--user", kUser,
                                "--domain", kDomain, "--project", kProject});
    ASSERT_EQ(tok.status, kExitOk) << tok.err;
    ASSERT_EQ(lines(tok.out).size(), 1u) << tok.out;
    EXPECT_EQ(tok.err, "");
    const std::string token = lines(tok.out)[0];
    ASSERT_FALSE(token.empty());

    const std::string pcm = silence(200) + speech(800) + silence(100);
    writeFile("clip.wav", pcmWav(pcm));
    ::setenv("RASR_TOKEN", token.c_str(), 1);
    Result r = run(runStream, endpoint({"--fast", "clip.wav"}));
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(finalsOf(r.out), std::vector<std::string>{probeText(pcm)});
    EXPECT_EQ(r.err.find(token), std::string::npos);
}

TEST_F(RasrCommands, TokenFailuresSayWhyInOneLine) {
    ::setenv("RASR_PASSWORD", "not-the-password", 1);
    Result wrong = run(runToken, {"--iam-url", httpsBase() + "/v3/auth/tokens", "--ca", caFile(),
                                  "--user", kUser, "--domain", kDomain, "--project", kProject});
    EXPECT_EQ(wrong.status, kExitFailure);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(lines(wrong.err).size(), 1u) << wrong.err;
    EXPECT_NE(wrong.err.find("no token"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.err.find("not-the-password"), std::string::npos);

    Result noCa = run(runToken, {"--iam-url", httpsBase(), "--user", kUser, "--domain", kDomain,
                                 "--project", kProject});
    EXPECT_EQ(noCa.status, kExitFailure) << "the emulator's CA is not a system root";

    Result missing = run(runToken, {"--iam-url", httpsBase(), "--user", kUser});
    EXPECT_EQ(missing.status, kExitUsage);
}

TEST_F(RasrCommands, StreamDeliversEveryByteOnceInOrder) {
    const std::string pcm = silence(300) + speech(1500, 16000, 7) + silence(200);
    writeFile("clip.wav", pcmWav(pcm));
    ::setenv("RASR_TOKEN", token().c_str(), 1);
    Result r = run(runStream, endpoint({"--fast", "--json", "--chunk-ms", "40", "clip.wav"}));
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(finalsOf(r.out), std::vector<std::string>{probeText(pcm)});

    // One connection: START first, END last, and the audio in between adds up to the file's.
    const auto conns = emulator().connections();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_GE(conns[0].texts.size(), 2u);
    EXPECT_EQ(conns[0].texts.front().rfind("{\"command\":\"START\"", 0), 0u) << conns[0].texts[0];
    EXPECT_EQ(conns[0].texts.back(), "{\"command\": \"END\", \"cancel\": false}");
    EXPECT_EQ(std::accumulate(conns[0].binarySizes.begin(), conns[0].binarySizes.end(), size_t{0}),
              pcm.size());
    EXPECT_TRUE(waitFor([&] { return emulator().connections()[0].closed; }));
    EXPECT_EQ(emulator().connections()[0].closeCode, 1001);

    // The summary line on stderr.
    EXPECT_NE(r.err.find("2.00 s of audio sent"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("after END"), std::string::npos) << r.err;
}

TEST_F(RasrCommands, StreamSignedInContinueModePrintsSentenceAfterSentence) {
    const std::string first = speech(600, 16000, 1) + silence(900);
    const std::string second = speech(700, 16000, 2) + silence(100);
    writeFile("two.wav", pcmWav(first + second));
    ::setenv("RASR_SECRET_KEY", kSk, 1);
    Result r = run(runStream, endpoint({"--access-key", kAk, "--mode", "continue", "--fast",
                                        "--text", "--interim-results", "yes", "two.wav"}));
    ASSERT_EQ(r.status, kExitOk) << r.err;
    const std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 2u) << r.out;
    // Where the service cut the first sentence is its business; the two together are the file.
    size_t cut = 0;
    ASSERT_EQ(std::sscanf(got[0].c_str(), "bytes=%zu", &cut), 1) << got[0];
    ASSERT_LT(cut, first.size() + second.size());
    const std::string all = first + second;
    EXPECT_EQ(got[0], probeText(all.substr(0, cut)));
    EXPECT_EQ(got[1], probeText(all.substr(cut)));

    const auto conns = emulator().connections();
    ASSERT_EQ(conns.size(), 1u);
    bool signedHandshake = false;
    for (const auto& h : conns[0].headers) {
        if (h.first == "Authorization" || h.first == "authorization") {
            signedHandshake = h.second.rfind("SDK-HMAC-SHA256", 0) == 0;
        }
    }
    EXPECT_TRUE(signedHandshake);
}

// Connections dropped mid-stream: by default the library repairs them and sends the audio no
// final covered again, so the finals are the whole file, in order, once, and the summary says how
// much went out twice; with --no-continuity the first drop ends the run.
TEST_F(RasrCommands, StreamRepairsDropsUnlessToldNotTo) {
    std::string pcm;
    for (uint32_t i = 1; i <= 6; ++i) pcm += speech(700, 16000, i) + silence(700);
    pcm += speech(300, 16000, 9);
    writeFile("drops.wav", pcmWav(pcm));
    ::setenv("RASR_TOKEN", token().c_str(), 1);
    rasr_emulator::Faults f;
    f.dropAfterMin = 8;  // pieces of 100 ms: a drop every second or so
    f.dropAfterMax = 15;
    f.dropKinds = "clean,reset,error";
    emulator().setFaults(f);

    Result r = run(runStream, endpoint({"--fast", "--json", "--mode", "continue", "drops.wav"}));
    ASSERT_EQ(r.status, kExitOk) << r.err;
    size_t covered = 0;
    for (const std::string& text : finalsOf(r.out)) {
        size_t n = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "bytes=%zu", &n), 1) << text;
        ASSERT_LE(covered + n, pcm.size());
        EXPECT_EQ(text, probeText(pcm.substr(covered, n)));
        covered += n;
    }
    EXPECT_EQ(covered, pcm.size());
    EXPECT_GT(emulator().connections().size(), 2u);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("of audio replayed after"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("discarded"), std::string::npos) << r.err;

    Result off =
        run(runStream,
            endpoint({"--fast", "--json", "--mode", "continue", "--no-continuity", "drops.wav"}));
    EXPECT_EQ(off.status, kExitFailure) << off.err;
    EXPECT_EQ(off.err.find("replayed"), std::string::npos) << off.err;
}

// Three minutes of sentences sent as fast as they go, through a drop every hundred messages or
// so: the file waits for the buffer's room while connections are rebuilt, so every byte reaches
// one final, nothing is discarded and the run succeeds.
TEST_F(RasrCommands, FastStreamOfALongFileThroughDropsDiscardsNothing) {
    std::mt19937 gen(7);
    std::string pcm;
    for (uint32_t i = 1; pcm.size() < size_t{180} * 32000; ++i) {
        pcm += speech(std::uniform_int_distribution<int>(300, 4000)(gen), 16000, i);
        pcm += silence(std::uniform_int_distribution<int>(600, 1500)(gen));
    }
    pcm += speech(500, 16000, 100000);
    writeFile("long.wav", pcmWav(pcm));
    ::setenv("RASR_TOKEN", token().c_str(), 1);
    rasr_emulator::Faults f;
    f.dropAfterMin = 80;
    f.dropAfterMax = 120;
    f.dropKinds = "clean,reset,error";
    emulator().setFaults(f);

    Result r = run(runStream, endpoint({"--fast", "--json", "--mode", "continue", "long.wav"}));
    EXPECT_EQ(r.status, kExitOk) << r.err;
    size_t covered = 0;
    for (const std::string& text : finalsOf(r.out)) {
        size_t n = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "bytes=%zu", &n), 1) << text;
        ASSERT_LE(covered + n, pcm.size());
        EXPECT_EQ(text, probeText(pcm.substr(covered, n)));
        covered += n;
    }
    EXPECT_EQ(covered, pcm.size());
    EXPECT_GT(emulator().connections().size(), 10u);
    EXPECT_EQ(r.err.find("discarded"), std::string::npos) << r.err;
    std::printf("%s", r.err.c_str());
}

// Speech without a pause makes nothing final before the recognition's max_seconds: the buffer a
// file waits on holds a whole recognition, so the run neither stalls for --timeout nor loses the
// audio written while the service still needed more to end it.
TEST_F(RasrCommands, FastStreamWithoutPausesWaitsOutNoFullBuffer) {
    writeFile("talk.wav", pcmWav(speech(45000, 16000, 5)));
    ::setenv("RASR_TOKEN", token().c_str(), 1);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--max-seconds", "60"}}) {
        std::vector<std::string> argv = {"--fast",   "--json",    "--mode",
                                         "continue", "--timeout", "3"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("talk.wav");
        Result r = run(runStream, endpoint(argv));
        EXPECT_EQ(r.status, kExitOk) << r.err;
        EXPECT_EQ(r.err.find("discarded"), std::string::npos) << r.err;
        EXPECT_FALSE(finalsOf(r.out).empty()) << r.out;
    }
}

TEST_F(RasrCommands, SentenceModeStopsWhenTheServiceEndsTheRecognition) {
    const std::string pcm = speech(500, 16000, 3) + silence(800) + speech(2000, 16000, 4);
    writeFile("clip.wav", pcmWav(pcm));
    ::setenv("RASR_TOKEN", token().c_str(), 1);
    Result r = run(runStream, endpoint({"--mode", "sentence", "--text", "clip.wav"}));
    ASSERT_EQ(r.status, kExitOk) << r.err;
    const std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 1u) << r.out;
    EXPECT_EQ(got[0].rfind("bytes=", 0), 0u);
    // Nothing started a second recognition on the connection.
    const auto conns = emulator().connections();
    ASSERT_EQ(conns.size(), 1u);
    size_t starts = 0;
    for (const std::string& t : conns[0].texts) starts += t.find("\"START\"") != std::string::npos;
    EXPECT_EQ(starts, 1u);
}

TEST_F(RasrCommands, StreamFailuresExitNonZeroWithOneLine) {
    const std::string pcm = speech(300);
    writeFile("clip.wav", pcmWav(pcm));
    writeFile("notwav.wav", "this is not audio at all, just text");
    struct Case {
        const char* name;
        const char* token;  // RASR_TOKEN
        std::vector<std::string> args;
        bool withEndpoint;
        int status;
        const char* errPart;
    };
    const std::string good = token();
    const std::vector<Case> cases = {
        {"rejected token",
         "not-a-token",
         {"--fast", "clip.wav"},
         true,
         kExitFailure,
         ": refused with HTTP status 401 (RASR.0401: "},
        {"untrusted certificate",
         good.c_str(),
         {"--service-host", wssHost(), "--project", project(), "--fast", "clip.wav"},
         false,
         kExitFailure,
         ": TLS verification failed: "},
        {"settings refused",
         good.c_str(),
         {"--fast", "--property", "no such!", "clip.wav"},
         true,
         kExitFailure,
         "the service reported an error: RASR.0002"},
        {"not a wav", good.c_str(), {"notwav.wav"}, true, kExitUsage, "not audio that rasr reads"},
        {"missing file", good.c_str(), {"absent.wav"}, true, kExitUsage, "absent.wav"},
        {"bare setting that is not a number",
         good.c_str(),
         {"--vad-tail", "5, \"x\": 1", "clip.wav"},
         true,
         kExitUsage,
         "whole number"},
        {"plain websocket",
         good.c_str(),
         {"--service-host", "ws://127.0.0.1:1", "--project", project(), "clip.wav"},
         false,
         kExitUsage,
         "TLS only"},
        {"no credentials", "", {"clip.wav"}, true, kExitUsage, "no credentials"},
        {"a directory", good.c_str(), {"."}, true, kExitUsage, ". is a directory"},
        {"project ..",
         good.c_str(),
         {"--service-host", wssHost(), "--project", "..", "--ca", caFile(), "clip.wav"},
         false,
         kExitUsage,
         "a URL path drops it"},
        {"a 100 KB project id, cut in the message",
         good.c_str(),
         {"--service-host", wssHost(), "--project", std::string(100 * 1024, 'p') + "/", "--ca",
          caFile(), "clip.wav"},
         false,
         kExitUsage,
         "... (102401 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.token) {
            ::setenv("RASR_TOKEN", c.token, 1);
        } else {
            ::unsetenv("RASR_TOKEN");
        }
        const size_t before = emulator().connections().size();
        Result r = run(runStream, c.withEndpoint ? endpoint(c.args) : c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == kExitUsage) {
            EXPECT_EQ(emulator().connections().size(), before) << "bad input reached the service";
        }
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_LT(r.err.size(), 400u);
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(good), std::string::npos) << "token printed: " << r.err;
    }
}

TEST_F(RasrCommands, RecognizeWithTokenOrSignature) {
    const std::string pcm = speech(700, 16000, 9);
    writeFile("clip.wav", pcmWav(pcm));

    ::setenv("RASR_TOKEN", token().c_str(), 1);
    Result byToken = run(runRecognize, endpoint({"clip.wav"}, false));
    ASSERT_EQ(byToken.status, kExitOk) << byToken.err;
    EXPECT_EQ(byToken.out, probeText(pcm) + "\n");

    ::unsetenv("RASR_TOKEN");
    ::setenv("RASR_SECRET_KEY", kSk, 1);
    // A wss:// service host works too: the command talks HTTPS to the same host.
    Result bySig = run(runRecognize, endpoint({"--access-key", kAk, "clip.wav"}, true));
    ASSERT_EQ(bySig.status, kExitOk) << bySig.err;
    EXPECT_EQ(bySig.out, probeText(pcm) + "\n");

    Result wrongKey =
        run(runRecognize, endpoint({"--access-key", "unknown-ak", "clip.wav"}, false));
    EXPECT_EQ(wrongKey.status, kExitFailure);
    EXPECT_EQ(wrongKey.out, "");
    EXPECT_NE(wrongKey.err.find("HTTP 401"), std::string::npos) << wrongKey.err;
    EXPECT_EQ(lines(wrongKey.err).size(), 1u) << wrongKey.err;

    // Two equal channels downmix to the very samples of one.
    std::string both;
    for (size_t i = 0; i < pcm.size(); i += 2) both += pcm.substr(i, 2) + pcm.substr(i, 2);
    writeFile(
        "stereo.wav",
        rasr_cli_test::riff(rasr_cli_test::chunk("fmt ", rasr_cli_test::fmtBody(1, 2, 16000, 16)) +
                            rasr_cli_test::chunk("data", both)));
    Result stereo = run(runRecognize, endpoint({"--access-key", kAk, "stereo.wav"}, false));
    ASSERT_EQ(stereo.status, kExitOk) << stereo.err;
    EXPECT_EQ(stereo.out, probeText(pcm) + "\n");
}

TEST_F(RasrCommands, ProxyCarriesEveryCommandAndItsPasswordStaysOffTheCommandLine) {
    rasr_test::TinyProxy proxy({"puser", "proxy-pw-7f3a", 0});
    ASSERT_TRUE(proxy.started()) << proxy.error();
    const std::string pcm = speech(700, 16000, 9);
    writeFile("clip.wav", pcmWav(pcm));

    // The credentials come from the environment.
    ::setenv("RASR_PROXY", proxy.url().c_str(), 1);
    ::setenv("RASR_PASSWORD", kPassword, 1);
    Result tok = run(runToken, {"--iam-url", httpsBase(), "--ca", caFile(), "--user", kUser,
                                "--domain", kDomain, "--project", kProject});
    ASSERT_EQ(tok.status, kExitOk) << tok.err;
    ::setenv("RASR_TOKEN", lines(tok.out).at(0).c_str(), 1);
    Result rec = run(runRecognize, endpoint({"clip.wav"}, false));
    ASSERT_EQ(rec.status, kExitOk) << rec.err;
    Result stream = run(runStream, endpoint({"--fast", "clip.wav"}));
    ASSERT_EQ(stream.status, kExitOk) << stream.err;
    EXPECT_EQ(proxy.tunnelsTo(emulator().port()), 3u) << proxy.log();

    // --proxy wins over the environment; a refusal is a failed command.
    Result refused =
        run(runRecognize, endpoint({"--proxy", proxy.urlWith("", ""), "clip.wav"}, false));
    EXPECT_EQ(refused.status, kExitFailure) << refused.err;
    EXPECT_EQ(proxy.tunnelsTo(emulator().port()), 4u);

    struct Refused {
        const char* proxy;
        const char* says;
    };
    for (const Refused& r :
         {Refused{"http://puser:proxy-pw-7f3a@127.0.0.1:1", "RASR_PROXY"},
          Refused{"https://127.0.0.1:1", "http://"}, Refused{"http://127.0.0.1:99999", "port"}}) {
        Result bad = run(runStream, endpoint({"--proxy", r.proxy, "clip.wav"}));
        EXPECT_EQ(bad.status, kExitUsage) << r.proxy;
        EXPECT_NE(bad.err.find(r.says), std::string::npos) << bad.err;
        EXPECT_EQ(bad.err.find("proxy-pw-7f3a"), std::string::npos) << bad.err;
    }
    EXPECT_EQ(proxy.tunnelsTo(emulator().port()), 4u);
}

TEST_F(RasrCommands, HelpVersionAndUnknownCommands) {
    Result help = run(runMain, {"--help"});
    EXPECT_EQ(help.status, kExitOk);
    EXPECT_NE(help.out.find("usage: rasr COMMAND"), std::string::npos);
    for (const char* cmd : {"stream", "token", "recognize"}) {
        Result sub = run(runMain, {cmd, "--help"});
        EXPECT_EQ(sub.status, kExitOk) << cmd;
        EXPECT_NE(sub.out.find(std::string("usage: rasr ") + cmd), std::string::npos) << cmd;
        EXPECT_NE(sub.out.find("example"), std::string::npos) << cmd;
    }
    Result version = run(runMain, {"--version"});
    EXPECT_EQ(version.status, kExitOk);
    EXPECT_EQ(version.out.rfind("rasr ", 0), 0u);
    EXPECT_EQ(run(runMain, {"transcribe"}).status, kExitUsage);
    EXPECT_EQ(run(runMain, {}).status, kExitUsage);
}

TEST_F(RasrCommands, StreamExitsOneWhenNoFinalResultCame) {
    ::setenv("RASR_TOKEN", token().c_str(), 1);
    // A WAV file with nothing in its data chunk: no connection is needed to know.
    writeFile("empty.wav", pcmWav(""));
    Result empty = run(runStream, endpoint({"--fast", "empty.wav"}));
    EXPECT_EQ(empty.status, kExitFailure);
    EXPECT_EQ(empty.err, "rasr: empty.wav: no audio, so no result\n");
    EXPECT_TRUE(emulator().connections().empty());

    // Silence longer than vad_head: the service ends the recognition without a sentence.
    writeFile("silence.wav", pcmWav(silence(3000)));
    Result quiet = run(runStream, endpoint({"--vad-head", "1000", "silence.wav"}));
    EXPECT_EQ(quiet.status, kExitFailure) << quiet.err;
    EXPECT_EQ(finalsOf(quiet.out), std::vector<std::string>{});
    EXPECT_EQ(lines(quiet.err).size(), 1u) << quiet.err;
    EXPECT_NE(quiet.err.find("no final result"), std::string::npos) << quiet.err;
}

TEST_F(RasrCommands, OutputThatCannotBeWrittenFailsWithOneLine) {
    ::setenv("RASR_PASSWORD", kPassword, 1);
    ::setenv("RASR_TOKEN", token().c_str(), 1);
    writeFile("clip.wav", pcmWav(speech(3000)));
    struct Case {
        const char* name;
        std::function<int(const std::vector<std::string>&, const Io&)> command;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"token",
         runToken,
         {"--iam-url", httpsBase(), "--ca", caFile(), "--user", kUser, "--domain", kDomain,
          "--project", kProject}},
        {"recognize", runRecognize, endpoint({"clip.wav"}, false)},
        {"stream", runStream, endpoint({"clip.wav"})},
        {"help", runMain, {"stream", "--help"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        Result r = run(c.command, c.args, full);
        EXPECT_EQ(r.status, kExitFailure);
        EXPECT_EQ(r.err, "rasr: cannot write to standard output: No space left on device\n");
    }
    // The stream stopped at its first line of output (the open event), before any audio.
    const auto conns = emulator().connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(std::accumulate(conns[0].binarySizes.begin(), conns[0].binarySizes.end(), size_t{0}),
              0u);
}

TEST_F(RasrCommands, RecognizeTakesAtMostTheServicesLimit) {
    ::setenv("RASR_TOKEN", token().c_str(), 1);
    const std::string minute = speech(60000);  // the service takes up to 60 s in one request
    writeFile("minute.wav", pcmWav(minute));
    Result ok = run(runRecognize, endpoint({"minute.wav"}, false));
    EXPECT_EQ(ok.status, kExitOk) << ok.err;
    EXPECT_EQ(ok.out, probeText(minute) + "\n");

    writeFile("longer.wav", pcmWav(minute + speech(1, 16000, 2).substr(0, 2)));
    const size_t before = emulator().httpRequests().size();
    Result over = run(runRecognize, endpoint({"longer.wav"}, false));
    EXPECT_EQ(over.status, kExitUsage);
    EXPECT_EQ(over.err,
              "rasr: longer.wav: more than 60 s of audio, the most the service takes in one "
              "request (1920000 bytes at 16000 Hz); rasr stream takes longer audio\n");
    EXPECT_EQ(emulator().httpRequests().size(), before) << "nothing is sent";
}

TEST_F(RasrCommands, RecognizeSurvivesAReplyNestedAMillionDeep) {
    rasr_test::CannedTlsServer server(
        certDir(),
        rasr_test::CannedTlsServer::reply("HTTP/1.1 200 OK", "", std::string(1 << 20, '[')));
    writeFile("clip.wav", pcmWav(speech(500)));
    ::setenv("RASR_TOKEN", "tok", 1);
    Result r = run(runRecognize, {"--service-host", server.url(), "--project", kProject, "--ca",
                                  caFile(), "clip.wav"});
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "rasr: the service's reply holds no result text: " + std::string(64, '[') +
                         "... (1048576 bytes)\n");
}
