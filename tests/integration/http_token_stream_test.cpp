// The path a real application takes: an identity token from the identity service, then a
// streaming recognition authenticated by that token.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/RAsrHttpClient.h>

#include "support/EmulatorFixture.h"
#include "support/EventRecorder.h"
#include "support/ProbeAudio.h"
#include "support/RunLog.h"

using namespace com::vessik::speech;

namespace {

// Fetches a token over HTTPS and hands it to a streaming client, so the value returned by one
// service is the credential the other receives. Audio goes out once the connection is open, and
// the end-of-sentence event is awaited before closing. The recorded events, the emulator's
// connection record and the run log are then checked.
class HttpTokenStreamTest : public EmulatorFixture {};

TEST_F(HttpTokenStreamTest, TokenFromIdentityServiceOpensAStreamThatRecognises) {
    RAsrHttpClient http;
    http.setCaFile(caFile());
    const std::string token =
        http.getUserToken(httpsBase() + "/v3/auth/tokens", kUser, kPassword, kDomain, kProject);
    // Stops here on an empty token, because find("") returns 0 and the log check at the end would
    // fail misleadingly.
    ASSERT_FALSE(token.empty());

    // Declared outside the client's block so that the recorder outlives the client whose handler
    // feeds it.
    rasr_test::EventRecorder events;
    const std::string audio = rasr_test::speech(1000);
    {
        RAsrClient client("token-stream");
        ASSERT_TRUE(client.init("", "", false, token, project(), wssHost(), _SHORT));
        client.setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT",
                         "DEFAULT", "DEFAULT");
        client.setMessageHandler(events.callback());
        client.setCaFile(caFile());
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_CONNECTION_OPEN));
        // At 16 kHz and 16 bits, 3200 bytes are 100 ms of mono audio; substr shortens the last
        // piece when less remains.
        for (size_t at = 0; at < audio.size(); at += 3200)
            client.writeAudio(audio.substr(at, 3200));
        client.send_end();
        ASSERT_TRUE(events.waitFor(RAsrEvent::TYPE_SENTENCEEND));
        client.close();
    }

    bool recognised = false;
    for (const auto& e : events.all()) {
        recognised = recognised || e.text == "FINAL " + rasr_test::probeText(audio);
    }
    EXPECT_TRUE(recognised);

    const auto connections = emulator().connections();
    // The token request is not counted here, and the fatal check guards the index below.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].upgradeStatus, 101);
    bool carriesToken = false;
    for (const auto& h : connections[0].headers) {
        carriesToken = carriesToken || (h.first == "X-Auth-Token" && h.second == token);
    }
    EXPECT_TRUE(carriesToken);

    // Neither half of the path writes the token or the password to the log.
    const std::string log = rasr_test::runLog();
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

}  // namespace
