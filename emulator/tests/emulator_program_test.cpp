// The rasr-emulator program: certificates, flags, serving, logging without secrets, a clean
// exit on SIGTERM/SIGINT/SIGHUP, and running out of file descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/EmulatorFixture.h"
#include "support/ProbeAudio.h"
#include "support/WsTestClient.h"

// Runs the emulator binary as a real child process and judges it from outside, by its exit status,
// its output, the files it leaves and its answers over TLS. The child's output comes through pipes
// into buffers that the tests search. A serving test first reads the "ca " line and then the
// "listening " line from stdout, which give it the certificate to trust and the port to call. It
// then talks to the server and ends it or waits for its exit, and log checks on stderr rely on the
// text those steps have gathered.
extern char** environ;

using namespace rasr_test;

namespace {

const std::string kProgram = std::string(RASR_BINARY_DIR) + "/emulator/rasr-emulator";

// Where a child's stdout and stderr go: a pipe each; one pipe for both (as `2>&1 |`); one pipe
// for both whose reader is gone before the child starts.
enum class Streams { Separate, Merged, MergedNoReader };

// A child process with stdout and stderr captured through pipes.
class Child {
  public:
    // If a pipe or the spawn fails, mPid stays or becomes -1 and started() returns false. On
    // success the object owns the process and the read ends of the pipes until the destructor
    // runs.
    explicit Child(const std::vector<std::string>& args, Streams streams = Streams::Separate) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        // The parent drops the read end before the spawn, so the child's very first write already
        // finds a pipe without a reader. The -1 also tells the later steps that there is nothing
        // to close or read.
        if (streams == Streams::MergedNoReader) {
            close(out[0]);
            out[0] = -1;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // In both merged modes descriptor 2 becomes a second copy of the stdout pipe, so log lines
        // arrive in mOut and nothing is written to the stderr pipe through descriptor 2.
        posix_spawn_file_actions_adddup2(&fa, streams == Streams::Separate ? err[1] : out[1], 2);
        // The child must not keep a read end of its own pipe. If it did, it would count as a
        // reader, and its writes would not fail once the parent closes its end.
        if (out[0] >= 0) posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        std::vector<char*> argv;
        // The argument strings live in `all`, which is filled completely before pointers into it
        // are taken. Growing it afterwards could move the strings and leave argv dangling.
        std::vector<std::string> all = {kProgram};
        all.insert(all.end(), args.begin(), args.end());
        for (auto& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // posix_spawn returns an error number, so anything but 0 means there is no child to signal
        // or reap. The child inherits the environment of the test.
        if (posix_spawn(&mPid, kProgram.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent gives up its copies of the write ends. While it held one, read would never
        // report end of file after the child's exit, and the drain loops would run into their
        // timeouts.
        close(out[1]);
        close(err[1]);
        mOut = out[0];
        mErr = err[0];
    }
    ~Child() {
        // A positive mPid means the child has not been reaped yet. The methods that reap it set
        // mPid to -1, so a process number the system may have reused is not signalled here.
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0) close(mOut);
        if (mErr >= 0) close(mErr);
    }

    // Reads stdout until a line starting with `prefix` arrives; the rest of that line.
    bool lineStartingWith(const std::string& prefix, std::string* rest,
                          std::chrono::seconds timeout = std::chrono::seconds(30)) {
        // One deadline covers the whole search; each read gets just the time that is left, so a
        // chatty child cannot extend it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t nl;
            // Lines are removed as they are examined, including those that do not match, so
            // callers must ask for prefixes in the order the child prints them. With "ca
            // X\nlistening Y\n" buffered, asking for "ca " yields "X" and leaves the second line
            // for the next call, while asking for "listening " first would discard the "ca " line.
            while ((nl = mOutBuf.find('\n')) != std::string::npos) {
                const std::string line = mOutBuf.substr(0, nl);
                mOutBuf.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) {
                    *rest = line.substr(prefix.size());
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // False covers the timeout, end of file and a read error alike. An unfinished line
            // stays in mOutBuf.
            if (left.count() <= 0 || !readSome(mOut, &mOutBuf, int(left.count()))) return false;
        }
    }

    // Signals the child and waits for its exit status; drains stderr meanwhile.
    int stop(int sig) {
        kill(mPid, sig);
        // Draining comes before waitpid because a child blocked on a full stderr pipe could not
        // exit. The loop ends at end of file or after 30 seconds without output; the limit applies
        // to each read, not to the total.
        while (readSome(mErr, &mErrBuf, 30000)) {
        }
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = -1;
        // Follows the shell's convention: a child that handles SIGTERM and returns 0 gives 0,
        // while one killed by SIGTERM (15) gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Like stop, but sends no signal, for runs that should end by themselves. Death by a signal
    // gives -1, which matches none of the expected exit codes.
    int wait() {
        while (readSome(mErr, &mErrBuf, 30000)) {
        }
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads stderr until `text` appears in it.
    bool errContains(const std::string& text,
                     std::chrono::seconds timeout = std::chrono::seconds(60)) {
        // Unlike lineStartingWith, the search removes nothing from mErrBuf, so text found here can
        // still be checked through errText later.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (mErrBuf.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(mErr, &mErrBuf, int(left.count()))) return false;
        }
        return true;
    }
    // The reader of stdout goes away.
    void closeOut() {
        // The child closed its copy of this read end at the spawn, so closing it here leaves the
        // pipe without a reader. Setting -1 keeps the destructor from closing the descriptor
        // again.
        close(mOut);
        mOut = -1;
    }
    // The child's own exit: its status (128 + N when signal N ended it), -1 if it has not
    // ended within `timeout`.
    int exitWithin(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so this checks about every
        // 10 ms. On timeout mPid is kept, and the destructor then kills and reaps the child.
        while (waitpid(mPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            usleep(10000);
        }
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Holds just what earlier calls have read. Call stop or wait first when the whole log matters.
    const std::string& errText() const { return mErrBuf; }
    // Also false once the child has been reaped, so it is meaningful right after construction.
    bool started() const { return mPid > 0; }
    pid_t pid() const { return mPid; }

  private:
    // Does one poll and at most one read of 4096 bytes, so callers loop. When the writer closes,
    // poll wakes up and read returns 0, which ends those loops without waiting for the timeout.
    static bool readSome(int fd, std::string* buf, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char tmp[4096];
        const ssize_t n = read(fd, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf->append(tmp, size_t(n));
        return true;
    }

    pid_t mPid = -1;
    int mOut = -1, mErr = -1;
    std::string mOutBuf, mErrBuf;
};

// The user, password, domain and project here must match the four colon-separated fields the tests
// pass to --account, or the token request would not be for a configured account.
std::string identityBody() {
    return "{\"auth\": {\"identity\": {\"methods\": [\"password\"], \"password\": {\"user\": "
           "{\"name\": \"alice\", \"password\": \"s3cret-pass\", \"domain\": {\"name\": "
           "\"example-domain\"}}}}, \"scope\": {\"project\": {\"name\": \"p1\"}}}}";
}

TEST(EmulatorProgram, MakesCertificates) {
    const std::string dir = std::filesystem::absolute("certs").string();
    // Removes what an earlier run left, so the existence checks below prove that this run wrote
    // the files.
    std::filesystem::remove_all(dir);
    Child c({"certs", dir});
    ASSERT_TRUE(c.started());
    EXPECT_EQ(c.wait(), 0) << c.errText();
    for (const char* f : {"ca.pem", "server.pem", "server.key", "otherhost.pem", "otherhost.key"}) {
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + f)) << f;
    }
    // No permission bit for group or others may be set on the private key: mode 0600 passes, 0640
    // fails.
    const auto perms = std::filesystem::status(dir + "/server.key").permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}

TEST(EmulatorProgram, ServesWithThrowawayCertificatesAndStopsOnSignals) {
    // SIGHUP: a closed terminal must not leave the private key in /tmp either.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        // Port 0 lets the system choose a free port, so the test does not collide with other
        // servers. The real number is read from the "listening " line, which is why "0" is refused
        // there.
        Child c({"--engine", "probe", "--port", "0", "--account",
                 "alice:s3cret-pass:example-domain:p1", "--keypair", "test-ak:test-sk-secret"});
        ASSERT_TRUE(c.started());
        std::string ca, listening;
        ASSERT_TRUE(c.lineStartingWith("ca ", &ca));
        ASSERT_TRUE(c.lineStartingWith("listening ", &listening));
        ASSERT_EQ(listening.rfind("127.0.0.1:", 0), 0u) << listening;
        const std::string port = listening.substr(listening.find(':') + 1);
        ASSERT_FALSE(port.empty());
        ASSERT_NE(port, "0");

        HttpResult r = curlPost("https://127.0.0.1:" + port + "/v3/auth/tokens",
                                {{"Content-Type", "application/json"}}, identityBody(), ca);
        ASSERT_EQ(r.status, 201) << r.error << r.body;
        const std::string token = *header(r.headers, "X-Subject-Token");
        {
            WsTestClient ws;
            ASSERT_TRUE(ws.connect("wss://127.0.0.1:" + port + "/v1/p1/rasr/short-stream",
                                   {{"X-Auth-Token", token}}, ca))
                << ws.error();
            ws.sendText(startCommand());
            std::string m;
            ASSERT_TRUE(ws.next(&m));
            EXPECT_EQ(member(m, "resp_type"), "START");
        }
        // Exit code 0 shows that the signal was handled; its default action would give 128 plus
        // the signal number. stop also reads stderr to its end, so the log checks below see the
        // complete text.
        EXPECT_EQ(c.stop(sig), 0);
        const std::string& log = c.errText();
        // Finding both request paths proves that the requests were logged. Without that, an empty
        // log would pass the search for secrets.
        EXPECT_NE(log.find("/v3/auth/tokens"), std::string::npos) << log;
        EXPECT_NE(log.find("/v1/p1/rasr/short-stream"), std::string::npos) << log;
        for (const std::string& secret :
             {std::string("s3cret-pass"), std::string("test-sk-secret"), token}) {
            // The failure message leaves out the log, which would otherwise print the secret it
            // contains.
            EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached stderr";
        }
        // The throwaway certificates go with the process.
        EXPECT_FALSE(std::filesystem::exists(ca));
    }
}

// The reader of the emulator's output goes away (`rasr-emulator 2>&1 | head -2` and the like): the
// next line it writes stops it as a signal would, with its throwaway keys removed, instead of
// SIGPIPE killing it and leaving them in /tmp.
TEST(EmulatorProgram, StopsCleanlyWhenTheReaderOfItsOutputGoesAway) {
    const std::vector<std::string> args = {"--engine", "probe", "--account",
                                           "alice:s3cret-pass:example-domain:p1"};
    {
        SCOPED_TRACE("no reader from the start: the first line on stdout");
        Child c(args, Streams::MergedNoReader);
        ASSERT_TRUE(c.started());
        // A child killed by SIGPIPE (13) would give 141 here, so 0 distinguishes an orderly exit.
        EXPECT_EQ(c.exitWithin(std::chrono::seconds(60)), 0);
    }
    SCOPED_TRACE("the reader leaves after the first lines: the next log line");
    // Merged matters here: the request log shares the stdout pipe, so closing one descriptor takes
    // the reader away from both streams.
    Child c(args, Streams::Merged);
    ASSERT_TRUE(c.started());
    std::string ca, listening;
    ASSERT_TRUE(c.lineStartingWith("ca ", &ca));
    ASSERT_TRUE(c.lineStartingWith("listening ", &listening));
    ASSERT_TRUE(std::filesystem::exists(ca));
    c.closeOut();
    const std::string port = listening.substr(listening.find(':') + 1);
    // Losing the reader has no effect until the child writes. This request makes it log something;
    // its result is ignored because the emulator may stop before it answers.
    curlPost("https://127.0.0.1:" + port + "/v3/auth/tokens",
             {{"Content-Type", "application/json"}}, identityBody(), ca);
    EXPECT_EQ(c.exitWithin(std::chrono::seconds(60)), 0);
    // Checks the directory that held the certificate, so a key left beside ca.pem would be noticed
    // as well.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ca).parent_path()));
}

// With every file descriptor taken, accepting fails while peers wait in the listen queue; the
// emulator waits and retries (instead of spinning on the readable listening socket) and serves
// again once descriptors free up.
TEST(EmulatorProgram, OutOfDescriptorsWaitsAndServesOnceTheyFreeUp) {
    Child c({"--engine", "probe", "--account", "alice:s3cret-pass:example-domain:p1"});
    std::string ca, listening;
    ASSERT_TRUE(c.lineStartingWith("ca ", &ca));
    ASSERT_TRUE(c.lineStartingWith("listening ", &listening));
    const int port = std::stoi(listening.substr(listening.find(':') + 1));
    // The limit is lowered in the running child after it has started listening, so startup is
    // unaffected. Descriptors already open stay valid; just new ones beyond the limit are refused.
    const rlimit low{64, 64};
    ASSERT_EQ(prlimit(c.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<int> idle;  // TCP peers that never start TLS
    // 200 peers are far more than 64 descriptors can hold. connect can succeed without an accept,
    // because the kernel completes the handshake for connections waiting in the listen queue.
    for (int i = 0; i < 200; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        idle.push_back(fd);
    }
    // Waiting for this line proves that the shortage was really reached before the peers leave;
    // closing them earlier could let the test pass without it.
    EXPECT_TRUE(c.errContains("accept failed (Too many open files)")) << c.errText();
    for (int fd : idle) close(fd);

    const HttpResult r = curlPost("https://127.0.0.1:" + std::to_string(port) + "/v3/auth/tokens",
                                  {{"Content-Type", "application/json"}}, identityBody(), ca);
    EXPECT_EQ(r.status, 201) << r.error;
    EXPECT_EQ(c.stop(SIGTERM), 0);
}

TEST(EmulatorProgram, TraceMasksCredentials) {
    // No --account is given and the token below is invented, so the upgrade must be refused; its
    // headers should still show up in the trace.
    Child c({"--engine", "probe", "--trace", "--keypair", "test-ak:test-sk-secret"});
    std::string ca, listening;
    ASSERT_TRUE(c.lineStartingWith("ca ", &ca));
    ASSERT_TRUE(c.lineStartingWith("listening ", &listening));
    const std::string port = listening.substr(listening.find(':') + 1);
    {
        WsTestClient ws;
        EXPECT_FALSE(ws.connect("wss://127.0.0.1:" + port + "/v1/p1/rasr/short-stream",
                                {{"X-Auth-Token", "rasr-emu-made-up-token"}}, ca));
    }
    EXPECT_EQ(c.stop(SIGTERM), 0);
    // The masked header must be present, which proves that the header was traced and gives the
    // absence check after it a meaning.
    EXPECT_NE(c.errText().find("X-Auth-Token: ***"), std::string::npos) << c.errText();
    EXPECT_EQ(c.errText().find("rasr-emu-made-up-token"), std::string::npos);
}

TEST(EmulatorProgram, RejectsBadFlagsWithoutEchoingValues) {
    // The value has no colons, so it cannot be split into account fields. It stands for a mistyped
    // secret, which the error message must not repeat.
    Child c({"--account", "alice-without-fields-secret"});
    EXPECT_EQ(c.wait(), 2);
    EXPECT_EQ(c.errText().find("alice-without-fields-secret"), std::string::npos) << c.errText();
    Child d({"--no-such-flag"});
    EXPECT_EQ(d.wait(), 2);
    // The first entry spells out its type so that the compiler can deduce the element type of the
    // braced list. Each entry needs a flag and a value, since the failure message reads bad[0] and
    // bad[1].
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--fault-drop-after", "9:3"},
          {"--fault-drop-after", "0:3"},
          {"--fault-drop-after", "7"},
          {"--fault-drop-kinds", "clean,unplugged"},
          {"--fault-drop-seed", "-1"},
          {"--fault-flood", "everything"}}) {
        Child e(bad);
        EXPECT_EQ(e.wait(), 2) << bad[0] << " " << bad[1];
    }
}

// Every numeric flag refuses what makes no sense for it (a thread count the machine cannot
// start, a negative lifetime, an impossible close code...) before anything starts: exit 2 and
// one line that names the flag and its range.
TEST(EmulatorProgram, RefusesNumericFlagsOutOfRangeWithOneLine) {
    // Each pair is a flag and one refused value. Several lie right at an edge, such as 65536 for a
    // port or 999 for a close code; "4x" checks that trailing characters are refused, and
    // 99999999999 does not fit in 32 bits.
    const std::vector<std::vector<std::string>> bad = {
        {"--decoder-threads", "100000"},
        {"--decoder-threads", "0"},
        {"--decoder-threads", "4x"},
        {"--network-threads", "0"},
        {"--network-threads", "100000"},
        {"--connections-per-thread", "-1"},
        {"--idle-timeout", "-1"},
        {"--idle-timeout", "99999999999"},
        {"--token-lifetime", "-5"},
        {"--token-lifetime", "0"},
        {"--max-clock-skew", "-1"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--fault-refuse-upgrade", "600"},
        {"--fault-refuse-count", "-2"},
        {"--fault-close-after", "0"},
        {"--fault-close-code", "999"},
        {"--fault-close-code", "5000"},
        {"--fault-reply-delay", "-1"},
        {"--fault-stop-reading", "-100"},
        {"--fault-close-stall", "-1"},
        {"--fault-flood-rate", "-1"},
        {"--fault-drop-seed", "99999999999"},
        {"--token-lifetime", ""},
    };
    for (const std::vector<std::string>& args : bad) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Child c(args);
        EXPECT_EQ(c.wait(), 2);
        const std::string err = c.errText();
        // Comparing the position with 0 requires the message to be the very first output, with no
        // log line ahead of it.
        EXPECT_EQ(
            err.rfind("rasr-emulator: bad value for " + args[0] + " (a whole number from ", 0), 0u)
            << err;
        // The first newline must also be the last character, so there is exactly one line: in
        // "ab\n" it is at 2, and the size is 3. Empty text would pass this comparison, because
        // npos equals 0 - 1 in size_t, but the prefix check above already fails for it.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
}

}  // namespace
