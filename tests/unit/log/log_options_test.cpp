// The log as the application steers it: a sink in place of (or besides) the file, the level (off
// included), another file and its rotation, all changeable while lines are written. The defaults
// are covered by log_test.cpp.

#include "log/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ForkedChild.h"
#include "unit/log/log_test_support.h"

namespace {

using com::vessik::speech::LogOptions;
using com::vessik::speech::LogWrapper;
using logtest::readLines;
namespace fs = std::filesystem;
using Level = spdlog::level::level_enum;

// What a sink received, safe to fill from any thread.
class Received {
  public:
    // The returned function keeps a pointer to this object, so a Received has to outlive the
    // logging calls that may still reach its sink. The lock lets several writers append at once
    // without damaging the vector.
    LogOptions::Sink sink() {
        return [this](Level level, const std::string& text) {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.emplace_back(level, text);
        };
    }
    // Hands out a copy made under the lock, so a test can count or compare lines without holding
    // the mutex that the sink needs.
    std::vector<std::pair<Level, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

  private:
    std::mutex mMutex;
    std::vector<std::pair<Level, std::string>> mLines;
};

// Pushes out what the logger may still buffer, so that a file read or measured afterwards holds
// the lines logged before it.
void flushLog() {
    LogWrapper::logger()->flush();
}

class LogOptionsTest : public logtest::FreshDirectory {};

TEST_F(LogOptionsTest, SinkTakesTheLinesWithTheirLevelsInsteadOfOrBesidesTheFile) {
    Received got;
    LogOptions options;
    options.sink = got.sink();
    ASSERT_TRUE(LogWrapper::setOptions(options));
    RASR_DEBUG("dropped {}", 0);
    const int line = __LINE__ + 1;
    RASR_INFO("info {}", 1);
    RASR_WARN("warn {}", 2);
    RASR_ERROR("error {}", 3);
    const std::vector<std::pair<Level, std::string>> expected = {
        {spdlog::level::info, "log_options_test:TestBody:" + std::to_string(line) + " info 1"},
        {spdlog::level::warn, "log_options_test:TestBody:" + std::to_string(line + 1) + " warn 2"},
        {spdlog::level::err, "log_options_test:TestBody:" + std::to_string(line + 2) + " error 3"},
    };
    // The comparison fixes count, order, level and text. The debug line is missing from it because
    // the default level drops it, and the text a sink gets starts at the unit name, without the
    // process, time and level header of the file.
    EXPECT_EQ(got.lines(), expected);
    EXPECT_FALSE(fs::exists("run.log"));

    options.alsoToFile = true;
    ASSERT_TRUE(LogWrapper::setOptions(options));
    RASR_INFO("both {}", 4);
    // options still carries the same sink, so the three earlier lines are joined by this one.
    EXPECT_EQ(got.lines().size(), 4u);
    // No flush comes before this read: the line has to be in the file by the time the logging call
    // returns.
    const auto lines = readLines("run.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[info] log_options_test:TestBody:"), std::string::npos) << lines[0];

    // A sink that throws costs the line nothing but its own copy.
    options.sink = [](Level, const std::string&) { throw std::runtime_error("sink broke"); };
    ASSERT_TRUE(LogWrapper::setOptions(options));
    RASR_INFO("still written {}", 5);
    // The file now holds "both 4" and "still written 5", so the exception neither reached the
    // caller nor stopped the file copy.
    EXPECT_EQ(readLines("run.log").size(), 2u);
}

TEST_F(LogOptionsTest, OffWritesNothingAndLaterChangesTakeEffectForLaterLines) {
    Received got;
    LogOptions off;
    off.level = spdlog::level::off;
    off.sink = got.sink();
    // Both destinations are switched on, so the silence checked below can come only from the
    // level.
    off.alsoToFile = true;
    ASSERT_TRUE(LogWrapper::setOptions(off));
    RASR_ERROR("nothing {}", 1);
    EXPECT_TRUE(got.lines().empty());
    EXPECT_FALSE(fs::exists("run.log"));

    ASSERT_TRUE(LogWrapper::setOptions(LogOptions()));
    RASR_INFO("default again {}", 2);
    EXPECT_EQ(readLines("run.log").size(), 1u);

    LogOptions other;
    other.file = "other.log";
    other.level = spdlog::level::warn;
    ASSERT_TRUE(LogWrapper::setOptions(other));
    RASR_INFO("below the level {}", 3);
    RASR_WARN("moved {}", 4);
    // Still one line: "below the level 3" was dropped by the warn level and "moved 4" went to
    // other.log.
    EXPECT_EQ(readLines("run.log").size(), 1u);
    const auto moved = readLines("other.log");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(moved[0].find("[warning] log_options_test:TestBody:"), std::string::npos);
    EXPECT_EQ(LogWrapper::options().file, "other.log");
    EXPECT_EQ(LogWrapper::options().level, spdlog::level::warn);
}

