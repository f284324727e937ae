// Fault injection: each fault has to show on the wire exactly as a client would meet it.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "FaultInjection.h"
#include "support/EmulatorFixture.h"
#include "support/ProbeAudio.h"
#include "support/WsTestClient.h"

using namespace rasr_test;
using std::chrono::milliseconds;

namespace {

// Base for the fault tests. faults() sets what the emulator does wrong, open() connects a client
// with a valid token, and each test compares what that client receives with what
// emulator().connections() recorded. Faults have to be set before open(), because some of them act
// on the handshake or the upgrade itself.
class FaultTest : public EmulatorFixture {
  protected:
    std::string url(const std::string& mode = "short-stream") {
        return wssHost() + "/v1/" + project() + "/rasr/" + mode;
    }
    std::unique_ptr<WsTestClient> open() {
        auto c = std::make_unique<WsTestClient>();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot stand in a function that returns the client. After a failed connect the caller
        // therefore carries on with an unconnected client, and its next ASSERT ends the test.
        EXPECT_TRUE(c->connect(url(), {{"X-Auth-Token", token()}}, caFile())) << c->error();
        return c;
    }
    // A connection that has been answered START and has sent 50 ms of speech and END.
    std::unique_ptr<WsTestClient> openAndEndARecognition() {
        auto c = open();
        c->sendText(startCommand());
        std::string m;
        // Takes the START reply off the queue, so the first message the caller reads is whatever
        // the emulator sends after START.
        EXPECT_TRUE(c->next(&m));
        EXPECT_EQ(member(m, "resp_type"), "START") << m;
        c->sendBinary(speech(50));
        c->sendText(kEndCommand);
        return c;
    }
    // Starts from a default Faults on each call, so a field the callback leaves alone goes back to
    // its default. The tests that loop over cases rely on this: no setting of one case reaches the
    // next.
    void faults(const std::function<void(rasr_emulator::Faults&)>& f) {
        rasr_emulator::Faults x;
        f(x);
        emulator().setFaults(x);
    }
};

TEST_F(FaultTest, RefusedUpgradeCarriesTheStatus) {
    faults([](rasr_emulator::Faults& f) { f.refuseUpgradeStatus = 503; });
    WsTestClient c;
    EXPECT_FALSE(c.connect(url(), {{"X-Auth-Token", token()}}, caFile()));
    EXPECT_EQ(c.httpStatus(), 503);
    EXPECT_FALSE(member(c.responseBody(), "error_msg").empty()) << c.responseBody();
    // A refused upgrade still leaves a connection record, with the status it was refused with.
    const auto recs = emulator().connections();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].upgradeStatus, 503);
}

TEST_F(FaultTest, RefuseCountRefusesTheFirstUpgradesThenAccepts) {
    faults([](rasr_emulator::Faults& f) {
        f.refuseUpgradeStatus = 503;
        f.refuseUpgradeCount = 2;
    });
    // With a count of 2, attempts one and two get 503 and attempts three and four, below, connect.
    for (int i = 0; i < 2; ++i) {
        WsTestClient c;
        EXPECT_FALSE(c.connect(url(), {{"X-Auth-Token", token()}}, caFile()));
        EXPECT_EQ(c.httpStatus(), 503);
    }
    // The check sits inside open(). The returned client is a temporary, so it is destroyed at the
    // end of the statement.
    open();
    open();
}

