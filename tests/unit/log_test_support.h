#pragma once

// Shared by the logger tests. Every TEST runs in its own process under ctest, so the process-wide
// logger is created inside the test; the fixture gives each test a fresh working directory of its
// own, because the TESTs of one executable share the directory ctest starts them in.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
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

class FreshDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        if (spdlog::get("abc")) {
            GTEST_SKIP() << "the logger already exists in this process: run one TEST per process "
                            "(ctest does), e.g. with --gtest_filter";
        }
        original_ = std::filesystem::current_path();
        std::string pattern = (original_ / "logtest-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        if (dir_.empty()) return;
        std::filesystem::current_path(original_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path dir_;

  private:
    std::filesystem::path original_;
};

}  // namespace logtest
