// The rating: the server's answer on the reply port and how it is printed.
#include "fake_server.h"
#include "harness.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

using namespace std::string_literals;

struct ReplyCase {
    const char *name = "";
    std::string reply;  // what the server sends before it closes
    std::string output; // what the client must print
};

class Reply : public testing::TestWithParam<std::tuple<ReplyCase, ReplyTime>> {};

TEST_P(Reply, IsPrintedAsReceived)
{
    const auto &[c, replyTime] = GetParam();
    FakeServer server({.replyTime = replyTime, .reply = c.reply});
    ASSERT_LISTENING(server);

    ClientRun run = run_client(rate_input);
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, dialogue_prompts());
    EXPECT_TRUE(run.out == c.output)
        << "printed " << run.out.size()
        << " bytes: " << testing::PrintToString(run.out.substr(0, 200));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, "N7 alice bob 10 true\n");
    EXPECT_EQ(requests[0].replyError, "");
}

const std::string long_reply(200000, 'r');

INSTANTIATE_TEST_SUITE_P(
    Replies, Reply,
    testing::Combine(
        testing::Values(
            ReplyCase{.name = "one_line", .reply = "ok\n", .output = "Message from server: ok\n"},
            ReplyCase{
                .name = "only_first_line", .reply = "a\nb\n", .output = "Message from server: a\n"},
            ReplyCase{.name = "empty", .reply = "", .output = "Message from server: "},
            ReplyCase{.name = "no_line_feed",
                      .reply = "partial",
                      .output = "Message from server: partial"},
            ReplyCase{.name = "longer_than_buffer",
                      .reply = long_reply + "\nrest",
                      .output = "Message from server: " + long_reply + "\n"},
            ReplyCase{.name = "bytes_as_received",
                      .reply = "\0\r\xff%d %s\n"s,
                      .output = "Message from server: \0\r\xff%d %s\n"s}),
        testing::Values(ReplyTime::atOnce, ReplyTime::afterClose)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == ReplyTime::atOnce ? "_at_once" : "_after_close");
    });

// A line too long for the socket buffers keeps the client writing while a
// connection comes to the reply port: the listener is there to take it, but
// what comes before the line's last byte cannot be the answer to it. The
// answer that follows the line is taken.
TEST(Ratings, ListenerIsOpenWhileTheLineIsWritten)
{
    FakeServer server(
        {.replyTime = ReplyTime::afterLine, .reply = "ok\n", .earlyReply = "early\n"});
    ASSERT_LISTENING(server);
    const std::string id(more_than_the_socket_buffers_hold(), '7');

    ClientRun run = run_client(id + "\nalice\nbob\n10\nN\nR\n");
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(run.out, "Message from server: ok\n");
    EXPECT_EQ(run.err, dialogue_prompts() +
                           "refused a reply that came before the request was sent; still waiting "
                           "for the server\n");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].earlyError, "");
    EXPECT_EQ(requests[0].replyError, "");
    EXPECT_TRUE(requests[0].bytes == "N" + id + " alice bob 10 true\n");
}

// Port 9000 listens on 127.0.0.1 alone: whatever else reaches this machine,
// on its other addresses, finds nothing there.
TEST(Ratings, ListenerTakesOnlyTheLoopbackAddress)
{
    int refusal = 0;
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = "ok\n"};
    setup.beforeReply = [&] {
        Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in other{};
        other.sin_family = AF_INET;
        other.sin_port = htons(reply_port);
        other.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1); // 127.0.0.2, on the same device
        bool connected =
            connect(sock.get(), reinterpret_cast<sockaddr *>(&other), sizeof other) == 0;
        refusal = connected ? 0 : errno;
    };
    FakeServer server(setup);
    ASSERT_LISTENING(server);

    ClientRun run = run_client(rate_input);
    server.stop();

    EXPECT_EQ(run.out, "Message from server: ok\n");
    EXPECT_EQ(refusal, ECONNREFUSED);
}

// Through a pipe a long wait is not told: scripts see the bytes they always
// did. The client is stopped two seconds after a terminal would have been
// told; all the while it waits, it uses next to no processor time.
TEST(Ratings, AWaitIsNotToldThroughAPipe)
{
    FakeServer server; // it never answers
    ASSERT_LISTENING(server);
    std::thread stopper;
    ClientSetup setup;
    setup.input = rate_input;
    setup.started = [&stopper](pid_t pid) {
        stopper = std::thread([pid] {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            kill(pid, SIGTERM);
        });
    };

    ClientRun run = run_client(setup);
    stopper.join();
    server.stop();

    EXPECT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, dialogue_prompts());
    // A client that spins while it waits uses a second or more.
    EXPECT_LT(run.cpu, within(std::chrono::milliseconds(250)));
}

// The client closes the reply connection first, so its end lingers on port
// 9000 while the next rating binds it.
TEST(Ratings, BackToBackBothAnswered)
{
    FakeServer server({.replyTime = ReplyTime::atOnce, .reply = "ok\n"});
    ASSERT_LISTENING(server);

    ClientRun first = run_client(rate_input);
    ClientRun second = run_client(rate_input);
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(first.out, "Message from server: ok\n");
    EXPECT_EQ(second.out, "Message from server: ok\n");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].replyError, "");
}

} // namespace
