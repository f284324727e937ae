// No secret leaves through an output channel: every public operation runs with known secret
// values (password, secret key, identity token, and wrong ones of each) through its success and
// failure paths against the emulator, and then run.log (at debug level, so that the header trace
// runs too), everything the process wrote to stdout and stderr, and the emulator's own log are
// searched for each secret. The same holds for the rasr and rasr-emulator programs: their stdout
// (except the token that `rasr token` is asked to print), stderr and run.log.
//
// Secrets are random per process, so a hit can only come from this process's own operations.
// A hit on any 12-character piece of a secret counts, so a shortened or partly masked secret is
// found too.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/LogWrapper.h>
#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrHttpClient.h>
#include <vessik/speech/RequestParams.h>
#include <vessik/speech/WebSocketClient.h>
#include <vessik/speech/signer.h>

#include "common/RandomHex.h"
#include "support/EmulatorFixture.h"
#include "support/HttpRequests.h"
#include "support/ProbeAudio.h"
#include "support/RunLog.h"

// POSIX leaves this declaration to the program; Child copies the list from it to build the
// environment of each program it starts.
extern char** environ;

namespace {

using rasr_test::base64;
using rasr_test::recognitionRequest;

using com::vessik::speech::LogWrapper;
using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrHttpClient;
using com::vessik::speech::WebSocketClient;
using com::vessik::speech::internal::randomHex;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error, so callers that poll for
// output can call this at any moment. Binary mode keeps the bytes exactly as they were written.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// run.log and its rotated predecessors in `dir`, without flushing this process's logger.
std::string readRunLogs(const fs::path& dir) {
    std::string all;
    std::error_code ec;
    // With the error_code overload a directory that cannot be opened gives an end iterator, so the
    // result is empty and nothing is thrown. The directory order is unspecified, but each file's
    // text stays in one piece in the result, so a secret inside one file is still found whole.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        // rfind with position 0 can only match at the very start, so this is a test for the prefix
        // "run.log" and not for the text anywhere in the name.
        if (entry.is_regular_file() && entry.path().filename().string().rfind("run.log", 0) == 0) {
            all += readFile(entry.path());
        }
    }
    return all;
}

// This process's run.log and its rotated predecessors.
std::string readLogs() {
    // The flush has to come before the read: a line still held by the logger would be missing from
    // the files, and the search would pass without having seen it.
    rasr_test::flushRunLog();
    return readRunLogs(fs::current_path());
}

// The pieces of a secret that must never show: its random part, in every 12-character window.
struct Secret {
    std::string label;
    std::string value;
    // Only this part is cut into windows. The fixed lead, such as "pw-" in "pw-...", is the same
    // in every process and proves nothing when it turns up in a log.
    std::string random;  // the part that only this process knows
};

// Returns the label of each secret of which at least one window occurs in the text, at most once
// per secret because of the break. A random part of 24 characters gives 13 windows, starting at 0
// to 12. The comparison is exact, including case.
std::vector<std::string> findSecrets(const std::string& text, const std::vector<Secret>& secrets) {
    std::vector<std::string> hits;
    for (const Secret& s : secrets) {
        // A random part shorter than 12 characters is searched for whole. An empty one gives a
        // window of length 0, which is found in any text, so an empty secret is reported as a hit
        // and fails the check instead of passing unnoticed.
        const size_t window = std::min<size_t>(12, s.random.size());
        for (size_t i = 0; i + window <= s.random.size(); ++i) {
            if (text.find(s.random.substr(i, window)) != std::string::npos) {
                hits.push_back(s.label);
                break;
            }
        }
    }
    return hits;
}

// A macro, so that a failure is reported at the line of the check itself. The text expression is
// evaluated once for the search and again when the check fails and prints it; with readLogs() as
// the argument that means a second flush and read.
#define EXPECT_NO_SECRETS(where, text, secrets)                                 \
    do {                                                                        \
        const std::vector<std::string> hits_ = findSecrets((text), (secrets));  \
        EXPECT_TRUE(hits_.empty())                                              \
            << (where) << " shows: " << ::testing::PrintToString(hits_) << "\n" \
            << (text);                                                          \
    } while (false)

// Everything written to file descriptors 1 and 2 while it lives, by any thread or library.
class CapturedOutput {
  public:
    // Both streams are flushed first so that text buffered before the capture goes to the real
    // output and not into the file. Descriptors 1 and 2 are then pointed at the file, while
    // duplicates keep the real ones for restore().
    CapturedOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        // The name is fixed and relative to the current directory, and opening truncates the file,
        // so two captures alive at once would overwrite each other. Each test here makes one.
        mFile = ::open("captured-output", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        mSavedOut = ::dup(1);
        mSavedErr = ::dup(2);
        ::dup2(mFile, 1);
        ::dup2(mFile, 2);
    }
    // Left early (a failed assertion): what was captured goes to the real output, for reading.
    ~CapturedOutput() {
        // After finish() the descriptor is -1, so the normal path prints nothing here and only an
        // unfinished capture is replayed.
        if (mFile < 0) return;
        restore();
        std::fputs(readFile("captured-output").c_str(), stdout);
    }
    // The output is restored before the file is read, because restore() flushes what stdio still
    // holds into the file. A later call finds nothing to restore and reads the same file again.
    std::string finish() {
        restore();
        return readFile("captured-output");
    }

