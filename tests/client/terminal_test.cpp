// The dialogue on a terminal, where both output streams meet on one screen.
#include "fake_server.h"
#include "harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

const std::string waiting = "waiting for the server's answer on 127.0.0.1:9000 (Ctrl-C stops)\n";

// Expects the terminal to show the line that says the client waits three
// seconds after the operation question, give or take the machine's load.
void expect_wait_told_on_time(TerminalSession &terminal)
{
    ASSERT_TRUE(terminal.wait_for(operation_question));
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(terminal.wait_for(waiting));
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LT(took, within(std::chrono::seconds(6)));
}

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

    terminal.type(rate_input);
    expect_wait_told_on_time(terminal);
    terminal.type("\x03");
    int status = terminal.finish();
    server.stop();

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(terminal.screen(), line_prompts + fake_question + operation_question + waiting);
}

INSTANTIATE_TEST_SUITE_P(Uptimes, Waiting, testing::ValuesIn(uptimes), CaseName());

// Where standard error is a terminal, the wait is told, whatever standard
// input is: here a pipe.
TEST(Waiting, IsToldWhereOnlyStandardErrorIsATerminal)
{
    FakeServer server; // it never answers
    ASSERT_LISTENING(server);
    std::vector<std::string> piped = {"/bin/sh", "-c",
                                      "printf '7\\nalice\\nbob\\n10\\nN\\nR\\n' | \"$@\"", "sh"};
    std::vector<std::string> client = program_command("txclient");
    piped.insert(piped.end(), client.begin(), client.end());
    TerminalSession terminal(piped);
    ASSERT_TRUE(terminal.started());

    expect_wait_told_on_time(terminal);
    terminal.type("\x03");
    terminal.finish();
    server.stop();

    EXPECT_EQ(terminal.screen(), line_prompts + fake_question + operation_question + waiting);
}

// On a terminal, where both streams meet, the refusals that came before the
// answer are told before it.
TEST(Terminal, RefusalsBeforeTheAnswerComeFirst)
{
    ASSERT_OWNERS_SEEN();
    ASSERT_CAN_ACT_AS_OTHERS();
    std::vector<Fd> held;
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = "ok\n"};
    setup.listenerOwner = server_user;
    setup.replyOwner = server_user;
    setup.beforeReply = [&held] {
        for (int i = 0; i < 6; ++i) {
            held.push_back(connect_to(reply_port, forger_user));
            send_all(held.back().get(), "forged\n");
        }
    };
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    TerminalSession terminal(program_command("txclient"));
    ASSERT_TRUE(terminal.started());

    terminal.type(rate_input);
    int status = terminal.finish();
    server.stop();

    EXPECT_EQ(status, 0);
    std::string one = "refused a reply from uid " + std::to_string(forger_user) +
                      "; still waiting for the server\n";
    EXPECT_EQ(terminal.screen(), line_prompts + fake_question + operation_question + one + one +
                                     one + one + one + "refused 1 more reply: 1 from uid " +
                                     std::to_string(forger_user) +
                                     "; then took the reply that followed\nMessage from server: "
                                     "ok\n");
}

// What comes while a rating waits on a terminal for its answer.
enum class Meanwhile {
    refusedFlood,      // another user's connections, refused as fast as they come
    connectedSilently, // the server's connection, its line not yet written
};

struct MeanwhileCase {
    const char *name = "";
    Meanwhile meanwhile = Meanwhile::refusedFlood;
};

class WaitingLine : public testing::TestWithParam<MeanwhileCase> {};

