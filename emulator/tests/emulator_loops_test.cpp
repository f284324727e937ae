// Many connections at once on an emulator with several network threads: each connection keeps
// its own bytes, replies and record, the counters add up across the threads, and stopping closes
// every connection whichever thread serves it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DecoderThreads.h"
#include "NetworkThreads.h"
#include "support/EmulatorFixture.h"
#include "support/ProbeAudio.h"
#include "support/ThreadLimit.h"
#include "support/WsTestClient.h"

using namespace rasr_test;

namespace {

// Exits 0 when every way the emulator starts threads reported the refusal (`what` on stderr)
// and left no thread behind.
void startThreadsOverTheLimit() {
    // The user the child becomes reads its certificates from a copy of its own.
    rasr_emulator::Config config = EmulatorFixture::defaultConfig();
    char dir[] = "/tmp/rasr-threads-XXXXXX";
    if (mkdtemp(dir) == nullptr || chown(dir, loneId(), loneId()) != 0) _exit(5);
    for (std::string* f :
         {&config.certFile, &config.keyFile, &config.wrongHostCertFile, &config.wrongHostKeyFile}) {
        const std::string copy =
            std::string(dir) + "/" + std::filesystem::path(*f).filename().string();
        std::filesystem::copy_file(*f, copy);
        std::filesystem::permissions(copy, std::filesystem::perms(0644));
        *f = copy;
    }
    allowOnlySpareThreads(3);
    const int before = threadsNow();
    bool ok = true;
    try {
        rasr_emulator::DecoderThreads decoders(8);
        ok = false;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "decoders: %d\n", e.code().value());
    }
    ok = ok && threadsSettledAt(before) == before;
    try {
        rasr_emulator::NetworkThreads network(8);
        network.start(nullptr);
        ok = false;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "network: %d\n", e.code().value());
    }
    ok = ok && threadsSettledAt(before) == before;
    {
        rasr_emulator::Config c = config;
        c.networkThreads = 8;
        rasr_emulator::Emulator emulator(c);
        std::string error;
        const bool started = emulator.start(&error);
        ok = ok && !started;
        std::fprintf(stderr, "emulator: %s\n", error.c_str());
    }
    const int after = threadsSettledAt(before);
    std::fprintf(stderr, "threads %d -> %d\n", before, after);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    _exit(ok && after == before ? 0 : 1);
}

// Where it used to abort (a thread pool whose constructor throws), or hang joining its other
// threads, a refused thread is an error from start.
TEST(EmulatorThreads, ARefusedThreadIsAnErrorAndLeavesNoThreadBehind) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the child a process count of its own";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startThreadsOverTheLimit(), testing::ExitedWithCode(0),
                "decoders: 11\nnetwork: 11\nemulator: cannot start the network threads: ");
}

constexpr int kStreams = 24;

class LoopsTest : public EmulatorFixture {
  protected:
    void SetUp() override {
        // Spread over every thread, not filling the first.
        restart([](rasr_emulator::Config& c) {
            c.networkThreads = 4;
            c.connectionsPerNetworkThread = 0;
        });
    }

    std::unique_ptr<WsTestClient> open() {
        auto c = std::make_unique<WsTestClient>();
        const std::string url = wssHost() + "/v1/" + project() + "/rasr/continue-stream";
        if (!c->connect(url, {{"X-Auth-Token", token()}}, caFile())) return nullptr;
        return c;
    }

    // Stream `k`: pieces of its own size and content; every interim result must cover exactly
    // what this stream sent so far, and the final one all of it. "" when all held.
    static std::string stream(WsTestClient& c, int k) {
        const size_t pieceBytes = 320 + 2 * size_t(k);
        const int pieces = 5 + k % 4;
        c.sendText(startCommand("\"interim_results\": \"yes\""));
        std::string m;
        if (!c.next(&m) || member(m, "resp_type") != "START") return "no START: " + m;
        std::string sent;
        for (int i = 0; i < pieces; ++i) {
            const std::string piece =
                speech(200, 16000, uint32_t(k * 100 + i)).substr(0, pieceBytes);
            sent += piece;
            c.sendBinary(piece);
            if (!c.next(&m)) return "no interim result";
            const auto segs = segments(m);
            if (segs.size() != 1 || segs[0].isFinal || segs[0].text != probeText(sent)) {
                return "interim " + std::to_string(i) + ": " + m;
            }
        }
        c.sendText(kEndCommand);
        if (!c.next(&m) || segments(m).size() != 1 || segments(m)[0].text != probeText(sent)) {
            return "final: " + m;
        }
        if (!c.next(&m) || member(m, "resp_type") != "END") return "no END: " + m;
        return "";
    }
};

TEST_F(LoopsTest, ConcurrentStreamsKeepTheirBytesRecordsAndCounts) {
    std::vector<std::unique_ptr<WsTestClient>> clients(kStreams);
    std::vector<std::string> failures(kStreams);
    std::vector<std::thread> threads;
    for (int k = 0; k < kStreams; ++k) {
        threads.emplace_back([&, k] {
            clients[size_t(k)] = open();
            failures[size_t(k)] =
                clients[size_t(k)] ? stream(*clients[size_t(k)], k) : "no connection";
        });
    }
    for (auto& t : threads) t.join();
    for (int k = 0; k < kStreams; ++k) EXPECT_EQ(failures[size_t(k)], "") << "stream " << k;

    // Each record holds its own connection's messages: told apart by their piece size.
    const auto records = emulator().connections();
    ASSERT_EQ(records.size(), size_t(kStreams));
    std::vector<bool> seen(kStreams, false);
    for (const auto& r : records) {
        EXPECT_EQ(r.upgradeStatus, 101);
        ASSERT_FALSE(r.binarySizes.empty());
        const int k = int(r.binarySizes[0] - 320) / 2;
        ASSERT_TRUE(k >= 0 && k < kStreams && !seen[size_t(k)]) << r.binarySizes[0];
        seen[size_t(k)] = true;
        EXPECT_EQ(r.binarySizes, std::vector<size_t>(size_t(5 + k % 4), r.binarySizes[0]));
        ASSERT_EQ(r.texts.size(), 2u);
        EXPECT_EQ(r.texts[1], kEndCommand);
    }
    // Everything was answered: nothing is left queued on any thread, and the peak is a reply's.
    const rasr_emulator::Stats st = emulator().stats();
    EXPECT_EQ(st.queuedBytes, 0u);
    EXPECT_GT(st.peakQueuedBytes, 0u);
    EXPECT_LT(st.peakQueuedBytes, size_t(4096));
    EXPECT_EQ(st.readPauses, 0u);

    // Stopping closes every connection, on whichever thread it is, as going away.
    emulator().stop();
    for (int k = 0; k < kStreams; ++k) {
        ASSERT_TRUE(clients[size_t(k)]->waitClosed()) << "stream " << k;
        EXPECT_EQ(clients[size_t(k)]->remoteCloseCode(), 1001) << "stream " << k;
    }
}

}  // namespace