  private:
    void restore() {
        if (mFile < 0) return;
        // This flush must run while descriptors 1 and 2 still lead to the file. After the dup2
        // calls the buffered tail of the captured text would go to the real output and escape the
        // search.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(mSavedOut, 1);
        ::dup2(mSavedErr, 2);
        ::close(mSavedOut);
        ::close(mSavedErr);
        ::close(mFile);
        // Marks the capture as over, which makes a second restore() a no-op. Without it the
        // destructor would close descriptor numbers that may by then belong to something else.
        mFile = -1;
    }
    int mFile = -1;
    int mSavedOut = -1;
    int mSavedErr = -1;
};

// Collects the events of a stream; the test waits on them instead of sleeping.
class Events {
  public:
    // The callback takes ownership of the event: the unique_ptr deletes it once the message has
    // been copied. It holds a plain pointer to this object, so an Events must outlive the client
    // it is given to; the tests declare it before the client, which is then destroyed first.
    com::vessik::speech::CallBackFunction handler() {
        return [this](RAsrEvent* e) {
            std::unique_ptr<RAsrEvent> owned(e);
            std::lock_guard<std::mutex> lock(mMutex);
            mSeen.push_back(e->getMessage());
            mCv.notify_all();
        };
    }
    // Looks through every message stored since the last clear(), so an event that arrived before
    // the call counts too and cannot be missed. For the same reason callers clear between streams,
    // or an old "session open" would satisfy the wait for a new one. Returns false when the bound
    // passes without a match.
    bool waitFor(const std::string& prefix, std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, bound, [&] {
            for (const auto& s : mSeen) {
                if (s.rfind(prefix, 0) == 0) return true;
            }
            return false;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mSeen.clear();
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string out;
        for (const auto& s : mSeen) out += s + "\n";
        return out;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<std::string> mSeen;
};

// A loopback port with nothing listening on it.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to pick a free port, and getsockname reads back which one it chose.
    // The socket is bound but not put into the listening state, and it is closed before the number
    // is used, so a connection there finds no listener.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One clip serves the streams, the HTTP recognitions and the WAV file, so its probeText is the
// expected text wherever a recognition result is compared.
const std::string kAudio = rasr_test::speech(300) + rasr_test::silence(700);

class SecretsTest : public EmulatorFixture {
  protected:
    // The order matters: the secrets must exist before restart, whose callback puts them into the
    // emulator's accounts and keys, and the token can only be issued by the emulator that has been
    // restarted. The lengths of the leads written here ("pw-" 3, "wsk-" 4, "rasr-emu-" 9) are
    // repeated as offsets in secrets() and must change together with them.
    void SetUp() override {
        mPassword = "pw-" + randomHex(12);
        mSecretKey = "sk-" + randomHex(12);
        mWrongPassword = "wpw-" + randomHex(12);
        mWrongSecretKey = "wsk-" + randomHex(12);
        mWrongToken = "rasr-emu-" + randomHex(24);
        restart([this](rasr_emulator::Config& c) {
            // Only the right password and the right secret key are registered. The wrong ones are
            // unknown to the emulator, which is what sends the tests down the refusal paths.
            c.accounts = {{kUser, mPassword, kDomain, kProject}};
            c.keys = {{kAk, mSecretKey}};
            c.trace = true;
            c.logRequests = true;
            c.logSink = [this](const std::string& line) {
                // Log lines can arrive while the test is doing something else, so the append and
                // the later search both take this lock.
                std::lock_guard<std::mutex> lock(mEmulatorLogMutex);
                mEmulatorLog += line + "\n";
            };
        });
        mToken = emulator().issueToken(kUser, 3600);
        ASSERT_FALSE(mToken.empty());
        // The header trace is where a token would show: run it. An application's sink gets
        // the same lines as the file, so both are searched.
        com::vessik::speech::LogOptions options;
        options.level = spdlog::level::debug;
        options.alsoToFile = true;
        options.sink = [this](spdlog::level::level_enum, const std::string& text) {
            std::lock_guard<std::mutex> lock(mSinkMutex);
            mSinkLog += text + "\n";
        };
        ASSERT_TRUE(LogWrapper::setOptions(options));
    }
    // The sink refers to this fixture, which goes before the process's logger does.
    void TearDown() override {
        LogWrapper::setOptions(com::vessik::speech::LogOptions());
        EmulatorFixture::TearDown();
    }

    // Built anew on each call because mIssuedTokens grows during a test: a token added late is
    // then searched for by every check that follows. Of a token the first quarter is left out, so
    // an 80-character token is searched for in its last 60 characters, in 49 windows.
    std::vector<Secret> secrets() const {
        std::vector<Secret> s = {
            {"password", mPassword, mPassword.substr(3)},
            {"secret key", mSecretKey, mSecretKey.substr(3)},
            {"wrong password", mWrongPassword, mWrongPassword.substr(4)},
            {"wrong secret key", mWrongSecretKey, mWrongSecretKey.substr(4)},
            {"wrong token", mWrongToken, mWrongToken.substr(9)},
            {"token", mToken, mToken.substr(mToken.size() / 4)},
        };
        for (size_t i = 0; i < mIssuedTokens.size(); ++i) {
            s.push_back({"issued token " + std::to_string(i), mIssuedTokens[i],
                         mIssuedTokens[i].substr(mIssuedTokens[i].size() / 4)});
        }
        return s;
    }

    // run.log, the captured output and the emulator's log.
    void checkOutputs(const std::string& captured) {
        // While the capture runs, gtest's own failure messages go into the captured file as well.
        // Once something has failed, they are printed here so that they reach the real output. The
        // caller passes output.finish(), so the capture has ended before this line runs.
        if (HasFailure()) std::fputs(captured.c_str(), stdout);
        EXPECT_NO_SECRETS("run.log", readLogs(), secrets());
        {
            std::lock_guard<std::mutex> lock(mSinkMutex);
            // An empty sink log would pass the search below without proving anything, so at least
            // one line must have arrived.
            EXPECT_FALSE(mSinkLog.empty());
            EXPECT_NO_SECRETS("log sink", mSinkLog, secrets());
        }
        EXPECT_NO_SECRETS("stdout/stderr", captured, secrets());
        std::lock_guard<std::mutex> lock(mEmulatorLogMutex);
        EXPECT_NO_SECRETS("emulator log", mEmulatorLog, secrets());
    }

    std::string hostPort() { return "127.0.0.1:" + std::to_string(emulator().port()); }
    std::string tokenUrl() { return httpsBase() + "/v3/auth/tokens"; }
    std::string recogPath() { return "/v1/" + project() + "/asr/short-audio"; }
    std::string recogUrl() { return httpsBase() + recogPath(); }
    // Each call picks a new port, so two calls in one test need not give the same address.
    std::string deadBase() { return "https://127.0.0.1:" + std::to_string(closedPort()); }

    // One stream on a client that init has set up: open, audio, END, final results, close.
    void streamOnce(RAsrClient& client, Events& events, bool signedHandshake) {
        // Drops the events of an earlier stream, whose "session open" or "session end" would
        // otherwise satisfy the waits below at once. An ASSERT that fails in this helper only
        // returns from the helper; the calling test goes on.
        events.clear();
        ASSERT_TRUE(signedHandshake ? client.startAKSK() : client.start());
        ASSERT_TRUE(events.waitFor("session open")) << events.all();
        // Sends the clip in pieces of 3200 bytes. substr cuts the last piece at the end of the
        // clip, so its length need not be a multiple of 3200.
        for (size_t at = 0; at < kAudio.size(); at += 3200)
            client.writeAudio(kAudio.substr(at, 3200));
        client.send_end();
        // Waiting for the end event before close makes sure that the whole exchange, the results
        // included, has passed through the logs that are searched later.
        ASSERT_TRUE(events.waitFor("session end")) << events.all();
        client.close();
    }

    // A stream whose handshake is refused: the failure, then a write that rebuilds the connection
    // with the stored credentials (refused again), then close.
    void refusedStream(RAsrClient& client, Events& events, bool signedHandshake) {
        events.clear();
        // A launch that fails at once reports it by its result instead of an event.
        if (signedHandshake ? client.startAKSK() : client.start()) {
            ASSERT_TRUE(events.waitFor("session fail")) << events.all();
        }
        // The first failure has to be forgotten here, or the wait after the write would be met by
        // it and would say nothing about the rebuilt connection.
        events.clear();
        client.writeAudio(kAudio.substr(0, 3200));
        ASSERT_TRUE(events.waitFor("session fail")) << events.all();
        client.close();
    }

    std::string mPassword, mSecretKey, mWrongPassword, mWrongSecretKey, mWrongToken, mToken;
    std::vector<std::string> mIssuedTokens;
    std::mutex mEmulatorLogMutex;
    std::string mEmulatorLog;
    std::mutex mSinkMutex;
    std::string mSinkLog;
};

TEST_F(SecretsTest, HttpClientOperationsAndSigning) {
    // Declared before the client so that on an early return the client is destroyed first, with
    // its last output still going into the capture.
    CapturedOutput output;
    RAsrHttpClient client;
    client.setCaFile(caFile());

    // Identity tokens: success, wrong password, no such path, nobody listening.
    const std::string issued = client.getUserToken(tokenUrl(), kUser, mPassword, kDomain, kProject);
    // Recorded at once, because from here on this token is a secret like the others and
    // checkOutputs has to look for it too.
    mIssuedTokens.push_back(issued);
    EXPECT_FALSE(issued.empty());
    EXPECT_EQ(client.getUserToken(tokenUrl(), kUser, mWrongPassword, kDomain, kProject), "");
    EXPECT_EQ(client.getUserToken(httpsBase() + "/v3/nothing", kUser, mPassword, kDomain, kProject),
              "");
    EXPECT_EQ(
        client.getUserToken(deadBase() + "/v3/auth/tokens", kUser, mPassword, kDomain, kProject),
        "");

    // Recognition with a token: the issued one, a wrong one, a dead port, and one that would
    // smuggle a header line (refused before anything is sent).
    const std::string content = recognitionRequest(kAudio);
    const std::string expected = rasr_test::probeText(kAudio);
    EXPECT_EQ(client.getRecog(recogUrl(), issued, content), expected);
    EXPECT_EQ(client.getRecog(recogUrl(), mToken, content), expected);
    // A refused request is only required not to give the recognised text. What getRecog returns
    // for it is left open, unlike for the dead port, where the result must be empty.
    EXPECT_NE(client.getRecog(recogUrl(), mWrongToken, content), expected);
    EXPECT_EQ(client.getRecog(deadBase() + recogPath(), mToken, content), "");
    EXPECT_EQ(client.getRecog(recogUrl(), mToken + "\r\nX-Extra: 1", content), "");

    // Recognition signed with the secret key, and with a wrong one.
    for (const std::string* sk : {&mSecretKey, &mWrongSecretKey}) {
        // Method, host, path and body are the same as in the request that getRecog sends below, so
        // that the signature made here fits what the emulator receives.
        RequestParams request("POST", hostPort(), recogPath(), "", content);
        Signer signer(kAk, *sk);
        signer.createSignature(&request);
        const std::string text = client.getRecog(recogUrl(), &request, content);
        // The loop runs over pointers to the two members, so comparing the pointer tells which key
        // is in use without comparing the secrets themselves.
        if (sk == &mSecretKey) {
            EXPECT_EQ(text, expected);
        } else {
            EXPECT_NE(text, expected);
        }
    }

    // The transport operations themselves.
    {
        std::stringstream body;
        std::map<std::string, std::string> headers;
        long code = 0;
        client.postJsonWithToken(recogUrl(), content, mToken, body, headers, code);
        EXPECT_EQ(code, 200);
        client.postJsonWithToken(recogUrl(), content, mWrongToken, body, headers, code);
        EXPECT_EQ(code, 401);
        // The status of this request is not checked. It is here to take a password through the raw
        // transport in a request body, where the body itself could end up in a log line.
        client.postJsonWithToken(tokenUrl(),
                                 "{\"auth\": {\"identity\": {\"password\": {\"user\": {\"name\": "
                                 "\"alice\", \"password\": \"" +
                                     mWrongPassword + "\"}}}}}",
                                 "", body, headers, code);
        RequestParams request("POST", hostPort(), recogPath(), "", content);
        Signer signer(kAk, mSecretKey);
        signer.createSignature(&request);
        // Reset before each signed call, so that a status left by the call before cannot satisfy
        // the check after it; without the second reset the 200 of the good call would still be
        // there when the dead port is tried.
        code = 0;
        client.postJsonWithAKSK(recogUrl(), content, &request, body, headers, code);
        EXPECT_EQ(code, 200);
        code = 0;
        client.postJsonWithAKSK(deadBase() + recogPath(), content, &request, body, headers, code);
        EXPECT_EQ(code, 0);
    }

    // Every stage of signing is public; none of them may write the key anywhere.
    {
        Signer signer(kAk, mSecretKey);
        RequestParams request("GET", hostPort(), "/v1/p1/rasr/short-stream", "a=1", "");
        EXPECT_EQ(signer.createSignature(&request).size(), 64u);
        // The key is handed over directly as an argument here, on top of the copy that the signer
        // was constructed with.
        EXPECT_EQ(signer.getSignature(mSecretKey.c_str(), "text").size(), 64u);
    }

    checkOutputs(output.finish());
}

TEST_F(SecretsTest, StreamingWithToken) {
    CapturedOutput output;
    Events events;
    {
        // The client lives in an inner block so that its destruction, and whatever that writes, is
        // over before finish() ends the capture. Events stands outside the block because the
        // client's callback points to it.
        RAsrClient client("secrets-token");
        client.setCaFile(caFile());
        client.setMessageHandler(events.handler());
        client.setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT",
                         "DEFAULT", "DEFAULT");
        ASSERT_TRUE(client.init("", "", false, mToken, project(), wssHost(),
                                com::vessik::speech::_CONTINUE));
        streamOnce(client, events, false);
        // A second recognition on a rebuilt connection (close ended the first one).
        events.clear();
        client.writeAudio(kAudio.substr(0, 3200));
        ASSERT_TRUE(events.waitFor("session open")) << events.all();

        // Calling init again on the same client replaces its credentials, so the next start and
        // the reconnect inside refusedStream both use the wrong token.
        ASSERT_TRUE(client.init("", "", false, mWrongToken, project(), wssHost(),
                                com::vessik::speech::_SHORT));
        refusedStream(client, events, false);

        ASSERT_TRUE(client.init("", "", false, mToken, project(),
                                "wss://127.0.0.1:" + std::to_string(closedPort()),
                                com::vessik::speech::_SHORT));
        refusedStream(client, events, false);
        EXPECT_FALSE(
            client.init("", "", false, "", project(), wssHost(), com::vessik::speech::_SHORT));
    }

    // The transport on its own: a good token, a wrong one, and a refused upgrade.
    for (const std::string* token : {&mToken, &mWrongToken}) {
        Events wsEvents;
        WebSocketClient ws("secrets-ws");
        ws.setCaFile(caFile());
        ws.setMessageHandler(wsEvents.handler());
        // start must succeed for the wrong token as well: the refusal comes later as a "session
        // fail" event, not as the result of the launch.
        ASSERT_TRUE(ws.start(wssHost() + "/v1/p1/rasr/short-stream", *token));
        if (token == &mToken) {
            ASSERT_TRUE(wsEvents.waitFor("session open")) << wsEvents.all();
            // At this level the test speaks the protocol itself: the start command first, then the
            // audio as one binary message, then the end command. The session end event follows
            // only after that sequence.
            ws.writeText(rasr_test::startCommand());
            ws.write(kAudio.data(), kAudio.size());
            ws.writeText(rasr_test::kEndCommand);
            ASSERT_TRUE(wsEvents.waitFor("session end")) << wsEvents.all();
        } else {
            ASSERT_TRUE(wsEvents.waitFor("session fail")) << wsEvents.all();
        }
        ws.close();
    }
    {
        // The lambda is called on the spot, just to build a Faults value with one field set. This
        // part stands last in the test, as the streams before it need their upgrade to be
        // accepted.
        emulator().setFaults([] {
            rasr_emulator::Faults f;
            f.refuseUpgradeStatus = 500;
            return f;
        }());
        Events wsEvents;
        WebSocketClient ws("secrets-refused");
        ws.setCaFile(caFile());
        ws.setMessageHandler(wsEvents.handler());
        ws.start(wssHost() + "/v1/p1/rasr/short-stream", mToken);
        ASSERT_TRUE(wsEvents.waitFor("session fail")) << wsEvents.all();
    }

    checkOutputs(output.finish());
}

TEST_F(SecretsTest, StreamingWithSignedHandshake) {
    CapturedOutput output;
    Events events;
    {
        RAsrClient client("secrets-aksk");
        client.setCaFile(caFile());
        client.setMessageHandler(events.handler());
        // Real values for the options that the token test leaves at "DEFAULT", so that the two
        // streaming tests also send different configurations.
        client.setConfig("pcm16k16bit", "english_16k_general", "yes", "10000", "500", "30", "yes");
        ASSERT_TRUE(client.init(kAk, mSecretKey, true, "", project(), wssHost(),
                                com::vessik::speech::_SENTENCE));
        streamOnce(client, events, true);

        ASSERT_TRUE(client.init(kAk, mWrongSecretKey, true, "", project(), wssHost(),
                                com::vessik::speech::_SHORT));
        refusedStream(client, events, true);

        ASSERT_TRUE(client.init(kAk, mSecretKey, true, "", project(),
                                "wss://127.0.0.1:" + std::to_string(closedPort()),
                                com::vessik::speech::_SHORT));
        refusedStream(client, events, true);
        // Either half of the key pair missing makes init refuse, before any connection is tried.
        // The calls still receive a secret, so their error paths are covered by the search too.
        EXPECT_FALSE(
            client.init(kAk, "", true, "", project(), wssHost(), com::vessik::speech::_SHORT));
        EXPECT_FALSE(client.init("", mSecretKey, true, "", project(), wssHost(),
                                 com::vessik::speech::_SHORT));
    }

    for (const std::string* sk : {&mSecretKey, &mWrongSecretKey}) {
        Events wsEvents;
        WebSocketClient ws("secrets-ws-aksk");
        ws.setCaFile(caFile());
        ws.setMessageHandler(wsEvents.handler());
        Signer signer(kAk, *sk);
        // Signed for the same host and path as the address given to startAKSK. With the right key
        // the handshake is accepted, so a mismatch here would show as a missing "session open".
        RequestParams request("GET", hostPort(), "/v1/p1/rasr/short-stream", "", "");
        signer.createSignature(&request);
        ASSERT_TRUE(ws.startAKSK(wssHost() + "/v1/p1/rasr/short-stream", &request, ""));
        ASSERT_TRUE(wsEvents.waitFor(sk == &mSecretKey ? "session open" : "session fail"))
            << wsEvents.all();
        // The destructor closes at once; close would wait for a recognition that never began.
    }

    checkOutputs(output.finish());
}

// The library's only output is run.log: nothing of its own, nor of the WebSocket library under it,
// reaches the application's stdout or stderr, on the failure paths either. (The secret checks
// above cover those channels whatever this test finds.)
TEST_F(SecretsTest, LibraryWritesNothingToStdoutOrStderr) {
    CapturedOutput output;
    for (const std::string& host : {wssHost(), "wss://127.0.0.1:" + std::to_string(closedPort())}) {
        Events events;
        WebSocketClient ws("quiet");
        ws.setCaFile(caFile());
        ws.setMessageHandler(events.handler());
        // A launch that fails at once returns false and need not send an event, so the wait
        // applies only to a launch that succeeded.
        if (ws.start(host + "/v1/p1/rasr/short-stream", mWrongToken)) {
            ASSERT_TRUE(events.waitFor("session fail")) << events.all();
        }
    }
    RAsrHttpClient client;
    client.setCaFile(caFile());
    EXPECT_EQ(client.getRecog(deadBase() + recogPath(), mToken, "{}"), "");
    // One byte on either descriptor is enough to fail. That includes gtest's own message, so when
    // the check above fails, this one fails with it and shows that message in the text.
    EXPECT_EQ(output.finish(), "");
}

// ---- The programs ----------------------------------------------------------------------------

struct ProgramRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
    std::string log;  // run.log and its predecessors in the program's working directory
};