// Calls planDrop directly, so no emulator runs: the plan depends on the settings and the
// connection id passed in. The id range and the seed are fixed, so a pass or a failure here
// repeats on each run.
TEST(DropPlan, SeededDrawsAreRepeatableWithinBoundsAndUseEveryKind) {
    rasr_emulator::Faults f;
    EXPECT_EQ(rasr_emulator::planDrop(f, 1).audioMessages, 0);  // off by default
    f.dropAfterMin = 3;
    f.dropAfterMax = 9;
    f.dropSeed = 7;
    std::set<int> kinds;
    bool differs = false;
    for (int id = 1; id <= 200; ++id) {
        const rasr_emulator::DropPlan p = rasr_emulator::planDrop(f, id);
        // Both bounds are inclusive: 3 to 9 allows seven different counts.
        EXPECT_GE(p.audioMessages, 3);
        EXPECT_LE(p.audioMessages, 9);
        // A second call with the same settings and id must give the same count, so a drop seen
        // once can be produced again from its seed.
        EXPECT_EQ(p.audioMessages, rasr_emulator::planDrop(f, id).audioMessages);
        kinds.insert(static_cast<int>(p.kind));
        rasr_emulator::Faults other = f;
        other.dropSeed = 8;
        // One differing id out of 200 is enough. With only seven possible counts, two seeds will
        // often agree on a single id, so comparing just one would prove nothing.
        differs = differs || rasr_emulator::planDrop(other, id).audioMessages != p.audioMessages;
    }
    // dropKinds has not been set yet, so the default has to allow all four kinds.
    EXPECT_EQ(kinds.size(), 4u);
    EXPECT_TRUE(differs);
    // A list with one name leaves nothing to draw, so the id passed does not matter.
    f.dropKinds = "reset";
    EXPECT_EQ(rasr_emulator::planDrop(f, 5).kind, rasr_emulator::DropPlan::Kind::Reset);
    EXPECT_TRUE(rasr_emulator::isDropKindList("clean,error"));
    // An empty item between two commas spoils the whole list, and so does a list with nothing in
    // it.
    EXPECT_FALSE(rasr_emulator::isDropKindList("clean,,error"));
    EXPECT_FALSE(rasr_emulator::isDropKindList(""));
}

// Each kind ends the connection as drawn, after exactly the drawn number of audio messages.
TEST_F(FaultTest, DropKindsShowOnTheWire) {
    // The loop variable is a std::string, so the comparisons below compare text and not pointers.
    for (const std::string kind : {"clean", "reset", "error", "silent"}) {
        SCOPED_TRACE(kind);
        faults([&](rasr_emulator::Faults& f) {
            // Equal bounds leave one possible count, so the drop falls on the second audio message
            // whatever the seed.
            f.dropAfterMin = f.dropAfterMax = 2;
            f.dropKinds = kind;
        });
        auto c = open();
        c->sendText(startCommand());
        std::string m;
        // START has to be read first, or the error case below would take it for the ERROR reply.
        ASSERT_TRUE(c->next(&m));
        c->sendBinary(speech(20));
        c->sendBinary(speech(20));
        // The error kind sends an ERROR reply and then closes cleanly, so it goes on to the 1000
        // check below like the clean kind.
        if (kind == "error") {
            ASSERT_TRUE(c->next(&m));
            EXPECT_EQ(member(m, "resp_type"), "ERROR") << m;
        }
        if (kind == "silent") {
            // END would normally bring a result and an END reply. Here neither may come, although
            // the connection stays open.
            c->sendText(kEndCommand);
            EXPECT_TRUE(c->silentFor(milliseconds(300)));
            // Records pile up over the loop, one for each kind, so back() is the connection of
            // this pass.
            EXPECT_FALSE(emulator().connections().back().closed);
            continue;
        }
        ASSERT_TRUE(c->waitClosed());
        if (kind == "reset") {
            // A reset carries no close frame, so the test asks only that the client did not see a
            // normal close.
            EXPECT_NE(c->remoteCloseCode(), 1000);
        } else {
            EXPECT_EQ(c->remoteCloseCode(), 1000);
        }
        // The message that triggers the drop is itself recorded: two were sent and two are
        // counted.
        EXPECT_EQ(emulator().connections().back().binarySizes.size(), 2u);
    }
}

TEST_F(FaultTest, SilentHandshakeNeverAnswersAndLaterConnectionsWork) {
    faults([](rasr_emulator::Faults& f) { f.silentHandshake = true; });
    {
        WsTestClient c;
        // The short limit is what ends this connect, as the emulator never answers.
        EXPECT_FALSE(c.connect(url(), {{"X-Auth-Token", token()}}, caFile(), milliseconds(500)));
        // Unlike a refused upgrade, a handshake left unanswered leaves no connection record.
        EXPECT_TRUE(emulator().connections().empty());
    }
    emulator().setFaults({});
    open();
}

