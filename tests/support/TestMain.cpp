// main() of every test executable. ctest runs the tests of one executable in parallel, each in its
// own process, and the tests write files relative to the working directory (run.log among them),
// so each process first moves into a fresh directory of its own below the one it was started in.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) {
        char dir[] = "proc-XXXXXX";
        if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
            std::perror("cannot make a working directory for this test process");
            return EXIT_FAILURE;
        }
    }
    return RUN_ALL_TESTS();
}