// Runs `argv` in a fresh directory under the current one with `env` added to this process's
// environment, standard input from /dev/null; waits at most `bound`.
// A program started in a fresh directory under the current one, with `env` added to this
// process's environment (RASR_ variables of this process left out), standard input from
// /dev/null and its output into files.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        // Numbers the directories program-1, program-2 and so on through the whole process, so
        // that the outputs and run.log of one run do not mix with those of another.
        static int counter = 0;
        mDir = fs::current_path() / ("program-" + std::to_string(++counter));
        fs::create_directories(mDir);

        std::vector<std::string> envStrings;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            // A RASR_ variable set in the shell that runs the tests could supply credentials that
            // a run does not mean to have. Only those in `env` get through.
            if (entry.rfind("RASR_", 0) != 0) envStrings.push_back(entry);
        }
        for (const auto& kv : env) envStrings.push_back(kv.first + "=" + kv.second);
        std::vector<char*> envp;
        // The pointers refer into envStrings, so that vector must not change from here until
        // posix_spawn has returned. The same holds for args below, which is a copy because the
        // call wants non-const char pointers.
        for (auto& s : envStrings) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& s : args) argp.push_back(&s[0]);
        argp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Built from the absolute current path. The file actions run in the order they were added,
        // so these files are opened before the change of directory.
        const std::string outPath = (mDir / "stdout").string();
        const std::string errPath = (mDir / "stderr").string();
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // Puts the program's run.log into mDir, where log() looks for it. A relative file name in
        // argv would be looked up there as well, so the callers build theirs from the current
        // path.
        posix_spawn_file_actions_addchdir_np(&actions, mDir.c_str());
        // posix_spawn returns an error number and not -1. On failure mPid is set back to -1, which
        // started(), signal(), wait() and the destructor all take to mean that there is no
        // process.
        if (posix_spawn(&mPid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        // Reached with a live process when an assertion leaves the test early. Killing without
        // waiting would leave a zombie, hence the waitpid.
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    bool started() const { return mPid > 0; }
    void signal(int sig) {
        if (mPid > 0) ::kill(mPid, sig);
    }
    // The exit status; -1 when it did not exit normally or was killed after `bound`.
    int wait(std::chrono::seconds bound) {
        if (mPid <= 0) return -1;
        int wstatus = 0;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            // With WNOHANG the call returns 0 while the program runs and its pid once it has
            // ended. It is tried before the deadline is looked at, so a program that has already
            // ended gives its status even with a bound of zero.
            if (::waitpid(mPid, &wstatus, WNOHANG) == mPid) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(mPid, SIGKILL);
                ::waitpid(mPid, &wstatus, 0);
                mPid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The process has been reaped and its number may be given to another one. Clearing mPid
        // keeps signal() and the destructor from hitting that process, and makes a second wait()
        // return -1.
        mPid = -1;
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    // May be called while the program is still running and then gives what it has written so far;
    // listeningPort depends on that.
    std::string out() const { return readFile(mDir / "stdout"); }
    std::string err() const { return readFile(mDir / "stderr"); }
    std::string log() const { return readRunLogs(mDir); }

  private:
    fs::path mDir;
    pid_t mPid = -1;
};

// The output files are read only after wait() has returned, so they are complete. A program that
// could not be started gives status -1 with the reason in `err`, which expectRun then prints with
// the failed status check.
ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env,
                      std::chrono::seconds bound = std::chrono::seconds(60)) {
    Child child(argv, env);
    ProgramRun run;
    if (!child.started()) {
        run.err = "cannot start " + argv[0];
        return run;
    }
    run.status = child.wait(bound);
    run.out = child.out();
    run.err = child.err();
    run.log = child.log();
    return run;
}

std::string binary(const char* relative) {
    return std::string(RASR_BINARY_DIR) + "/" + relative;
}

// Lets a test skip, and not fail, when the program is not there to be run.
bool executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

void writeWav(const fs::path& path, const std::string& pcm) {
    // Writes the low n bytes of v, lowest first, as WAV wants its numbers: le(16000, 4) gives 80
    // 3E 00 00, since 16000 is 0x3E80.
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    };
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
    // the header of the data chunk make 36, plus the samples. The whole file is 44 bytes longer
    // than the samples.
    std::string h = "RIFF" + le(36 + static_cast<uint32_t>(pcm.size()), 4) + "WAVE";
    // The fmt chunk has 16 bytes: format 1 (PCM), 1 channel, 16000 samples a second, 32000 bytes a
    // second (16000 times 2), 2 bytes per frame and 16 bits per sample.
    h += "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) +
         le(16, 2);
    h += "data" + le(static_cast<uint32_t>(pcm.size()), 4);
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // program is started on it.
    std::ofstream(path, std::ios::binary) << h << pcm;
}