TEST_F(FaultTest, CloseAfterAudioMessagesCleanlyWithTheCode) {
    faults([](rasr_emulator::Faults& f) {
        f.closeAfterAudioMessages = 3;
        // 4001 lies in the range WebSocket reserves for private use, 4000 to 4999, so it cannot be
        // mistaken for a code the protocol itself defines.
        f.closeCode = 4001;
    });
    auto c = open();
    c->sendText(startCommand());
    std::string m;
    ASSERT_TRUE(c->next(&m));
    for (int i = 0; i < 3; ++i) c->sendBinary(speech(20));
    ASSERT_TRUE(c->waitClosed());
    EXPECT_EQ(c->remoteCloseCode(), 4001);
    // The third message sets off the close and is still recorded, so the count is 3 and not 2.
    EXPECT_EQ(emulator().connections().at(0).binarySizes.size(), 3u);
}

TEST_F(FaultTest, CloseAbruptlyResetsWithoutCloseFrame) {
    faults([](rasr_emulator::Faults& f) {
        f.closeAfterAudioMessages = 1;
        f.closeAbruptly = true;
        // A code is set although the close is abrupt, to show that closeAbruptly wins and the code
        // is not sent.
        f.closeCode = 4001;
    });
    auto c = open();
    c->sendText(startCommand());
    std::string m;
    ASSERT_TRUE(c->next(&m));
    c->sendBinary(speech(20));
    ASSERT_TRUE(c->waitClosed());
    EXPECT_NE(c->remoteCloseCode(), 4001);
    EXPECT_NE(c->remoteCloseCode(), 1000);
    // The client may notice the reset before the emulator has marked its record closed, so this
    // polls instead of checking once.
    ASSERT_TRUE(waitFor([&] { return emulator().connections().at(0).closed; }));
}

