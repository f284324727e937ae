// A real broken path, not an emulator that goes quiet: the emulator listens in a network
// namespace this test makes (a veth pair, one address on each side, traffic only between the
// two), and nftables inside that namespace drops the connection's packets mid-stream: no FIN, no
// RST. The client notices through its pings, and the stream goes on, losing nothing, once the
// rule is lifted. Needs root, ip and nft; skips, saying why, without them. Everything it made is
// removed at the end, whatever the outcome.

#include <vessik/speech/RAsrClient.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/EmulatorFixture.h"
#include "support/EventRecorder.h"
#include "support/ProbeAudio.h"

namespace {

using com::vessik::speech::_CONTINUE;
using com::vessik::speech::ContinuityOptions;
using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The namespace, the veth pair and their addresses; gone when this is.
class Lab {
  public:
    Lab() {
        if (geteuid() != 0) {
            mWhy = "not root: cannot create a network namespace";
            return;
        }
        if (!sh("command -v ip") || !sh("command -v nft")) {
            mWhy = "ip or nft is not installed (iproute2, nftables)";
            return;
        }
        const int pid = static_cast<int>(getpid());
        ns = "rasr-bh-" + std::to_string(pid);
        mVethRoot = "rbh" + std::to_string(pid % 10000000) + "r";
        const std::string vethNs = "rbh" + std::to_string(pid % 10000000) + "n";
        // A /30 of its own per process, so that parallel runs do not meet.
        const std::string net = "10.231." + std::to_string((pid / 64) % 256) + ".";
        const int host = (pid % 64) * 4;
        rootIp = net + std::to_string(host + 1);
        nsIp = net + std::to_string(host + 2);
        cleanUp();
        const std::string inNs = "ip netns exec " + ns + " ";
        const std::string steps[] = {
            "ip netns add " + ns,
            "ip link add " + mVethRoot + " type veth peer name " + vethNs,
            "ip link set " + vethNs + " netns " + ns,
            "ip addr add " + rootIp + "/30 dev " + mVethRoot,
            "ip link set " + mVethRoot + " up",
            inNs + "ip addr add " + nsIp + "/30 dev " + vethNs,
            inNs + "ip link set " + vethNs + " up",
            inNs + "ip link set lo up",
        };
        for (const std::string& step : steps) {
            if (!sh(step)) {
                mWhy = "cannot create a network namespace (" + step + ")";
                cleanUp();
                return;
            }
        }
        mReady = true;
    }
    ~Lab() { cleanUp(); }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    bool ready() const { return mReady; }
    const std::string& why() const { return mWhy; }

    // Runs `f` with this thread in the namespace: what it creates (a listening socket) stays
    // there.
    bool inside(const std::function<void()>& f) {
        const int root = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = root >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (entered) f();
        const bool back = !entered || ::setns(root, CLONE_NEWNET) == 0;
        if (root >= 0) ::close(root);
        if (target >= 0) ::close(target);
        return entered && back;
    }

    // Every packet to or from `port` inside the namespace is dropped, silently.
    bool blackHole(uint16_t port) {
        const std::string p = std::to_string(port);
        const std::string rules = "/tmp/" + ns + ".nft";
        std::FILE* f = std::fopen(rules.c_str(), "w");
        if (f == nullptr) return false;
        std::fprintf(f,
                     "table inet rasrbh {\n"
                     "  chain in { type filter hook input priority 0; tcp dport %s drop; }\n"
                     "  chain out { type filter hook output priority 0; tcp sport %s drop; }\n"
                     "}\n",
                     p.c_str(), p.c_str());
        std::fclose(f);
        const bool ok = sh("ip netns exec " + ns + " nft -f " + rules);
        std::remove(rules.c_str());
        return ok;
    }
    bool lift() { return sh("ip netns exec " + ns + " nft delete table inet rasrbh"); }

    std::string ns, rootIp, nsIp;

  private:
    void cleanUp() {
        if (ns.empty()) return;
        sh("ip netns del " + ns);  // takes the veth pair with it
        sh("ip link del " + mVethRoot);
    }