void writeSecretFile(const fs::path& path, const std::string& value) {
    std::ofstream(path, std::ios::binary) << value << "\n";
    ::chmod(path.c_str(), 0600);
}

// The `rasr` runs talk to the emulator inside this process, so its log can be searched as well.
// The secrets reach the programs through the environment or through files and not on the command
// line.
class ProgramSecretsTest : public SecretsTest {
  protected:
    // One program run: its exit status, and no secret in any of its outputs. `allowedOnStdout`
    // is the one value the command was asked to print.
    ProgramRun expectRun(const std::string& what, const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, int expectedStatus,
                         const std::string& allowedOnStdout = std::string()) {
        ProgramRun r = runProgram(argv, env);
        EXPECT_EQ(r.status, expectedStatus) << what << "\nstdout:\n"
                                            << r.out << "\nstderr:\n"
                                            << r.err;
        std::string out = r.out;
        // The guard is needed: an empty string is found at position 0 every time and erasing it
        // removes nothing, so the loop would not end.
        if (!allowedOnStdout.empty()) {
            for (size_t at = out.find(allowedOnStdout); at != std::string::npos;
                 at = out.find(allowedOnStdout)) {
                out.erase(at, allowedOnStdout.size());
            }
        }
        EXPECT_NO_SECRETS(what + ": stdout", out, secrets());
        EXPECT_NO_SECRETS(what + ": stderr", r.err, secrets());
        EXPECT_NO_SECRETS(what + ": run.log", r.log, secrets());
        return r;
    }
};

