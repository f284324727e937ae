#pragma once
// Helpers shared by the fault and soak suites: an event recorder that deletes every event it
// receives, run.log inspection, a client factory against the fixture's emulator, and process
// resource counts (descriptors, threads, resident memory).

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrEvent.h>

#include "support/EmulatorFixture.h"

namespace rasr_faults {

using com::vessik::speech::CallBackFunction;
using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::STREAM_MODE;

// Each test process logs into a directory of its own, so that it reads only its own run.log. The
// directory is removed when every test passed and kept for inspection otherwise.
class PrivateLogDir : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "logs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = std::filesystem::absolute(tmpl);
        ASSERT_EQ(chdir(tmpl), 0);
    }
    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->Passed()) {
            std::error_code ec;
            std::filesystem::current_path(mDir.parent_path(), ec);
            std::filesystem::remove_all(mDir, ec);
        }
    }

  private:
    std::filesystem::path mDir;
};

struct Event {
    int code;
    std::string text;
    int type;
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.code << ", \"" << e.text << "\", " << e.type << "}";
}

inline bool operator==(const Event& a, const Event& b) {
    return a.code == b.code && a.text == b.text && a.type == b.type;
}

// Records every event and deletes it at once, so the leak checker sees no event of ours.
class Events {
  public:
    CallBackFunction callback() {
        return [this](RAsrEvent* e) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mEvents.push_back({e->getCode(), e->getMessage(), e->getType()});
            }
            delete e;
            mCv.notify_all();
        };
    }
    // Waits until at least `n` events satisfy `pred`.
    bool waitCount(const std::function<bool(const Event&)>& pred, size_t n = 1,
                   std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, bound, [&] { return countLocked(pred) >= n; });
    }
    bool waitFor(int type, const std::string& text = std::string(), size_t n = 1,
                 std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        return waitCount(
            [&](const Event& e) { return e.type == type && (text.empty() || e.text == text); }, n,
            bound);
    }
    size_t count(int type, const std::string& text = std::string()) {
        std::lock_guard<std::mutex> lock(mMutex);
        return countLocked(
            [&](const Event& e) { return e.type == type && (text.empty() || e.text == text); });
    }
    std::vector<Event> all() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.clear();
    }

  private:
    size_t countLocked(const std::function<bool(const Event&)>& pred) const {
        return static_cast<size_t>(std::count_if(mEvents.begin(), mEvents.end(), pred));
    }
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<Event> mEvents;
};

inline const Event kOpen{0, "session open", RAsrEvent::TYPE_CONNECTION_OPEN};
inline const Event kFail{1, "session fail", RAsrEvent::TYPE_CONNECTION_FAIL};
inline const Event kClose{0, "session close", RAsrEvent::TYPE_CONNECTION_CLOSE};
inline const Event kStarted{0, "session started", RAsrEvent::TYPE_SENTENCESTART};
inline const Event kEnd{0, "session end", RAsrEvent::TYPE_SENTENCEEND};

inline std::string runLog() {
    std::ifstream in("run.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline size_t logCount(const std::string& text) {
    const std::string log = runLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// Audio the probe engine counts as speech from the first to the last byte: no byte is zero.
inline std::string speech(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + (i * 7 + seed * 13) % 250);
    return s;
}

// The final result the probe engine reports over exactly `bytes`.
inline std::string finalText(const std::string& bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "FINAL bytes=%zu crc32=%08x", bytes.size(),
                  rasr_emulator::crc32(bytes.data(), bytes.size()));
    return text;
}

inline Event finalEvent(const std::string& bytes) {
    return {0, finalText(bytes), RAsrEvent::TYPE_SENTENCESTART};
}

inline int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// Open descriptors of this process (the one that lists the directory included).
inline int fdCount() {
    return countEntries("/proc/self/fd");
}
inline int threadCount() {
    return countEntries("/proc/self/task");
}

// Resident set size in KiB.
inline long rssKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// A count from the environment, or `fallback` when the variable is unset or not a positive
// number.
inline int envCount(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return (end != v && *end == '\0' && n > 0 && n < 10000000) ? static_cast<int>(n) : fallback;
}

// The fixture plus a client factory for its emulator.
class ClientFixture : public EmulatorFixture {
  protected:
    enum class Auth { Token, Signed };

    std::unique_ptr<RAsrClient> client(const std::string& key, Auth auth,
                                       STREAM_MODE mode = STREAM_MODE::_SHORT,
                                       const std::string& maxSeconds = "DEFAULT") {
        auto c = std::make_unique<RAsrClient>(key);
        const bool s = auth == Auth::Signed;
        EXPECT_TRUE(
            c->init(s ? kAk : "", s ? kSk : "", s, s ? "" : token(), project(), wssHost(), mode));
        c->setConfig("pcm16k16bit", "english_16k_common", "DEFAULT", "DEFAULT", "DEFAULT",
                     maxSeconds, "DEFAULT");
        c->setCaFile(caFile());
        c->setMessageHandler(events.callback());
        return c;
    }

    static bool launch(RAsrClient& c, Auth auth) {
        return auth == Auth::Signed ? c.startAKSK() : c.start();
    }

    // Writes `piece` until one write was actually sent; the writes before it met a connection
    // that was still opening (or being repaired) and were dropped.
    bool writeUntilSent(RAsrClient& c, const std::string& key, const std::string& piece,
                        std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const std::string sent = "Client " + key + " Write ";
        const size_t before = logCount(sent);
        return waitFor(
            [&] {
                c.writeAudio(piece);
                return logCount(sent) > before;
            },
            bound);
    }

    // Waits until the transport has handled every reply it received, so that a status set after
    // an event was delivered is in place.
    bool settled(const std::string& key) {
        return waitFor([&] {
            return logCount("WebSocketClient get parse message " + key + " ") +
                       logCount("WebSocketClient get not json message " + key + " ") ==
                   logCount("WebSocketClient get message " + key + " ");
        });
    }

    // The port of a listener that was closed again: nothing answers there.
    static uint16_t closedPort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        uint16_t port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        ::close(fd);
        return port;
    }

    Events events;
};

}  // namespace rasr_faults