// The wait is told on time whatever comes meanwhile, once, and before the
// answer's first byte.
TEST_P(WaitingLine, IsOnTime)
{
    ASSERT_CAN_ACT_AS_OTHERS();
    std::atomic<bool> told{false};
    ServerSetup setup;
    setup.listenerOwner = server_user;
    setup.replyOwner = server_user;
    if (GetParam().meanwhile == Meanwhile::connectedSilently) {
        setup.replyTime = ReplyTime::afterClose;
        setup.reply = "ok\n";
        setup.beforeSending = [&told] {
            auto deadline = std::chrono::steady_clock::now() + hang_guard();
            while (!told && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
    }
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    // The flood keeps connections waiting for the client all the time, each
    // held until the client closes it, so that its owner shows when the
    // client asks.
    std::vector<std::thread> flood;
    for (int i = 0; i < 8 && GetParam().meanwhile == Meanwhile::refusedFlood; ++i)
        flood.emplace_back([&told] {
            std::vector<Fd> held;
            while (!told) {
                while (held.size() < 16) {
                    Fd con = connect_to(reply_port, forger_user);
                    if (!con)
                        break;
                    held.push_back(std::move(con));
                }
                std::vector<pollfd> fds(held.size());
                std::transform(held.begin(), held.end(), fds.begin(), [](const Fd &con) {
                    return pollfd{con.get(), POLLIN, 0};
                });
                poll(fds.data(), fds.size(), 10);
                for (size_t i = fds.size(); i-- > 0;)
                    if (fds[i].revents)
                        held.erase(held.begin() + static_cast<long>(i));
            }
        });
    TerminalSession terminal(program_command("txclient"));
    ASSERT_TRUE(terminal.started());

    terminal.type(rate_input);
    ASSERT_TRUE(terminal.wait_for(operation_question));
    auto asked = std::chrono::steady_clock::now();
    bool shown = terminal.wait_for(waiting);
    auto took = std::chrono::steady_clock::now() - asked;
    told = true;
    for (std::thread &t : flood)
        t.join();

    EXPECT_TRUE(shown);
    EXPECT_LT(took, within(std::chrono::seconds(6)));
    if (GetParam().meanwhile == Meanwhile::connectedSilently) {
        EXPECT_TRUE(terminal.wait_for("Message from server: ok\n"));
        EXPECT_EQ(terminal.finish(), 0);
    } else {
        terminal.type("\x03");
        terminal.finish();
    }
    server.stop();
    const std::string &screen = terminal.screen();
    EXPECT_EQ(screen.find(waiting), screen.rfind(waiting)) << "told more than once";
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitingLine,
                         testing::Values(MeanwhileCase{"under_a_flood_of_refused_connections",
                                                       Meanwhile::refusedFlood},
                                         MeanwhileCase{"with_the_answer_connected_but_unwritten",
                                                       Meanwhile::connectedSilently}),
                         CaseName());

// How the dialogue takes the ends of input and the failures of a terminal:
// Ctrl-D at the start of a line ends the input once, and the user goes on;
// Ctrl-D after some text hands that text over without a line feed, and a
// second ends the answer there, kept whole; a read that fails for another
// reason, as in the background, fails again at once: one failure line,
// then the end.
struct TerminalInputCase {
    const char *name = "";
    std::string keys;
    bool background = false;
    std::string screen;
    std::string request; // the line the server receives, if any
};

class TerminalInput : public testing::TestWithParam<TerminalInputCase> {};

TEST_P(TerminalInput, IsTakenAsTyped)
{
    const TerminalInputCase &c = GetParam();
    FakeServer server;
    ASSERT_LISTENING(server);
    TerminalSession terminal(program_command("txclient"), c.background);
    ASSERT_TRUE(terminal.started());

    terminal.type(c.keys);
    int status = terminal.finish();
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(terminal.screen().substr(0, 1000), c.screen);
    ASSERT_EQ(requests.size(), c.request.empty() ? 0u : 1u);
    if (!c.request.empty()) {
        EXPECT_EQ(requests[0].bytes, c.request);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, TerminalInput,
    testing::Values(TerminalInputCase{.name = "end_of_input_at_a_letter_question_asks_again",
                                      .keys = fields + "\x04N\nC\n",
                                      .screen = line_prompts + fake_question + "EOF\n" + fake_hint +
                                                fake_question + operation_question,
                                      .request = "M7 alice bob 10 true\n"},
                    TerminalInputCase{
                        .name = "end_of_input_in_the_middle_of_a_line_keeps_the_answer",
                        .keys = "7\nalice\nbob\x04\x04"
                                "10\nN\nC\n",
                        .screen = line_prompts + fake_question + operation_question,
                        .request = "M7 alice bob 10 true\n"},
                    TerminalInputCase{.name = "read_error_at_a_letter_question_ends",
                                      .background = true,
                                      .screen = line_prompts + fake_question +
                                                "read /dev/stdin: input/output error\n"}),
    CaseName());

// A terminal left as `stty -icanon min 0 time 0` leaves it reports the end
// of input at once, with nothing typed: the client waits at the letter
// question for a key, idle, rather than reading again at once, and the
// keys then typed answer it.
TEST(TerminalWithoutMinimum, WaitsIdleAtALetterQuestion)
{
    FakeServer server;
    ASSERT_LISTENING(server);
    TerminalSession terminal(program_command("txclient"), false, {}, true);
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.wait_for(fake_question + "EOF\n")) << terminal.screen().substr(0, 1000);

    expect_idle(terminal.pid());
    terminal.type("N\nC\n");
    int status = terminal.finish();
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(terminal.screen().substr(0, 1000), line_prompts + fake_question + "EOF\n" +
                                                     fake_hint + fake_question +
                                                     operation_question);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, "M    true\n");
}

} // namespace
