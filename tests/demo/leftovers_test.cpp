// Nothing a test starts outlives it, however it ends: also when it is
// killed, as CTest kills a test at its time limit, and what it started has
// been left to init by a parent that ended first.
#include "demo_server.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Run only by the test below, in a test process of its own: it leaves a
// process that its parent, a shell that has ended, left to init, and a file
// in its temporary folder, says which, and waits to be killed.
TEST(Leftovers, DISABLED_LeftToBeKilled)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    Fd readEnd(out[0]);
    Fd writeEnd(out[1]);
    pid_t shell =
        spawn({.argv = {"/bin/sh", "-c", "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"},
               .out = writeEnd.get()});
    ASSERT_GT(shell, 0);
    writeEnd = Fd();
    std::string orphan = read_to_end(readEnd.get());
    wait_or_kill(shell, std::chrono::milliseconds(wait_ms));
    std::string file = testing::TempDir() + "left-behind";
    std::ofstream(file) << "left";
    std::cout << "orphan " << orphan << "file " << file << std::endl;
    pause();
}

TEST(Leftovers, AreEndedWithAKilledTest)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    Fd readEnd(out[0]);
    Fd writeEnd(out[1]);
    pid_t test = spawn({.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=Leftovers.DISABLED_LeftToBeKilled"},
                        .out = writeEnd.get()});
    ASSERT_GT(test, 0);
    writeEnd = Fd();
    LogReader said(std::move(readEnd));
    std::string line;
    do
        line = said.next_line();
    while (!line.empty() && line.rfind("orphan ", 0) != 0);
    ASSERT_NE(line, "") << "the test that leaves them did not say what it left";
    pid_t orphan = static_cast<pid_t>(std::strtol(line.c_str() + 7, nullptr, 10));
    std::string file = said.next_line().substr(5);
    ASSERT_GT(orphan, 0);
    ASSERT_TRUE(running(orphan));
    struct stat left {};
    ASSERT_EQ(stat(file.c_str(), &left), 0) << file;

    // Its temporary folder, the file's, goes with the file: waited for too,
    // as this test's own reaper would end the other's half-way.
    std::string folder = file.substr(0, file.rfind('/'));

    kill(test, SIGKILL);
    wait_or_kill(test, std::chrono::milliseconds(wait_ms));
    auto deadline = Clock::now() + prompt;
    while ((running(orphan) || stat(folder.c_str(), &left) == 0) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_FALSE(running(orphan)) << "what the killed test left still runs";
    EXPECT_NE(stat(file.c_str(), &left), 0) << file << " is still there";
    EXPECT_NE(stat(folder.c_str(), &left), 0) << folder << " is still there";
}

} // namespace
