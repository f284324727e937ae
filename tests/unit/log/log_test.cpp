// GCC 12 reports a false -Wmaybe-uninitialized inside <regex>'s std::function when sanitizers
// are on; it is a known compiler bug, not a fault of this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "log/Log.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "unit/log/log_test_support.h"

namespace {

using com::vessik::speech::LogWrapper;
using logtest::readLines;

// Logs through the RASR macros with the default options and reads run.log back to check what was
// written. The first logging call of a test creates the process-wide logger in the empty directory
// that the base fixture has checked, so file names and line counts can be compared exactly. The
// tests cover the line layout, the levels, the call-site prefix, hostile or broken formats,
// appending, a race between first calls, and rotation. Where a line number is expected, __LINE__
// is taken on the same source line as the macro, and the two must stay together.
class LogTest : public logtest::FreshDirectory {};

// The size check comes first because the unsigned subtraction would wrap around for a tail longer
// than the text.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Unscoped, so that its values can be logged as integers: kThird appears as 2 in the layout test.
enum Mode { kFirst, kSecond, kThird };

// Logs from a named function, so the prefix shows a name other than TestBody, and returns the line
// of the call for the caller to compare. The arguments are a string, an enum and a 64-bit integer.
int logInfoWithArguments(const std::string& who, Mode mode, int64_t counter) {
    // clang-format off
    const int line = __LINE__; RASR_INFO("hello {} mode {} counter {}", who, mode, counter);
    // clang-format on
    return line;
}

TEST_F(LogTest, LineLayoutOverTheWholeLine) {
    // The largest int64_t would come out changed if the counter were narrowed on its way to the
    // formatter.
    const int line = logInfoWithArguments("world", kThird, std::numeric_limits<int64_t>::max());
    const auto lines = readLines("run.log");
    ASSERT_EQ(lines.size(), 1u);

    const std::regex layout(
        "Process ([0-9]+) thread ([0-9]+) "
        "\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] \\[abc\\] "
        "\\[info\\] "
        "log_test:logInfoWithArguments:([0-9]+) hello world mode 2 counter 9223372036854775807");
    std::smatch m;
    // regex_match has to cover the whole line, so extra text at either end fails as well.
    ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
    EXPECT_EQ(m[1], std::to_string(getpid()));
    // The line carries the kernel's thread id, which is what the gettid call returns, and not a
    // pthread handle.
    EXPECT_EQ(m[2], std::to_string(syscall(SYS_gettid)));
    EXPECT_EQ(m[3], std::to_string(line));
}

TEST_F(LogTest, LevelNamesAndDebugIsNotWritten) {
    RASR_DEBUG("debug {}", 1);
    RASR_WARN("careful {}", 2);
    RASR_DEBUG("debug again");
    RASR_ERROR("broken {}", 3);
    RASR_INFO("fine");
    const auto lines = readLines("run.log");
    // Five calls give three lines, as neither debug line is written, whether it has arguments or
    // not.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex("\\] \\[abc\\] \\[warning\\] log_test:"
                                                       "TestBody:[0-9]+ careful 2$")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex("\\] \\[error\\] log_test:TestBody:[0-9]+ "
                                                       "broken 3$")))
        << lines[1];
    EXPECT_TRUE(std::regex_search(lines[2], std::regex("\\] \\[info\\] log_test:TestBody:[0-9]+ "
                                                       "fine$")))
        << lines[2];
}

// Logs from a constructor, a destructor and a member function, the places where the compiler's
// function name could bring the class name or a signature into the prefix.
struct Widget {
    Widget() { RASR_INFO("made"); }
    ~Widget() { RASR_INFO("gone"); }
    void work() { RASR_INFO("working"); }
};

TEST_F(LogTest, PrefixNamesTheUnitTheBareFunctionAndTheLine) {
    { Widget().work(); }
    // clang-format off
    const int here = __LINE__; RASR_INFO("here");
    // clang-format on
    const auto lines = readLines("run.log");
    // The temporary Widget is made, works and is destroyed at the end of its own statement, which
    // gives three lines before "here".
    ASSERT_EQ(lines.size(), 4u);
    // The first group takes the prefix up to the next space, the second the message; the header in
    // front is skipped.
    const std::regex prefix("^.*\\] \\[info\\] (log_test:[^ ]+) (.*)$");
    std::vector<std::string> seen;
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, prefix)) << l;
        seen.push_back(m[1].str() + " " + m[2].str());
    }
    EXPECT_TRUE(std::regex_match(seen[0], std::regex("log_test:Widget:[0-9]+ made"))) << seen[0];
    EXPECT_TRUE(std::regex_match(seen[1], std::regex("log_test:work:[0-9]+ working"))) << seen[1];
    EXPECT_TRUE(std::regex_match(seen[2], std::regex("log_test:~Widget:[0-9]+ gone"))) << seen[2];
    EXPECT_EQ(seen[3], "log_test:TestBody:" + std::to_string(here) + " here");
}

