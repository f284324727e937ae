// GCC 12 reports a false -Wmaybe-uninitialized inside <regex>'s std::function when sanitizers
// are on; it is a known compiler bug, not a fault of this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// A log that cannot be written must never take the application down, and an application that
// uses spdlog itself keeps getting the library's lines.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrHttpClient.h>
#include "log/Log.h"
#include "unit/log/log_test_support.h"

namespace {

using com::vessik::speech::LogWrapper;
using logtest::readLines;

class LogFailureTest : public logtest::FreshDirectory {
  protected:
    // As root, permissions do not stop writes; a directory in the file's place does.
    void blockRunLog() { ASSERT_EQ(mkdir("run.log", 0755), 0); }
    void unblockRunLog() { ASSERT_TRUE(std::filesystem::remove("run.log")); }
};

TEST_F(LogFailureTest, UnopenableLogWritesNothingAndTheNextCallCreatesIt) {
    blockRunLog();
    testing::internal::CaptureStderr();
    RASR_INFO("lost {}", 1);
    RASR_ERROR("lost too");
    // Callers that use the logger directly get one that writes nothing, never null.
    ASSERT_NE(LogWrapper::logger(), nullptr);
    LogWrapper::logger()->info("also lost");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(spdlog::get("abc"), nullptr);

    // One line on stderr for the whole burst, naming the file, the directory and the reason.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("run.log"), std::string::npos) << err;
    EXPECT_NE(err.find(mDir.string()), std::string::npos) << err;
    EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;

    unblockRunLog();
    RASR_INFO("kept {}", 2);
    ASSERT_TRUE(std::filesystem::is_regular_file(mDir / "run.log"));
    const auto lines = readLines("run.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex("\\[info\\] log_failure_test:TestBody:"
                                                       "[0-9]+ kept 2$")))
        << lines[0];
    EXPECT_NE(spdlog::get("abc"), nullptr);
}

TEST_F(LogFailureTest, LibraryOperationsReturnNormallyWhileTheLogIsBlocked) {
    using com::vessik::speech::RAsrClient;
    using com::vessik::speech::RAsrHttpClient;
    blockRunLog();
    testing::internal::CaptureStderr();
    {
        RAsrClient client("blocked-log");
        EXPECT_TRUE(client.init("", "", false, "token-value", "project", "wss://127.0.0.1:1",
                                com::vessik::speech::_SHORT));
        EXPECT_FALSE(client.init("", "", true, "", "project", "wss://127.0.0.1:1",
                                 com::vessik::speech::_SHORT));
        RAsrHttpClient http;
        // Port 1 on loopback refuses at once: a failed transfer, which is logged.
        EXPECT_EQ(http.getUserToken("https://127.0.0.1:1/v3/auth/tokens", "user", "password",
                                    "domain", "project"),
                  "");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::is_directory(mDir / "run.log"));

    unblockRunLog();
    RASR_INFO("writable again");
    const auto lines = readLines("run.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(" writable again$"))) << lines[0];
}

TEST_F(LogFailureTest, ApplicationLoggerNamedAbcGetsTheLibraryLines) {
    std::ostringstream appLog;
    auto app = std::make_shared<spdlog::logger>(
        "abc", std::make_shared<spdlog::sinks::ostream_sink_mt>(appLog));
    app->set_pattern("[%l] %v");
    spdlog::register_logger(app);

    // clang-format off
    const int line = __LINE__; RASR_WARN("from the library {}", 7);
    // clang-format on
    EXPECT_EQ(LogWrapper::logger(), app);
    EXPECT_EQ(appLog.str(), "[warning] log_failure_test:TestBody:" + std::to_string(line) +
                                " from the library 7\n");
    EXPECT_FALSE(std::filesystem::exists(mDir / "run.log"));
}

}  // namespace
