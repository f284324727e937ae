// main() of every test executable. ctest runs the tests of one executable in parallel, each in its
// own process, and the tests write files relative to the working directory (run.log among them),
// so each process first moves into a fresh directory of its own below the one it was started in.
// The directory is removed when every test passed and kept for inspection when one failed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    char name[] = "proc-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        std::perror("cannot make a working directory for this test process");
        return EXIT_FAILURE;
    }
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::absolute(name, ec);
    if (ec || chdir(name) != 0) {
        std::perror("cannot enter the working directory of this test process");
        return EXIT_FAILURE;
    }

    const int rc = RUN_ALL_TESTS();

    if (rc == 0 && ::testing::UnitTest::GetInstance()->Passed()) {
        // The library's logger still holds run.log open until exit; its lines go to the removed
        // file, which is what a passed run wants.
        std::filesystem::current_path(dir.parent_path(), ec);
        if (!ec) std::filesystem::remove_all(dir, ec);
    } else {
        std::fprintf(stderr, "files of this test process kept in %s\n", dir.c_str());
    }
    return rc;
}
