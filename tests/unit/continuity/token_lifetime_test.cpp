// How long an identity token lives, as the identity reply says.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "continuity/TokenLifetime.h"

namespace {

using com::vessik::speech::internal::isoSeconds;
using com::vessik::speech::internal::tokenLifetimeSeconds;

TEST(TokenLifetime, IsoTimes) {
    EXPECT_EQ(isoSeconds("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(isoSeconds("2026-12-22T12:00:05.123456Z"), 1797940805);
    for (const char* bad :
         {"", "2026-12-22 12:00:05Z", "2026-12-22T12:00:05", "2026-13-22T12:00:05Z",
          "2026-12-22T12:00:05.Zx", "x2026-12-22T12:00:05Z"}) {
        EXPECT_FALSE(isoSeconds(bad)) << bad;
    }
}

// The same instant however the zone is written; anything that is not one whole time is refused
// rather than read in part (a time read without its offset is hours off).
TEST(TokenLifetime, IsoTimesWithOffsets) {
    const int64_t at = 1797940805;  // 2026-12-22T12:00:05Z
    struct Case {
        const char* text;
        std::optional<int64_t> seconds;
    };
    const std::vector<Case> cases = {
        {"2026-12-22T12:00:05+00:00", at},
        {"2026-12-22T12:00:05-00:00", at},
        {"2026-12-22T13:00:05+01:00", at},
        {"2026-12-22T12:00:05+01:00", at - 3600},
        {"2026-12-22T17:30:05.5+05:30", at},
        {"2026-12-22T04:00:05-0800", at},
        {"2026-12-22T04:00:05.123456-08", at},
        {"2026-12-23T01:45:05+1345", at},
        {"2026-12-22t12:00:05z", at},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2026-12-22T12:00:05+01:00 ", std::nullopt},
        {"2026-12-22T12:00:05+1:00", std::nullopt},
        {"2026-12-22T12:00:05+01:0", std::nullopt},
        {"2026-12-22T12:00:05+0100Z", std::nullopt},
        {"2026-12-22T12:00:05+24:00", std::nullopt},
        {"2026-12-22T12:00:05+01:60", std::nullopt},
        {"2026-12-22T12:00:05.+01:00", std::nullopt},
        {"2026-12-22T12:00:05.123", std::nullopt},
        {"2026-12-22T12:00:05+", std::nullopt},
        {"2026-02-29T12:00:05Z", std::nullopt},
        {"2026-04-31T12:00:05Z", std::nullopt},
        {"2026-12-22T24:00:05Z", std::nullopt},
        {"+026-12-22T12:00:05Z", std::nullopt},
        {"2026-12-22T1 :00:05Z", std::nullopt},
        {"2026-12-22T12:00:-5Z", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(isoSeconds(c.text), c.seconds) << c.text;
    EXPECT_FALSE(isoSeconds(std::string("2026-12-22T12:00:05") + '\0' + "Z"));
}

TEST(TokenLifetime, FromTheReplyBody) {
    const int64_t now = 1797940800;  // 2026-12-22T12:00:00Z
    struct Case {
        std::string body;
        std::optional<int64_t> lifetime;
    };
    const std::vector<Case> cases = {
        // The service's own clock counts: issued 12:30, expires 13:30, whatever the local time.
        {R"({"token":{"issued_at":"2026-12-22T12:30:00.000000Z","expires_at":"2026-12-22T13:30:00.000000Z"}})",
         3600},
        {R"({"token":{"expires_at":"2026-12-22T12:00:02Z"}})", 2},  // from the local clock
        {R"({"token":{"expires_at":"2026-12-22T11:00:00Z"}})", std::nullopt},
        {R"({"token":{"expires_at":12}})", std::nullopt},
        {R"({"token":"x"})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tokenLifetimeSeconds(c.body, now), c.lifetime) << c.body;
    }
}

// What the reply says, kept apart: nothing usable (the fallback applies), already expired (never
// handed out), or a lifetime that always fits a clock's duration.
TEST(TokenLifetime, KindsAndTheClamp) {
    using com::vessik::speech::internal::kMaxTokenLifetimeSeconds;
    using com::vessik::speech::internal::TokenLife;
    using com::vessik::speech::internal::tokenLife;
    const int64_t now = 1797940800;  // 2026-12-22T12:00:00Z
    struct Case {
        std::string body;
        TokenLife::Kind kind;
        int64_t seconds;
    };
    const std::vector<Case> cases = {
        {R"({"token":{"issued_at":"1970-01-01T00:00:00Z","expires_at":"9999-12-31T23:59:59Z"}})",
         TokenLife::Valid, kMaxTokenLifetimeSeconds},
        {R"({"token":{"expires_at":"9999-12-31T23:59:59Z"}})", TokenLife::Valid,
         kMaxTokenLifetimeSeconds},
        {R"({"token":{"issued_at":"2026-12-22T12:00:00Z","expires_at":"2026-12-22T12:00:00Z"}})",
         TokenLife::Expired, 0},
        {R"({"token":{"issued_at":"2026-12-22T13:00:00Z","expires_at":"2026-12-22T12:00:00Z"}})",
         TokenLife::Expired, 0},
        {R"({"token":{"expires_at":"2026-12-22T11:59:59Z"}})", TokenLife::Expired, 0},
        {R"({"token":{"expires_at":"2026-12-22T12:00:01Z"}})", TokenLife::Valid, 1},
        {R"({"token":{"issued_at":"0000-01-01T00:00:00Z","expires_at":"9999-12-31T23:59:59Z"}})",
         TokenLife::Valid, kMaxTokenLifetimeSeconds},
        {R"({"token":{}})", TokenLife::Unknown, 0},
        {"", TokenLife::Unknown, 0},
        // An offset is read, not left to the fallback: expired one hour ago in another zone.
        {R"({"token":{"expires_at":"2026-12-22T12:00:00+01:00"}})", TokenLife::Expired, 0},
        {R"({"token":{"expires_at":"2026-12-22T07:30:00.000-05:00"}})", TokenLife::Valid, 1800},
        {R"({"token":{"issued_at":"2026-12-22T18:30:00+05:30","expires_at":"2026-12-22T15:00:00+0100"}})",
         TokenLife::Valid, 3600},
        // There but unreadable is not the same as absent: the fallback is not for it.
        {R"({"token":{"expires_at":"tomorrow"}})", TokenLife::Unreadable, 0},
        {R"({"token":{"expires_at":"2026-12-22T13:00:00"}})", TokenLife::Unreadable, 0},
        {R"({"token":{"expires_at":1797944400}})", TokenLife::Unreadable, 0},
        {R"({"token":{"expires_at":null}})", TokenLife::Unreadable, 0},
        // An unreadable issue time: counted from the local clock.
        {R"({"token":{"issued_at":"soon","expires_at":"2026-12-22T12:00:10Z"}})", TokenLife::Valid,
         10},
    };
    for (const Case& c : cases) {
        const TokenLife life = tokenLife(c.body, now);
        EXPECT_EQ(life.kind, c.kind) << c.body;
        EXPECT_EQ(life.seconds, c.seconds) << c.body;
    }
}

}  // namespace
