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
         {"", "2026-12-22 12:00:05Z", "2026-12-22T12:00:05", "2026-12-22T12:00:05+01:00",
          "2026-13-22T12:00:05Z", "2026-12-22T12:00:05.Zx", "x2026-12-22T12:00:05Z"}) {
        EXPECT_FALSE(isoSeconds(bad)) << bad;
    }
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
    };
    for (const Case& c : cases) {
        const TokenLife life = tokenLife(c.body, now);
        EXPECT_EQ(life.kind, c.kind) << c.body;
        EXPECT_EQ(life.seconds, c.seconds) << c.body;
    }
}

}  // namespace
