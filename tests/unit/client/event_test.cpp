/*
 * Checks what an application relies on when it handles events and messages: fixed type codes, text
 * that outlives its source, and an event that its callback may delete. Copying is ruled out for
 * both types, which fits an event handed over by raw pointer with one owner. Each test builds its
 * own objects, so they can run in any order.
 */
#include <vessik/speech/RAsrEvent.h>
#include <vessik/speech/RAsrMessage.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

using com::vessik::speech::CallBackFunction;
using com::vessik::speech::RAsrEvent;
using com::vessik::speech::RAsrMessage;

// Compared with plain numbers, so that renumbering the constants fails here even where code using
// their names would still compile.
TEST(EventTest, TypeCodesHaveTheirValues) {
    EXPECT_EQ(RAsrEvent::TYPE_CONNECTION_INIT, -1);
    EXPECT_EQ(RAsrEvent::TYPE_CONNECTION_PRECONNECT, 0);
    EXPECT_EQ(RAsrEvent::TYPE_CONNECTION_OPEN, 1);
    EXPECT_EQ(RAsrEvent::TYPE_SENTENCESTART, 2);
    EXPECT_EQ(RAsrEvent::TYPE_SENTENCEEND, 3);
    EXPECT_EQ(RAsrEvent::TYPE_CONNECTION_FAIL, 4);
    EXPECT_EQ(RAsrEvent::TYPE_CONNECTION_CLOSE, 5);
}

TEST(EventTest, AccessorsReturnWhatWasGivenAndTheTextIsACopy) {
    std::string text = "x";
    auto event = std::make_unique<RAsrEvent>(1, text, RAsrEvent::TYPE_CONNECTION_FAIL);
    // If the event referred to the source string, this change would show in getMessage().
    text = "changed";
    text.shrink_to_fit();
    EXPECT_EQ(event->getCode(), 1);
    EXPECT_EQ(event->getMessage(), "x");
    EXPECT_EQ(event->getType(), 4);

    {
        // The length 3 is needed: built from a plain char pointer, the string would stop at the
        // zero byte and hold only "a".
        auto temporary = std::make_unique<std::string>(std::string("a\0b", 3));
        event = std::make_unique<RAsrEvent>(0, *temporary, RAsrEvent::TYPE_SENTENCESTART);
    }  // the source string is gone; the event keeps its own bytes
    EXPECT_EQ(event->getMessage(), std::string("a\0b", 3));

    const RAsrEvent empty(0, "", RAsrEvent::TYPE_CONNECTION_OPEN);
    EXPECT_EQ(const_cast<RAsrEvent&>(empty).getMessage(), "");
}

TEST(EventTest, EventsAndMessagesCannotBeCopied) {
    EXPECT_FALSE(std::is_copy_constructible<RAsrEvent>::value);
    EXPECT_FALSE(std::is_copy_assignable<RAsrEvent>::value);
    EXPECT_FALSE(std::is_copy_constructible<RAsrMessage>::value);
    EXPECT_FALSE(std::is_copy_assignable<RAsrMessage>::value);
    // Deleting a derived object through an RAsrEvent pointer would therefore be undefined.
    EXPECT_FALSE(std::has_virtual_destructor<RAsrEvent>::value);
}

TEST(EventTest, DefaultMessageIsEmpty) {
    RAsrMessage m;
    EXPECT_EQ(m.getPayload(), nullptr);
    EXPECT_EQ(m.getLength(), 0u);
}

TEST(EventTest, CallbackOwnsAndMayDeleteTheEvent) {
    // The application's usual callback: read, then delete before returning (ASan checks the rest).
    std::string seen;
    CallBackFunction callback = [&seen](RAsrEvent* e) {
        seen = e->getMessage();
        delete e;
    };
    CallBackFunction copy = callback;
    // Ownership passes with the raw pointer; a delete here as well would free the event twice.
    copy(new RAsrEvent(0, "session open", RAsrEvent::TYPE_CONNECTION_OPEN));
    EXPECT_EQ(seen, "session open");
}

}  // namespace
