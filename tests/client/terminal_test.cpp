// The dialogue on a terminal, where both output streams meet on one screen.
#include "fake_server.h"
#include "harness.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

// A rating that waits on a terminal says so, once, a few seconds after its
// request, and Ctrl-C ends it; also once the machine has been up long.
class Waiting : public testing::TestWithParam<Uptime> {};

TEST_P(Waiting, OnATerminalIsToldOnce)
{
    ASSERT_AT_UPTIME(GetParam());
    FakeServer server; // it never answers
    ASSERT_LISTENING(server);
    TerminalSession terminal(program_command("txclient"), false, GetParam());
    ASSERT_TRUE(terminal.started());
    const std::string waiting =
        "waiting for the server's answer on 127.0.0.1:9000 (Ctrl-C stops)\n";

    terminal.type("7\nalice\nbob\n10\nN\nR\n");
    ASSERT_TRUE(terminal.wait_for(operation_question));
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(terminal.wait_for(waiting));
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LT(took, within(std::chrono::seconds(6)));
    terminal.type("\x03");
    int status = terminal.finish();
    server.stop();

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(terminal.screen(), line_prompts + fake_question + operation_question + waiting);
}

INSTANTIATE_TEST_SUITE_P(Uptimes, Waiting, testing::ValuesIn(uptimes), CaseName());

TEST(Terminal, EndOfInputAtALetterQuestionAsksAgain)
{
    FakeServer server;
    ASSERT_LISTENING(server);
    TerminalSession terminal(program_command("txclient"));
    ASSERT_TRUE(terminal.started());

    // Ctrl-D at the start of a line ends the input once; the user goes on.
    terminal.type("7\nalice\nbob\n10\n\x04N\nC\n");
    int status = terminal.finish();
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(terminal.screen(), line_prompts + fake_question + "EOF\n" + fake_hint +
                                     fake_question + operation_question);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, "M7 alice bob 10 true\n");
}

// Ctrl-D after some text hands that text over without a line feed, and a
// second Ctrl-D ends the answer there: it is kept whole, and the user goes
// on with the next question.
TEST(Terminal, EndOfInputInTheMiddleOfALineKeepsTheAnswer)
{
    FakeServer server;
    ASSERT_LISTENING(server);
    TerminalSession terminal(program_command("txclient"));
    ASSERT_TRUE(terminal.started());

    terminal.type("7\nalice\nbob\x04\x04"
                  "10\nN\nC\n");
    int status = terminal.finish();
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(terminal.screen(), line_prompts + fake_question + operation_question);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, "M7 alice bob 10 true\n");
}

// A terminal read that fails for another reason fails again at once: one
// failure line, then the end.
TEST(Terminal, ReadErrorAtALetterQuestionEnds)
{
    FakeServer server;
    ASSERT_LISTENING(server);
    TerminalSession terminal(program_command("txclient"), true);
    ASSERT_TRUE(terminal.started());

    int status = terminal.finish();
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(terminal.screen().substr(0, 1000),
              line_prompts + fake_question + "read /dev/stdin: input/output error\n");
    EXPECT_EQ(requests.size(), 0u);
}

} // namespace
