// Failures: each prints its one line on standard output, and the program
// still ends normally.
#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

namespace {

const std::string fields = "7\nalice\nbob\n10\n";

struct FailureCase {
    const char *name;
    std::string input;
    std::string output;                             // the failure line
    std::string prompts;                            // standard error
    std::optional<std::string> line = std::nullopt; // the request the server receives, if any
    bool server = true;                             // a fake server listens on port 8000
    bool holdReplyPort = false;                     // another program holds port 9000
    rlim_t openFiles = RLIM_INFINITY;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, PrintsItsLine)
{
    const FailureCase &c = GetParam();
    std::optional<FakeServer> server;
    if (c.server) {
        server.emplace();
        ASSERT_LISTENING(*server);
    }
    Fd holder;
    if (c.holdReplyPort) {
        holder = listen_on(reply_port);
        if (!holder)
            GTEST_SKIP() << "port 9000 is taken on this machine's loopback";
    }
    ClientSetup setup;
    setup.input = c.input;
    setup.openFiles = c.openFiles;

    ClientRun run = run_client(setup);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.output);
    EXPECT_EQ(run.err, c.prompts);
    if (server) {
        std::vector<Request> requests = server->stop();
        ASSERT_EQ(requests.size(), c.line ? 1u : 0u);
        if (c.line) {
            EXPECT_EQ(requests[0].bytes, *c.line);
            EXPECT_TRUE(requests[0].closedByClient);
        }
    }
}

const std::string refused = "dial tcp 127.0.0.1:8000: connect: connection refused\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, Failure,
    testing::Values(FailureCase{"no_server_create", fields + "N\nC\n", refused, dialogue_prompts(),
                                std::nullopt, false},
                    // Port 9000 is held, so a listener opened after all would print too.
                    FailureCase{"no_server_rate_opens_no_listener", fields + "N\nR\n", refused,
                                dialogue_prompts(), std::nullopt, false, true},
                    FailureCase{"reply_port_taken", fields + "N\nR\n",
                                "listen tcp 127.0.0.1:9000: bind: address already in use\n",
                                dialogue_prompts(), "N7 alice bob 10 true\n", true, true},
                    // Four open files leave room for the request connection only.
                    FailureCase{"no_socket_for_listener", fields + "N\nR\n",
                                "listen tcp 127.0.0.1:9000: socket: too many open files\n",
                                dialogue_prompts(), "N7 alice bob 10 true\n", true, false, 4},
                    FailureCase{"end_of_input_at_fake_question", fields, "EOF\n",
                                line_prompts + fake_question},
                    FailureCase{"end_of_input_after_wrong_letter", fields + "x\n", "EOF\n",
                                line_prompts + fake_question + fake_hint + fake_question},
                    FailureCase{"end_of_input_at_operation_question", fields + "N\n", "EOF\n",
                                line_prompts + fake_question + operation_question},
                    FailureCase{"no_input_at_all", "", "EOF\n", line_prompts + fake_question}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReadFailure, IsReportedAtTheLetterQuestion)
{
    Fd directory(open("/", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    ClientSetup setup;
    setup.stdinFd = directory.get();

    ClientRun run = run_client(setup);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "read /dev/stdin: is a directory\n");
    EXPECT_EQ(run.err, line_prompts + fake_question);
}

// The server closes without reading while a long line is still being
// written: the write fails, and the process must not die of SIGPIPE.
TEST(ServerGone, WhileTheLineIsWritten)
{
    ServerSetup closing;
    closing.closeAtOnce = true;
    FakeServer server(closing);
    ASSERT_LISTENING(server);

    ClientRun run = run_client(std::string(16 << 20, 'x') + "\nalice\nbob\n10\nN\nC\n");

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(server.stop().size(), 1u);
}

} // namespace