TEST_F(LogOptionsTest, RotationLimitsOfAnotherDirectory) {
    // The directory has to exist beforehand; the log does not create it, as the test with missing/
    // shows.
    ASSERT_TRUE(fs::create_directory("logs"));
    LogOptions options;
    options.file = "logs/app.log";
    // A line here takes more than 100 bytes, so a file of 400 holds at most three and 40 lines
    // force far more than the two rotations needed to fill the set.
    options.maxFileSize = 400;
    options.maxFiles = 2;
    ASSERT_TRUE(LogWrapper::setOptions(options));
    for (int i = 0; i < 40; ++i) RASR_INFO("line {} of the rotation test", i);
    flushLog();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("logs")) {
        names.push_back(e.path().filename().string());
        EXPECT_LE(fs::file_size(e.path()), 400u) << e.path();
    }
    std::sort(names.begin(), names.end());
    // maxFiles counts the older files only, so 2 gives three names with the current one. Directory
    // order is unspecified, hence the sort, which puts digits before letters and so app.log last.
    EXPECT_EQ(names, (std::vector<std::string>{"app.1.log", "app.2.log", "app.log"}));
    EXPECT_FALSE(fs::exists("run.log"));
    options.maxFiles = 200001;
    EXPECT_FALSE(LogWrapper::setOptions(options));
    // A refused set of options leaves the one in force untouched: the count is still 2.
    EXPECT_EQ(LogWrapper::options().maxFiles, 2u);
}

TEST_F(LogOptionsTest, FileThatCannotBeOpenedIsReportedAndTriedAgain) {
    RASR_INFO("first {}", 1);
    LogOptions options;
    options.file = "missing/run.log";
    // Succeeds although the directory is missing, because the failure to open shows only when a
    // line is written. That is why the capture of stderr can start after this call.
    ASSERT_TRUE(LogWrapper::setOptions(options));
    testing::internal::CaptureStderr();
    RASR_INFO("lost {}", 2);
    RASR_INFO("lost {}", 3);
    const std::string err = testing::internal::GetCapturedStderr();
    // Two lines failed but one report is expected: repeated failures on the same file must not
    // flood stderr.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("missing/run.log"), std::string::npos) << err;

    ASSERT_TRUE(fs::create_directory("missing"));
    // This line opens the file without another setOptions. The two lost lines are not replayed, so
    // the file ends up with one line.
    RASR_INFO("kept {}", 4);
    const auto kept = readLines("missing/run.log");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].find(" kept 4"), std::string::npos) << kept[0];
    // Only "first 1" is here: lines meant for the missing file do not fall back to the previous
    // one.
    EXPECT_EQ(readLines("run.log").size(), 1u);
}

TEST_F(LogOptionsTest, SinkGetsTheLinesWhileItsFileCannotBeOpened) {
    Received got;
    LogOptions options;
    options.file = "missing/app.log";
    options.sink = got.sink();
    options.alsoToFile = true;
    ASSERT_TRUE(LogWrapper::setOptions(options));
    // Captured only to keep the expected report out of the test's output; the text is discarded.
    testing::internal::CaptureStderr();
    RASR_INFO("first {}", 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.lines().size(), 1u);
    ASSERT_TRUE(fs::create_directory("missing"));
    RASR_INFO("second {}", 2);
    EXPECT_EQ(got.lines().size(), 2u);
    // The sink has both lines, the file only the one written after its directory appeared.
    EXPECT_EQ(readLines("missing/app.log").size(), 1u);
}

// Every line goes to exactly one of the two places while they are swapped under the writers.
TEST_F(LogOptionsTest, ChangesWhileThreadsLogLoseNoLine) {
    Received got;
    LogOptions toSink;
    toSink.sink = got.sink();
    const LogOptions toFile;
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) RASR_INFO("writer {} line {}", t, i);
            --running;
        });
    }
    // Swaps the destination until the last writer has counted itself out, so the changes overlap
    // the writing.
    for (bool sink = true; running > 0; sink = !sink) {
        ASSERT_TRUE(LogWrapper::setOptions(sink ? toSink : toFile));
    }
    for (auto& w : writers) w.join();
    flushLog();
    // 4 threads times 200 lines make 800, split between the two places in a proportion that
    // depends on timing; only the sum is fixed.
    EXPECT_EQ(got.lines().size() + readLines("run.log").size(),
              static_cast<size_t>(kThreads * kLines));
}

// A child of fork has only the thread that forked: a line that another thread was writing at the
// fork must not leave the log's lock held there for ever. The fork waits for that line instead,
// and the child's own lines go to the file as the parent's do.
TEST_F(LogOptionsTest, ForkDuringAnotherThreadsLineLeavesTheChildALogThatTakesLines) {
#ifdef RASR_FORK_UNDER_TSAN
    // It reports the parent's writer, which the child cannot join, as a leaked thread at exit.
    GTEST_SKIP() << "ThreadSanitizer does not follow a child of a multi-threaded fork";
#endif
    std::atomic<bool> inSink{false};
    LogOptions options;
    options.alsoToFile = true;
    options.sink = [&inSink](Level, const std::string& text) {
        if (text.find("the slow line") == std::string::npos) return;
        // Set before the sleep, so the main thread forks while the writer is still inside the
        // sink.
        inSink = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    ASSERT_TRUE(LogWrapper::setOptions(options));
    std::thread writer([] { RASR_INFO("the slow line"); });
    while (!inSink) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t pid = fork();
    if (pid == 0) {
        RASR_INFO("the child's line");
        // _exit leaves without running exit handlers or the rest of the test in the child. Nothing
        // flushes on the way out, so the child's line must already have reached the file.
        _exit(0);
    }
    // Joined before the assertion on pid: if fork failed, returning with a joinable std::thread
    // would terminate the process.
    writer.join();
    ASSERT_GE(pid, 0);
    EXPECT_EQ(rasr_test::exitStatusWithin(pid, std::chrono::seconds(30)), 0)
        << "the child's line did not go out (-1: it hung)";
    flushLog();
    const std::vector<std::string> lines = readLines("run.log");
    auto has = [&lines](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&text](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("the slow line"));
    EXPECT_TRUE(has("the child's line"));
}

}  // namespace