    std::string mVethRoot, mWhy;
    bool mReady = false;
};

struct CertDir {
    std::string path;
    explicit CertDir(const std::string& ip) {
        char tmpl[] = "/tmp/rasr-bh-certs-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) return;
        std::string error;
        if (rasr_emulator::makeCertificates(made, &error, {ip})) path = made;
    }
    ~CertDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

size_t tiled(const std::string& audio, rasr_test::EventRecorder& events, std::string* broken) {
    size_t covered = 0;
    for (const rasr_test::Event& e : events.all()) {
        if (e.type != RAsrEvent::TYPE_SENTENCESTART || e.text.rfind("FINAL ", 0) != 0) continue;
        unsigned long long n = 0;
        unsigned crc = 0;
        if (std::sscanf(e.text.c_str(), "FINAL bytes=%llu crc32=%x", &n, &crc) != 2 ||
            covered + n > audio.size() ||
            crc32_z(0, reinterpret_cast<const Bytef*>(audio.data() + covered), n) != crc) {
            *broken = e.text;
            return covered;
        }
        covered += n;
    }
    return covered;
}

TEST(ContinuityBlackHole, DroppedPacketsAreNoticedAndTheStreamGoesOnWhenLifted) {
    Lab lab;
    if (!lab.ready()) GTEST_SKIP() << lab.why();
    CertDir certs(lab.nsIp);
    ASSERT_FALSE(certs.path.empty());
    rasr_emulator::Config cfg = EmulatorFixture::defaultConfig();
    cfg.listenAddress = lab.nsIp;
    cfg.certFile = certs.path + "/server.pem";
    cfg.keyFile = certs.path + "/server.key";
    std::unique_ptr<rasr_emulator::Emulator> emu;
    std::string error;
    ASSERT_TRUE(lab.inside([&] {
        emu = std::make_unique<rasr_emulator::Emulator>(cfg);
        if (!emu->start(&error)) emu.reset();
    }));
    ASSERT_TRUE(emu) << error;

    std::string audio;
    for (uint32_t i = 1; i <= 12; ++i) {
        audio += rasr_test::speech(700, 16000, i) + rasr_test::silence(800);
    }
    audio += rasr_test::speech(300, 16000, 99);
    rasr_test::EventRecorder events;
    RAsrClient c("blackhole");
    c.init("", "", false, emu->issueToken(EmulatorFixture::kUser, 3600), EmulatorFixture::kProject,
           "wss://" + lab.nsIp + ":" + std::to_string(emu->port()), _CONTINUE);
    c.setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT",
                "no");
    c.setCaFile(certs.path + "/ca.pem");
    c.setMessageHandler(events.callback());
    ContinuityOptions o;
    o.pingIntervalMs = 200;
    o.pingTimeoutMs = 300;
    o.backoffMaxMs = 500;
    c.setContinuity(o);
    ASSERT_TRUE(c.start());

    // In real time, so that the pings have something to watch over.
    const size_t third = audio.size() / 3 / 640 * 640;
    auto send = [&](size_t from, size_t to) {
        for (size_t at = from; at < to; at += 640) {
            c.writeAudio(audio.data() + at, std::min<size_t>(640, to - at));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    send(0, third);
    ASSERT_TRUE(
        events.waitCount([](const rasr_test::Event& e) { return e.text.rfind("FINAL ", 0) == 0; }));
    ASSERT_TRUE(lab.blackHole(emu->port()));
    send(third, 2 * third);
    EXPECT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_FAIL, "session fail"));
    EXPECT_FALSE(emu->connections().at(0).closed);  // nothing reached the service either
    ASSERT_TRUE(lab.lift());
    send(2 * third, audio.size());
    c.send_end();
    c.close();

    std::string broken;
    EXPECT_EQ(tiled(audio, events, &broken), audio.size()) << broken;
    EXPECT_EQ(broken, "");
    EXPECT_EQ(c.getContinuityStats().discarded, 0u);
}

}  // namespace
