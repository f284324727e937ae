// The switch rasr-load's --no-resumption turns: off, a rebuild runs a full TLS handshake instead
// of resuming the previous connection's session; on again, rebuilds resume again.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "integration/faults_support.h"
#include "transport/TlsPeer.h"

namespace {

using namespace rasr_faults;
using com::vessik::speech::internal::setSessionResumption;
using com::vessik::speech::internal::tlsResumedHandshakes;

// The process-wide switch, back on whatever the test's outcome.
struct Resumption {
    explicit Resumption(bool on) { setSessionResumption(on); }
    ~Resumption() { setSessionResumption(true); }
};

class SessionResumption : public ClientFixture {};

TEST_F(SessionResumption, TheSwitchDecidesWhetherRebuildsResume) {
    const int rebuilds = 3;
    rasr_emulator::Faults f;
    f.closeAfterAudioMessages = 1;  // every connection dropped at its first audio: a rebuild
    emulator().setFaults(f);
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "resumption on" : "resumption off");
        Resumption resumption(on);
        Events events;
        auto c = client(on ? "resumption-on" : "resumption-off", Auth::Token);
        c->setMessageHandler(events.callback());
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
        // Counted from the first open: that one may resume an earlier client's session.
        const int64_t before = tlsResumedHandshakes();
        const std::string piece = speech(3200);
        for (size_t opens = 1; opens < size_t(rebuilds) + 1;) {
            c->writeAudio(piece);
            if (events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN, "", opens + 1,
                               std::chrono::milliseconds(2))) {
                ++opens;
            }
            ASSERT_EQ(events.count(RAsrEvent::TYPE_CONNECTION_FAIL), 0u);
        }
        EXPECT_EQ(tlsResumedHandshakes() - before, on ? rebuilds : 0);
        c->close();
    }
}

}  // namespace