TEST_F(LogTest, DataIsNeverAFormatText) {
    // Has placeholders, a huge width, a positional index and printf directives. Passed as an
    // argument it must be copied as it is; read as a format it would fail or pad enormously.
    const std::string hostile = "{} {:>999999999} {0} %s %n";
    // clang-format off
    const int line = __LINE__; RASR_INFO("value {}", hostile);
    // clang-format on
    // Surplus arguments are ignored, as in "WebSocketClient Error in destory".
    RASR_INFO("no placeholder", hostile, 42);
    // A broken call-site format costs its line, never the caller.
    RASR_INFO("broken {", 1);
    RASR_INFO("after");
    const auto lines = readLines("run.log");
    // Four calls, three lines: the one with the unclosed brace is missing, and "after" shows that
    // the logger still works.
    ASSERT_EQ(lines.size(), 3u);
    // Compared as plain text, since the braces and other signs in hostile would have a meaning of
    // their own in a regex.
    EXPECT_TRUE(endsWith(lines[0], ":" + std::to_string(line) + " value " + hostile)) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(":[0-9]+ no placeholder$"))) << lines[1];
    EXPECT_TRUE(std::regex_search(lines[2], std::regex(":[0-9]+ after$"))) << lines[2];
}

TEST_F(LogTest, AppendsToAnExistingRunLogInTheWorkingDirectory) {
    { std::ofstream("run.log") << "earlier run\n"; }
    RASR_INFO("this run");
    // The path is built from the directory noted in SetUp, so the file must be there and not
    // merely wherever the process stands now.
    const auto lines = readLines((mDir / "run.log").string());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(" this run$")));
}

TEST_F(LogTest, CoincidingFirstCallsCreateOneLogger) {
    constexpr int kThreads = 8;
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    int waiting = 0;
    // Each thread writes only its own slot and the slots are read after the joins, so they need no
    // lock.
    std::vector<spdlog::logger*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(m);
                ++waiting;
                cv.notify_all();
                // Holds the thread at the gate until go is set. The predicate also covers spurious
                // wake-ups and a thread that gets here late.
                cv.wait(lock, [&] { return go; });
            }
            RASR_INFO("thread {} first line", i);
            seen[i] = LogWrapper::logger().get();
        });
    }
    {
        std::unique_lock<std::mutex> lock(m);
        // The gate opens only once all eight threads are counted as waiting, so that their first
        // logging calls come as close together as possible.
        cv.wait(lock, [&] { return waiting == kThreads; });
        go = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();

    ASSERT_NE(seen[0], nullptr);
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]) << "thread " << i;
    // The one logger is also the one registered under "abc", the name by which the fixture detects
    // an existing logger.
    EXPECT_EQ(spdlog::get("abc").get(), seen[0]);
    const auto lines = readLines("run.log");
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads));
    std::set<std::string> threadIds;
    for (const auto& l : lines) {
        std::smatch id;
        ASSERT_TRUE(std::regex_search(l, id, std::regex("^Process [0-9]+ thread ([0-9]+) "))) << l;
        threadIds.insert(id[1]);
    }
    // Eight different ids show that a line names the thread that wrote it, not the one that
    // created the logger.
    EXPECT_EQ(threadIds.size(), static_cast<size_t>(kThreads));
}

TEST_F(LogTest, RotationKeepsRunLogAndTenOlderFiles) {
    // Two lines just under half the 10 MiB limit share a file: the limit is not much lower.
    const std::string half(4900 * 1024, 'y');
    RASR_INFO("pair {}", half);
    RASR_INFO("pair {}", half);
    // Two fillers of 4900 KiB make 10035200 bytes, which leaves ample room for the headers below
    // 10485760.
    EXPECT_EQ(readLines("run.log").size(), 2u);
    EXPECT_FALSE(std::filesystem::exists("run.1.log"));

    // Lines just over half the limit: every file holds exactly one, so twelve lines are twelve
    // files' worth, and the oldest (the pair's file, then line 0) must have been dropped.
    const std::string filler(5 * 1024 * 1024 + 1, 'x');
    // Two fillers of 5 MiB + 1 would already make 10485762 bytes, two over the limit, so each line
    // starts a new file.
    for (int i = 0; i < 12; ++i) RASR_INFO("line {} {}", i, filler);

    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(mDir)) {
        names.insert(e.path().filename().string());
    }
    std::set<std::string> expected{"run.log"};
    for (int i = 1; i <= 10; ++i) expected.insert("run." + std::to_string(i) + ".log");
    // With the pair's file there were thirteen files' worth; run.log and ten older ones stay, so
    // two were dropped.
    EXPECT_EQ(names, expected);

    // run.log holds the newest line, run.10.log the oldest that was kept.
    for (int i = 0; i <= 10; ++i) {
        const std::string name = i == 0 ? "run.log" : "run." + std::to_string(i) + ".log";
        const auto lines = readLines(name);
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_NE(lines[0].find(" line " + std::to_string(11 - i) + " x"), std::string::npos)
            << name;
        EXPECT_LE(std::filesystem::file_size(name), 10485760u) << name;
    }
}

}  // namespace
