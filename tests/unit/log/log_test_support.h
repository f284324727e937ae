#pragma once

// Shared by the logger tests. Every TEST runs in its own process under ctest, so the process-wide
// logger is created inside the test.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace logtest {

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The test creates the process-wide logger itself and checks the files it makes, so it needs a
// working directory that holds only what it wrote. Each test process starts in a fresh directory
// of its own (TestMain.cpp), and ctest runs one TEST per process.
class FreshDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        if (spdlog::get("abc")) {
            GTEST_SKIP() << "the logger already exists in this process: run one TEST per process "
                            "(ctest does), e.g. with --gtest_filter";
        }
        mDir = std::filesystem::current_path();
        ASSERT_TRUE(std::filesystem::is_empty(mDir)) << mDir;
    }

    std::filesystem::path mDir;
};

}  // namespace logtest
