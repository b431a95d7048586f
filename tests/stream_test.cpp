// Standard streams in the state another program may leave them in:
// non-blocking, or closed.
#include "harness.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

const std::string fields = "7\nalice\nbob\n10\n";

std::string repeated(const std::string &text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

// Input arrives in pieces with pauses, and the hints and the reply are more
// than the small pipes hold, so every stream meets EAGAIN on the way.
TEST(NonBlockingStreams, LoseNothing)
{
    const std::string reply(1 << 20, 'r');
    FakeServer server({.replyTime = ReplyTime::afterClose, .reply = reply + "\n"});
    ASSERT_LISTENING(server);
    ClientSetup setup;
    setup.input = fields + repeated("x\n", 500) + "N\n" + repeated("x\n", 500) + "R\n";
    setup.chunkSizes = {1, 2, 3, 5, 100, 1000};
    setup.nonBlocking = true;

    ClientRun run = run_client(setup);
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.err == dialogue_prompts(500, 500)) << run.err.size() << " bytes of prompts";
    EXPECT_TRUE(run.out == "Message from server: " + reply + "\n")
        << run.out.size() << " bytes of output";
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, "N7 alice bob 10 true\n");
}

// No socket may take the number of a closed stream and be written to as
// standard output, also where /dev/null cannot be opened.
struct ClosedCase {
    const char *name = "";
    bool stderrToo = false;
    bool withoutDevNull = false;
};

class ClosedStreams : public testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStreams, ReplyIsNotSentBack)
{
    const ClosedCase &c = GetParam();
    FakeServer server({.replyTime = ReplyTime::afterClose, .reply = "ok\n"});
    ASSERT_LISTENING(server);
    ClientSetup setup;
    setup.input = fields + "N\nR\n";
    setup.closedStdout = true;
    setup.closedStderr = c.stderrToo;
    setup.withoutDevNull = c.withoutDevNull;

    ClientRun run = run_client(setup);
    std::vector<Request> requests = server.stop();

    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == setup_failed)
        GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.stderrToo ? "" : dialogue_prompts());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, "N7 alice bob 10 true\n");
    EXPECT_EQ(requests[0].replyError, "");
    EXPECT_EQ(requests[0].replyReceived, "");
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreams,
                         testing::Values(ClosedCase{.name = "stdout"},
                                         ClosedCase{.name = "stdout_and_stderr", .stderrToo = true},
                                         ClosedCase{.name = "stdout_without_dev_null",
                                                    .withoutDevNull = true},
                                         ClosedCase{.name = "stdout_and_stderr_without_dev_null",
                                                    .stderrToo = true,
                                                    .withoutDevNull = true}),
                         CaseName());

} // namespace