TEST_F(FaultTest, BadRepliesReplaceTheStartReply) {
    // Pairs a value for badReplies with the check its first reply must pass. An ASSERT inside a
    // check returns from that lambda alone, so the loop below still goes through the rest of the
    // recognition.
    struct Case {
        std::string shape;
        std::function<void(const std::string&)> check;
    };
    const std::vector<Case> cases = {
        {"non-json",
         [](const std::string& m) {
             rapidjson::Document d;
             d.Parse(m.c_str());
             EXPECT_TRUE(d.HasParseError()) << m;
         }},
        {"root-array",
         [](const std::string& m) {
             rapidjson::Document d;
             d.Parse(m.c_str());
             EXPECT_TRUE(d.IsArray()) << m;
         }},
        {"numeric-error-code",
         [](const std::string& m) {
             rapidjson::Document d;
             d.Parse(m.c_str());
             ASSERT_TRUE(d.IsObject()) << m;
             EXPECT_STREQ(d["resp_type"].GetString(), "ERROR");
             // Here the code has to be a JSON number, which a client expecting a string will trip
             // over.
             EXPECT_TRUE(d["error_code"].IsInt()) << m;
         }},
        {"segment-without-result",
         [](const std::string& m) {
             rapidjson::Document d;
             d.Parse(m.c_str());
             ASSERT_TRUE(d.IsObject()) << m;
             EXPECT_STREQ(d["resp_type"].GetString(), "RESULT");
             ASSERT_TRUE(d["segments"].IsArray());
             // The size is asserted first because the next line indexes element 0.
             ASSERT_EQ(d["segments"].Size(), 1u);
             EXPECT_FALSE(d["segments"][0].HasMember("result")) << m;
         }},
        {"unknown-resp-type",
         [](const std::string& m) {
             const std::string kind = member(m, "resp_type");
             for (const char* known : {"START", "RESULT", "END", "ERROR", "EVENT"}) {
                 EXPECT_NE(kind, known) << m;
             }
             // An empty type would also differ from all five names, so it has to be ruled out
             // separately.
             EXPECT_FALSE(kind.empty()) << m;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.shape);
        faults([&](rasr_emulator::Faults& f) { f.badReplies = k.shape; });
        auto c = open();
        c->sendText(startCommand());
        std::string m;
        ASSERT_TRUE(c->next(&m));
        k.check(m);
        // The rest of the recognition is unchanged.
        const std::string audio = speech(50);
        c->sendBinary(audio);
        c->sendText(kEndCommand);
        // The bad reply takes the place of START and is not sent in addition to it, so the very
        // next message is already the normal result.
        ASSERT_TRUE(c->next(&m));
        EXPECT_EQ(segments(m).at(0).text, probeText(audio));
        ASSERT_TRUE(c->next(&m));
        EXPECT_EQ(member(m, "resp_type"), "END");
    }
}

TEST_F(FaultTest, ReplyDelayHoldsEveryReplyInOrder) {
    faults([](rasr_emulator::Faults& f) { f.replyDelayMs = 300; });
    auto c = open();
    const auto t0 = std::chrono::steady_clock::now();
    // With interim results on, five replies are due: START, one interim result for each of the two
    // audio messages, the final result and END.
    c->sendText(startCommand("\"interim_results\": \"yes\""));
    const std::string a = speech(30, 16000, 1), b = speech(30, 16000, 2);
    c->sendBinary(a);
    c->sendBinary(b);
    c->sendText(kEndCommand);
    std::string m;
    ASSERT_TRUE(c->next(&m));
    // t0 was taken before START was sent, so the time measured includes the whole delay.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(300));
    EXPECT_EQ(member(m, "resp_type"), "START");
    ASSERT_TRUE(c->next(&m));
    EXPECT_EQ(segments(m).at(0).text, probeText(a));
    ASSERT_TRUE(c->next(&m));
    // Interim text is cumulative: the second covers both pieces, not just b.
    EXPECT_EQ(segments(m).at(0).text, probeText(a + b));
    ASSERT_TRUE(c->next(&m));
    EXPECT_TRUE(segments(m).at(0).isFinal);
    ASSERT_TRUE(c->next(&m));
    EXPECT_EQ(member(m, "resp_type"), "END");

    const auto t1 = std::chrono::steady_clock::now();
    // The delay holds for HTTPS replies too. The body "{}" is refused with 400, but not before 300
    // ms have passed.
    HttpResult r = curlPost(httpsBase() + "/v3/auth/tokens", {}, "{}", caFile());
    EXPECT_EQ(r.status, 400);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, milliseconds(300));
}

TEST_F(FaultTest, SlowConsumerStillReceivesEverything) {
    faults([](rasr_emulator::Faults& f) { f.stopReadingMs = 400; });
    auto c = open();
    c->sendText(startCommand());
    const auto t0 = std::chrono::steady_clock::now();
    std::string all;
    // Twenty pieces of 100 ms make 2 s of audio, sent without waiting for any reply while the
    // emulator pauses its reading.
    for (int i = 0; i < 20; ++i) {
        const std::string piece = speech(100, 16000, uint32_t(i + 1));
        c->sendBinary(piece);
        all += piece;
    }
    c->sendText(kEndCommand);
    std::string m;
    ASSERT_TRUE(c->next(&m));
    EXPECT_EQ(member(m, "resp_type"), "START");
    ASSERT_TRUE(c->next(&m));
    // Compared with the text for all twenty pieces joined in sending order, so the pause must not
    // cost any audio.
    EXPECT_EQ(segments(m).at(0).text, probeText(all));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(400));
}

TEST_F(FaultTest, WrongHostCertificateFailsVerification) {
    faults([](rasr_emulator::Faults& f) { f.wrongHostCertificate = true; });
    {
        WsTestClient c;
        EXPECT_FALSE(c.connect(url(), {{"X-Auth-Token", token()}}, caFile()));
        // Status 0 means that no HTTP reply arrived: the connect failed while checking the
        // certificate, before any upgrade was answered.
        EXPECT_EQ(c.httpStatus(), 0);
    }
    HttpResult r = curlPost(httpsBase() + "/v3/auth/tokens", {}, "{}", caFile());
    // libcurl meets the same certificate, so it too reports no status, only an error.
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
    emulator().setFaults({});
    // With the faults cleared the same CA file verifies again, and no restart is needed in
    // between.
    open();
}