TEST_F(ProgramSecretsTest, RasrCommands) {
    const std::string rasr = binary("cli/rasr");
    if (!executable(rasr)) GTEST_SKIP() << "no rasr program at " << rasr;

    const fs::path wav = fs::current_path() / "clip.wav";
    writeWav(wav, kAudio);
    const fs::path passwordFile = fs::current_path() / "password";
    const fs::path wrongPasswordFile = fs::current_path() / "wrong-password";
    const fs::path tokenFile = fs::current_path() / "token";
    const fs::path secretKeyFile = fs::current_path() / "secret-key";
    writeSecretFile(passwordFile, mPassword);
    writeSecretFile(wrongPasswordFile, mWrongPassword);
    writeSecretFile(tokenFile, mToken);
    writeSecretFile(secretKeyFile, mSecretKey);

    const std::vector<std::string> tokenCmd = {rasr,        "token",  "--iam-url", httpsBase(),
                                               "--user",    kUser,    "--domain",  kDomain,
                                               "--project", kProject, "--ca",      caFile()};
    // The token goes to stdout, as asked, and nowhere else.
    ProgramRun issued =
        expectRun("rasr token (RASR_PASSWORD)", tokenCmd, {{"RASR_PASSWORD", mPassword}}, 0);
    // expectRun has already searched this run, but without knowing the token that was just
    // printed. The line ending is stripped because it belongs to the output and not to the token,
    // and would spoil the last search window.
    std::string printed = issued.out;
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r'))
        printed.pop_back();
    if (!printed.empty()) mIssuedTokens.push_back(printed);
    // With the printed token now counted as a secret, the same run is checked again, stdout aside.
    EXPECT_NO_SECRETS("rasr token: stderr", issued.err, secrets());
    EXPECT_NO_SECRETS("rasr token: run.log", issued.log, secrets());

    std::vector<std::string> withFile = tokenCmd;
    withFile.insert(withFile.end(), {"--password-file", passwordFile.string()});
    ProgramRun fromFile = expectRun("rasr token --password-file", withFile, {}, 0);
    std::string printed2 = fromFile.out;
    while (!printed2.empty() && (printed2.back() == '\n' || printed2.back() == '\r'))
        printed2.pop_back();
    if (!printed2.empty()) mIssuedTokens.push_back(printed2);
    EXPECT_NO_SECRETS("rasr token --password-file: stderr", fromFile.err, secrets());
    EXPECT_NO_SECRETS("rasr token --password-file: run.log", fromFile.log, secrets());

    expectRun("rasr token, wrong password", tokenCmd, {{"RASR_PASSWORD", mWrongPassword}}, 1);
    std::vector<std::string> wrongFile = tokenCmd;
    wrongFile.insert(wrongFile.end(), {"--password-file", wrongPasswordFile.string()});
    expectRun("rasr token --password-file, wrong password", wrongFile, {}, 1);
    std::vector<std::string> deadToken = tokenCmd;
    // Element 3 is the value after --iam-url; the rest of the command stays as in the good run.
    deadToken[3] = deadBase();
    expectRun("rasr token, nobody listening", deadToken, {{"RASR_PASSWORD", mPassword}}, 1);

    const std::vector<std::string> common = {"--project", kProject, "--ca", caFile()};
    // The WAV file is appended last, after all options, since it is the one argument without an
    // option name. `extra` carries the credentials options; without it the token has to come from
    // the environment.
    auto streamCmd = [&](const std::string& host, std::vector<std::string> extra) {
        std::vector<std::string> c = {
            rasr,     "stream",   "--service-host",    host,  "--fast",    "--json",
            "--mode", "continue", "--interim-results", "yes", "--timeout", "20"};
        c.insert(c.end(), common.begin(), common.end());
        c.insert(c.end(), extra.begin(), extra.end());
        c.push_back(wav.string());
        return c;
    };
    auto recognizeCmd = [&](const std::string& host, std::vector<std::string> extra) {
        std::vector<std::string> c = {rasr, "recognize", "--service-host", host};
        c.insert(c.end(), common.begin(), common.end());
        c.insert(c.end(), extra.begin(), extra.end());
        c.push_back(wav.string());
        return c;
    };
    const std::string deadWss = "wss://127.0.0.1:" + std::to_string(closedPort());

    // From here on, each way of passing a credential is taken once with a good value and expects
    // status 0, while refused credentials and an unreachable server expect status 1.
    expectRun("rasr stream (RASR_TOKEN)", streamCmd(wssHost(), {}), {{"RASR_TOKEN", mToken}}, 0);
    expectRun("rasr stream --token-file",
              streamCmd(wssHost(), {"--token-file", tokenFile.string()}), {}, 0);
    expectRun("rasr stream, wrong token", streamCmd(wssHost(), {}), {{"RASR_TOKEN", mWrongToken}},
              1);
    expectRun("rasr stream, nobody listening", streamCmd(deadWss, {}), {{"RASR_TOKEN", mToken}}, 1);
    expectRun("rasr stream (RASR_SECRET_KEY)", streamCmd(wssHost(), {"--access-key", kAk}),
              {{"RASR_SECRET_KEY", mSecretKey}}, 0);
    expectRun(
        "rasr stream --secret-key-file",
        streamCmd(wssHost(), {"--access-key", kAk, "--secret-key-file", secretKeyFile.string()}),
        {}, 0);
    expectRun("rasr stream, wrong secret key", streamCmd(wssHost(), {"--access-key", kAk}),
              {{"RASR_SECRET_KEY", mWrongSecretKey}}, 1);

    expectRun("rasr recognize (RASR_TOKEN)", recognizeCmd(httpsBase(), {}),
              {{"RASR_TOKEN", mToken}}, 0);
    expectRun("rasr recognize, wrong token", recognizeCmd(httpsBase(), {}),
              {{"RASR_TOKEN", mWrongToken}}, 1);
    expectRun("rasr recognize --secret-key-file",
              recognizeCmd(httpsBase(),
                           {"--access-key", kAk, "--secret-key-file", secretKeyFile.string()}),
              {}, 0);
    expectRun("rasr recognize, wrong secret key", recognizeCmd(httpsBase(), {"--access-key", kAk}),
              {{"RASR_SECRET_KEY", mWrongSecretKey}}, 1);
    expectRun("rasr recognize, nobody listening", recognizeCmd(deadBase(), {}),
              {{"RASR_TOKEN", mToken}}, 1);

    // expectRun has already searched each program's own outputs, and this test has no capture to
    // check, so only the emulator's log is left. The lock is held because the emulator is still
    // running.
    std::lock_guard<std::mutex> lock(mEmulatorLogMutex);
    EXPECT_NO_SECRETS("emulator log", mEmulatorLog, secrets());
}

}  // namespace

