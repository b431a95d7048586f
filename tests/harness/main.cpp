// The tests' main: each test process in a private network of its own, with
// a reaper that ends what it leaves and a time limit on each test, and why
// each skipped test skipped, for the summary of make check.
#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace {

// Writes the reason of each skipped test, a line each, to the end of the
// file that TXCLIENT_TEST_SKIPS names, for the summary of make check: CTest
// says only that a test skipped, not why.
class SkipReasons : public testing::EmptyTestEventListener {
  public:
    explicit SkipReasons(const char *path) : fd_(open(path, O_WRONLY | O_APPEND | O_CLOEXEC)) {}

    void OnTestEnd(const testing::TestInfo &test) override
    {
        const testing::TestResult &result = *test.result();
        if (!result.Skipped() || !fd_)
            return;
        std::string reason = "skipped";
        for (int i = 0; i < result.total_part_count(); ++i) {
            if (result.GetTestPartResult(i).skipped())
                reason = result.GetTestPartResult(i).message();
        }
        std::string line = std::string(test.test_suite_name()) + "." + test.name() + ": " +
                           reason.substr(0, reason.find('\n')) + "\n";
        // One write with O_APPEND: the lines of tests run side by side stay whole.
        (void)!write(fd_.get(), line.data(), line.size());
    }

  private:
    Fd fd_;
};

// Ends a test that runs far longer than any test needs, however it hangs:
// SIGALRM kills its process, and CTest reports it failed. The limit is the
// suite's one scaled bound, so that a slower stage gives it more time.
class TimeLimit : public testing::EmptyTestEventListener {
  public:
    void OnTestStart(const testing::TestInfo & /*test*/) override
    {
        alarm(static_cast<unsigned>(within(std::chrono::seconds(60)).count() / 1000));
    }
    void OnTestEnd(const testing::TestInfo & /*test*/) override { alarm(0); }
};

// Where the tests cannot run, the process says so as a skipped test does,
// and why, for CTest and for the summary of make check.
int skip_all(const std::string &why)
{
    std::cout << "[  SKIPPED ] " << why << std::endl;
    if (const char *skips = std::getenv("TXCLIENT_TEST_SKIPS")) {
        Fd file(open(skips, O_WRONLY | O_APPEND | O_CLOEXEC));
        std::string line = testing::GTEST_FLAG(filter) + ": " + why + "\n";
        (void)!write(file.get(), line.data(), line.size());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // A client that stops reading its input must not kill the test with
    // SIGPIPE; the client itself is started with the default action.
    (void)std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests, as the build does, needs no network.
    if (!testing::GTEST_FLAG(list_tests)) {
        if (!start_reaper())
            std::cout << "txclient tests: no reaper: what a test leaves may outlive it"
                      << std::endl;
        Network network = enter_private_network();
        std::cout << "txclient tests network: " << network.how << std::endl;
        if (!network.unusable.empty())
            return skip_all(network.unusable);
    }
    if (const char *skips = std::getenv("TXCLIENT_TEST_SKIPS"))
        testing::UnitTest::GetInstance()->listeners().Append(new SkipReasons(skips));
    testing::UnitTest::GetInstance()->listeners().Append(new TimeLimit);
    return RUN_ALL_TESTS();
}
