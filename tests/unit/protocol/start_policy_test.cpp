// When the START command goes out, decided without a connection: once per recognition before its
// audio, one reopening START per ended recognition until the server acknowledges it, and none
// without settings. The client's use of these answers runs against the emulator in
// streaming_client_test.cpp.

#include <gtest/gtest.h>

#include <vessik/speech/RAsrEvent.h>

#include "protocol/StartPolicy.h"

namespace {

using com::vessik::speech::RAsrEvent;
using com::vessik::speech::internal::StartPolicy;

const int kOpen = RAsrEvent::TYPE_CONNECTION_OPEN;
const int kStarted = RAsrEvent::TYPE_SENTENCESTART;
const int kEnded = RAsrEvent::TYPE_SENTENCEEND;

TEST(StartPolicy, NoLaunchWithoutSettings) {
    EXPECT_FALSE(StartPolicy::canLaunch(""));
    EXPECT_TRUE(StartPolicy::canLaunch("{}"));
}

TEST(StartPolicy, OneStartBeforeTheFirstAudioOfARecognition) {
    StartPolicy p;
    p.newConnection();
    EXPECT_TRUE(p.startDue(kOpen));
    p.startSent();
    // Sent, not yet acknowledged: the next pieces go without another.
    EXPECT_FALSE(p.startDue(kOpen));
    EXPECT_FALSE(p.startDue(kStarted));
    // A recognition the server reports open needs none, sent or not.
    StartPolicy fresh;
    EXPECT_FALSE(fresh.startDue(kStarted));
}

TEST(StartPolicy, EndedRecognitionIsReopenedOnceUntilAcknowledged) {
    StartPolicy p;
    p.newConnection();
    p.startSent();  // the first recognition, acknowledged once: the count is 1
    ASSERT_TRUE(p.reopen(1));
    EXPECT_TRUE(p.startDue(kEnded));
    p.startSent();
    // Writes meeting the ended status before the acknowledgement: no second START.
    EXPECT_FALSE(p.reopen(1));
    EXPECT_FALSE(p.reopen(1));
    EXPECT_FALSE(p.startDue(kEnded));
    // Acknowledged (count 2) and ended again: the next recognition may open.
    ASSERT_TRUE(p.reopen(2));
    EXPECT_TRUE(p.startDue(kEnded));
}

// A writer that read "ended" just before the acknowledgement of the reopening START arrived asks
// again and finds the recognition open: nothing goes, and nothing stays outstanding, so that the
// END of that recognition is followed by a START again (it used to wait for ever).
TEST(StartPolicy, ReopenAskedAsTheAcknowledgementArrivesLeavesNothingOutstanding) {
    StartPolicy p;
    p.newConnection();
    p.startSent();
    ASSERT_TRUE(p.reopen(1));
    ASSERT_TRUE(p.startDue(kEnded));
    p.startSent();
    // The acknowledgement is counted (2); the status the writer reads next is the open one.
    ASSERT_TRUE(p.reopen(2));
    EXPECT_FALSE(p.startDue(kStarted));
    // That recognition ends too: the next one opens.
    EXPECT_TRUE(p.reopen(2));
    EXPECT_TRUE(p.startDue(kEnded));
}

TEST(StartPolicy, NewConnectionForgetsTheOldOne) {
    StartPolicy p;
    p.newConnection();
    p.startSent();
    ASSERT_TRUE(p.reopen(0));
    p.startSent();
    EXPECT_FALSE(p.reopen(0));
    // A rebuilt connection counts its acknowledgements from 0 again.
    p.newConnection();
    EXPECT_TRUE(p.startDue(kOpen));
    EXPECT_TRUE(p.reopen(0));
}

}  // namespace
