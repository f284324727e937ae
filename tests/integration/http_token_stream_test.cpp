// The path a real application takes: an identity token from the identity service, then a
// streaming recognition authenticated by that token.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vessik/speech/LogWrapper.h>
#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/RAsrHttpClient.h>

#include "support/EmulatorFixture.h"
#include "support/ProbeAudio.h"

using namespace com::vessik::speech;

namespace {

class Events {
  public:
    void add(RAsrEvent* e) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.emplace_back(e->getType(), e->getMessage());
        }
        delete e;
        mCv.notify_all();
    }
    bool waitForType(int type) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& e : mEvents) {
                if (e.first == type) return true;
            }
            return false;
        });
    }
    std::vector<std::pair<int, std::string>> all() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<std::pair<int, std::string>> mEvents;
};

std::string logText() {
    if (auto& lg = LogWrapper::logger()) lg->flush();
    std::ifstream in("run.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class HttpTokenStreamTest : public EmulatorFixture {};

TEST_F(HttpTokenStreamTest, TokenFromIdentityServiceOpensAStreamThatRecognises) {
    RAsrHttpClient http;
    http.setCaFile(caFile());
    const std::string token =
        http.getUserToken(httpsBase() + "/v3/auth/tokens", kUser, kPassword, kDomain, kProject);
    ASSERT_FALSE(token.empty());

    Events events;
    const std::string audio = rasr_test::speech(1000);
    {
        RAsrClient client("token-stream");
        ASSERT_TRUE(client.init("", "", false, token, project(), wssHost(), _SHORT));
        client.setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT",
                         "DEFAULT", "DEFAULT");
        client.setMessageHandler([&events](RAsrEvent* e) { events.add(e); });
        client.setCaFile(caFile());
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(events.waitForType(RAsrEvent::TYPE_CONNECTION_OPEN));
        for (size_t at = 0; at < audio.size(); at += 3200)
            client.writeAudio(audio.substr(at, 3200));
        client.send_end();
        ASSERT_TRUE(events.waitForType(RAsrEvent::TYPE_SENTENCEEND));
        client.close();
    }

    bool recognised = false;
    for (const auto& e : events.all()) {
        recognised = recognised || e.second == "FINAL " + rasr_test::probeText(audio);
    }
    EXPECT_TRUE(recognised);

    const auto connections = emulator().connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].upgradeStatus, 101);
    bool carriesToken = false;
    for (const auto& h : connections[0].headers) {
        carriesToken = carriesToken || (h.first == "X-Auth-Token" && h.second == token);
    }
    EXPECT_TRUE(carriesToken);

    // Neither half of the path writes the token or the password to the log.
    const std::string log = logText();
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

}  // namespace