TEST_F(FaultTest, SilentAfterEndAnswersNothingToEnd) {
    faults([](rasr_emulator::Faults& f) { f.silentAfterEnd = true; });
    auto c = openAndEndARecognition();
    // START was already read by the helper, so this silence covers both the result and the END
    // reply.
    EXPECT_TRUE(c->silentFor(milliseconds(300)));
    std::string m;
    // The connection itself is alive.
    c->sendText(startCommand());
    ASSERT_TRUE(c->next(&m));
    EXPECT_EQ(member(m, "resp_type"), "START");
}

// The flood's number on a reply of it, or 0 when the reply is not one of the flood's.
uint64_t floodSeq(const std::string& shape, const std::string& m) {
    // In this shape a flood reply is an interim result with one segment whose text is "flood " and
    // a number. The recognition here runs without interim results, so its own result is final and
    // isFinal tells the two apart.
    if (shape == "result") {
        const auto segs = segments(m);
        if (member(m, "resp_type") != "RESULT" || segs.size() != 1 || segs[0].isFinal) return 0;
        const std::string prefix = "flood ";
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        // "flood 17" then yields 17.
        if (segs[0].text.rfind(prefix, 0) != 0) return 0;
        return std::stoull(segs[0].text.substr(prefix.size()));
    }
    rapidjson::Document d;
    d.Parse(m.c_str());
    // Returning 0 for "not a flood reply" works because the flood numbers from 1: the first number
    // the test expects is ++seq on 0.
    if (!d.IsObject() || member(m, "resp_type") != "FLOOD" || !d.HasMember("seq")) return 0;
    return d["seq"].GetUint64();
}

// From the START reply on, the flood's replies come numbered in order, at no more than the rate
// asks for; the recognition's own replies keep their place among them, and its END ends the
// flood, which the next recognition's START begins again, numbering on.
TEST_F(FaultTest, FloodFromStartToEndInOrder) {
    const struct {
        const char* shape;
        int perSecond;
    } cases[] = {{"result", 2000}, {"unknown-resp-type", 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.shape);
        faults([&](rasr_emulator::Faults& f) {
            f.floodReplies = k.shape;
            f.floodPerSecond = k.perSecond;
        });
        auto c = open();
        // Declared outside the recognition loop, so the second recognition has to continue the
        // numbering of the first.
        uint64_t seq = 0;
        for (int recognition = 0; recognition < 2; ++recognition) {
            const auto begin = std::chrono::steady_clock::now();
            c->sendText(startCommand());
            std::string m;
            ASSERT_TRUE(c->next(&m));
            EXPECT_EQ(member(m, "resp_type"), "START") << m;
            for (int i = 0; i < 300; ++i) {
                ASSERT_TRUE(c->next(&m));
                // Demands consecutive numbers, so a lost, repeated or reordered reply fails at
                // once.
                ASSERT_EQ(floodSeq(k.shape, m), ++seq) << m;
            }
            if (k.perSecond > 0) {
                // The rate is a ceiling: the first at once, then one every 1/rate s at most.
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - begin)
                                    .count();
                // At 2000 a second, 300 replies need 1 + us * 2000 / 1000000 >= 300, so at least
                // 149,500 us. The clock started before START was sent, so a slow client only
                // lengthens the time and cannot make this fail.
                EXPECT_LE(300, 1 + us * k.perSecond / 1000000) << us << " us";
            }
            const std::string audio = speech(50);
            c->sendBinary(audio);
            c->sendText(kEndCommand);
            std::vector<std::string> own;
            // Flood replies may still arrive between the recognition's own, so each message is
            // sorted by floodSeq: numbered ones must continue seq, the others are collected until
            // END.
            while (own.empty() || member(own.back(), "resp_type") != "END") {
                ASSERT_TRUE(c->next(&m));
                const uint64_t n = floodSeq(k.shape, m);
                if (n == 0) {
                    own.push_back(m);
                } else {
                    ASSERT_EQ(n, ++seq) << m;
                }
            }
            // START was read above, so the result and END are all that is left.
            ASSERT_EQ(own.size(), 2u);
            EXPECT_EQ(segments(own[0]).at(0).text, probeText(audio));
            EXPECT_TRUE(c->silentFor(milliseconds(100)));
        }
    }
}