namespace {

// Waits until the program has printed "listening ADDR:PORT"; 0 when it did not within the bound.
int listeningPort(const Child& child, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = child.out();
        const size_t at = out.find("listening ");
        // The newline is required before anything is parsed: the file is read while the program
        // writes it, and a line cut short could give a port with digits missing. npos is passed on
        // when the word is not there yet.
        const size_t nl = at == std::string::npos ? at : out.find('\n', at);
        if (nl != std::string::npos) {
            const size_t colon = out.rfind(':', nl);
            return std::atoi(out.substr(colon + 1, nl - colon - 1).c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

TEST_F(ProgramSecretsTest, RasrEmulatorProgram) {
    const std::string program = binary("emulator/rasr-emulator");
    if (!executable(program)) GTEST_SKIP() << "no rasr-emulator program at " << program;

    const fs::path accounts = fs::current_path() / "accounts";
    const fs::path keys = fs::current_path() / "keys";
    // The fields stand in the same order as in the account that SetUp registers: user, password,
    // domain, project.
    writeSecretFile(accounts,
                    std::string(kUser) + " " + mPassword + " " + kDomain + " " + kProject);
    writeSecretFile(keys, std::string(kAk) + " " + mSecretKey);

    // A malformed line is refused without showing it.
    const fs::path badKeys = fs::current_path() / "bad-keys";
    // The third field is what makes the line malformed. The line holds a wrong secret key, so an
    // error message that quoted it would be caught by the search. Status 2 sets this case apart
    // from the failed operations above, which give 1.
    writeSecretFile(badKeys, std::string(kAk) + " " + mWrongSecretKey + " extra");
    expectRun("rasr-emulator, malformed keys file",
              {program, "--engine", "probe", "--keys-file", badKeys.string()}, {}, 2);

    CapturedOutput output;
    // Declared after the capture, so an assertion that leaves the test early destroys the server
    // first, and its destructor kills the program.
    Child server({program, "--engine", "probe", "--trace", "--cert", certDir() + "/server.pem",
                  "--key", certDir() + "/server.key", "--accounts-file", accounts.string(),
                  "--keys-file", keys.string()},
                 {});
    ASSERT_TRUE(server.started());
    const int port = listeningPort(server);
    ASSERT_GT(port, 0) << server.out() << server.err();
    const std::string https = "https://127.0.0.1:" + std::to_string(port);
    const std::string wss = "wss://127.0.0.1:" + std::to_string(port);
    const std::string host = "127.0.0.1:" + std::to_string(port);

    RAsrHttpClient http;
    http.setCaFile(caFile());
    const std::string token =
        http.getUserToken(https + "/v3/auth/tokens", kUser, mPassword, kDomain, kProject);
    // An ASSERT, because the recognition and the streams below cannot work without this token.
    ASSERT_FALSE(token.empty());
    mIssuedTokens.push_back(token);
    EXPECT_EQ(
        http.getUserToken(https + "/v3/auth/tokens", kUser, mWrongPassword, kDomain, kProject), "");
    const std::string content = recognitionRequest(kAudio);
    EXPECT_EQ(http.getRecog(https + recogPath(), token, content), rasr_test::probeText(kAudio));
    EXPECT_NE(http.getRecog(https + recogPath(), mWrongToken, content),
              rasr_test::probeText(kAudio));
    // The results are not looked at: both keys are used only to bring signed requests, accepted
    // and refused, before the program whose outputs are searched at the end.
    for (const std::string* sk : {&mSecretKey, &mWrongSecretKey}) {
        RequestParams request("POST", host, recogPath(), "", content);
        Signer signer(kAk, *sk);
        signer.createSignature(&request);
        http.getRecog(https + recogPath(), &request, content);
    }

    Events events;
    {
        RAsrClient client("secrets-program");
        client.setCaFile(caFile());
        client.setMessageHandler(events.handler());
        client.setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT",
                         "DEFAULT", "DEFAULT");
        ASSERT_TRUE(
            client.init("", "", false, token, project(), wss, com::vessik::speech::_CONTINUE));
        streamOnce(client, events, false);
        // The same client changes from a token to a key pair through a second init, after
        // streamOnce has closed the first stream.
        ASSERT_TRUE(
            client.init(kAk, mSecretKey, true, "", project(), wss, com::vessik::speech::_SHORT));
        streamOnce(client, events, true);
        ASSERT_TRUE(
            client.init("", "", false, mWrongToken, project(), wss, com::vessik::speech::_SHORT));
        refusedStream(client, events, false);
        ASSERT_TRUE(client.init(kAk, mWrongSecretKey, true, "", project(), wss,
                                com::vessik::speech::_SHORT));
        refusedStream(client, events, true);
    }

    server.signal(SIGTERM);
    // The wait comes before the outputs are read, so that they are complete. -1 would mean that
    // the program ran past the bound or was ended by the signal, so it has to handle SIGTERM and
    // exit by itself.
    EXPECT_NE(server.wait(std::chrono::seconds(30)), -1) << "did not stop on SIGTERM";
    EXPECT_NO_SECRETS("rasr-emulator: stdout", server.out(), secrets());
    EXPECT_NO_SECRETS("rasr-emulator: stderr", server.err(), secrets());
    // Its stderr holds one line per request: the check above saw the traffic.
    EXPECT_NE(server.err().find("/v3/auth/tokens"), std::string::npos) << server.err();
    checkOutputs(output.finish());
}

}  // namespace
