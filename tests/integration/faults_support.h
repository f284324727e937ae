#pragma once
// Helpers shared by the fault and soak suites: probe audio and its results, a client factory
// against the fixture's emulator with a watch on its streams, and process resource counts
// (descriptors, threads, resident memory).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrEvent.h>

#include "support/EmulatorFixture.h"
#include "support/EventRecorder.h"
#include "support/ProcessCounts.h"
#include "support/RunLog.h"
#include "support/StreamWatch.h"

namespace rasr_faults {

using com::vessik::speech::CallBackFunction;
using com::vessik::speech::RAsrClient;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::STREAM_MODE;

using rasr_test::Event;
using rasr_test::fdCount;
using rasr_test::logCount;
using rasr_test::runLog;
using rasr_test::threadCount;
using Events = rasr_test::EventRecorder;

inline const Event kOpen{0, "session open", RAsrEvent::TYPE_CONNECTION_OPEN};
inline const Event kFail{1, "session fail", RAsrEvent::TYPE_CONNECTION_FAIL};
inline const Event kClose{0, "session close", RAsrEvent::TYPE_CONNECTION_CLOSE};
inline const Event kStarted{0, "session started", RAsrEvent::TYPE_SENTENCESTART};
inline const Event kEnd{0, "session end", RAsrEvent::TYPE_SENTENCEEND};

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

    rasr_test::StreamWatch watch;
    Events events;
};

}  // namespace rasr_faults