// The close of closeAfterAudioMessages or closeAtEnd waits closeStallMs with the connection
// unread, then comes the way asked: a clean close with its code, or a reset.
TEST_F(FaultTest, StalledCloseComesLateWithNothingReadMeanwhile) {
    const struct {
        const char* name;
        bool atEnd;
        bool reset;
    } cases[] = {{"after audio, clean", false, false},
                 {"after audio, reset", false, true},
                 {"at END, clean", true, false},
                 {"at END, reset", true, true}};
    const int stallMs = 300;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        faults([&](rasr_emulator::Faults& f) {
            // 0 turns the audio trigger off, so in the END cases closeAtEnd alone can cause the
            // close.
            f.closeAfterAudioMessages = k.atEnd ? 0 : 2;
            f.closeAtEnd = k.atEnd;
            f.closeAbruptly = k.reset;
            f.closeCode = 4002;
            f.closeStallMs = stallMs;
        });
        // Records from earlier cases stay in the list, so its size now is the index of the
        // connection opened next.
        const size_t before = emulator().connections().size();
        auto c = open();
        c->sendText(startCommand());
        std::string m;
        ASSERT_TRUE(c->next(&m));
        c->sendBinary(speech(20));
        c->sendBinary(speech(20));
        if (k.atEnd) c->sendText(kEndCommand);
        const auto sent = std::chrono::steady_clock::now();
        // Waits until the emulator has recorded the trigger: two audio messages, and either START
        // alone or START and END. The messages sent after this then surely come behind it.
        ASSERT_TRUE(waitFor([&] {
            const auto r = emulator().connections().at(before);
            return r.binarySizes.size() == 2 && r.texts.size() == (k.atEnd ? 2u : 1u);
        }));
        for (int i = 0; i < 20; ++i) c->sendBinary(speech(20, 16000, uint32_t(i + 2)));
        // Nothing answers END.
        while (c->next(&m, milliseconds(100))) EXPECT_NE(member(m, "resp_type"), "END") << m;
        ASSERT_TRUE(c->waitClosed());
        // The clock started once the trigger was sent, so a close that skipped the stall would
        // come too early.
        EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(stallMs));
        // What followed the trigger was never read (a clean close drops it unrecorded).
        EXPECT_EQ(emulator().connections().at(before).binarySizes.size(), 2u);
        if (k.reset) {
            EXPECT_NE(c->remoteCloseCode(), 4002);
            EXPECT_NE(c->remoteCloseCode(), 1000);
        } else {
            EXPECT_EQ(c->remoteCloseCode(), 4002);
        }
        ASSERT_TRUE(waitFor([&] { return emulator().connections().at(before).closed; }));
    }
}

TEST_F(FaultTest, SendTimeStamp) {
    // Stamping is part of Config and not of Faults, so it takes a restart. The client is opened
    // afterwards, since it has to connect to the restarted emulator.
    restart([](rasr_emulator::Config& c) { c.stampSendTime = true; });
    auto c = openAndEndARecognition();
    std::string m;
    ASSERT_TRUE(c->next(&m));
    rapidjson::Document d;
    d.Parse(m.c_str());
    ASSERT_TRUE(d.IsObject()) << m;
    ASSERT_TRUE(d.HasMember("send_mono_ns")) << m;
    const int64_t sent = d["send_mono_ns"].GetInt64();
    struct timespec ts {};
    // The emulator runs on the same machine, and CLOCK_MONOTONIC is shared there, so its stamp can
    // be compared with a reading taken here. The stamp was taken before the reply arrived and so
    // cannot be later.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened to 64 bits before multiplying: 12 s and 5 ns become 12,000,000,005 ns, beyond the
    // range of a 32-bit integer.
    EXPECT_LE(sent, int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    EXPECT_GT(sent, 0);
}

}  // namespace
