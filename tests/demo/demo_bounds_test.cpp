// The demo server against what any local user can send it: bursts that
// pass its bound, a rating whose answer would reach the next rating's
// client, a flood of long lines to a file log, and the other addresses of
// the loopback. It stays within its bounds and serves on.
#include "demo_server.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

// A burst of ratings past the bound, with nobody on port 9000 to take the
// answers, under a limit on open files that the poll set once passed.
struct BurstCase {
    const char *name = "";
    rlim_t openFiles = RLIM_INFINITY;
    int ratings = 0;
};

class DemoBurst : public testing::TestWithParam<BurstCase> {};

TEST_P(DemoBurst, LeavesItServingAndIdle)
{
    // Its time limit scaled as the test's bounds are: under load or
    // emulation the burst takes longer to send.
    DemoServer server(
        {.limitMs = static_cast<int>(within(std::chrono::milliseconds(short_limit_ms)).count()),
         .openFiles = GetParam().openFiles});
    ASSERT_EQ(server.started(), started_line);

    for (int i = 0; i < GetParam().ratings; ++i)
        send_request("N" + std::to_string(i) + " alice bob 10 true\n");
    send_request("M99 carol dave 5 true\n");

    // The create after the burst is served, and the last answer given up
    // within its time limit, before or after it; then nothing is due.
    bool created = false;
    bool givenUp = false;
    for (std::string line = server.next_line(); !line.empty(); line = server.next_line()) {
        created = created || line.rfind("create: id=99 ", 0) == 0;
        givenUp = givenUp || line.rfind("  reply not delivered: ", 0) == 0;
        if (created && givenUp)
            break;
    }
    EXPECT_TRUE(created);
    EXPECT_TRUE(givenUp);
    expect_idle(server.pid());
}

INSTANTIATE_TEST_SUITE_P(Limits, DemoBurst,
                         testing::Values(BurstCase{"at_64_open_files", 64, 300},
                                         BurstCase{"at_1024_open_files", 1024, 3000}),
                         CaseName());

// Connections that another program keeps opening, `bytes` sent on each,
// held open until the server drops them, until it is destroyed.
struct ConnectionFlood : Flood {
    explicit ConnectionFlood(const std::string &bytes)
        : Flood(4, [bytes](const std::atomic<bool> &done) {
              std::vector<Fd> held;
              while (!done) {
                  held.push_back(connect_to(request_port));
                  send_all(held.back().get(), bytes);
                  if (held.size() > 100)
                      held.erase(held.begin());
              }
          })
    {
    }
};

// Ratings while another program floods the server with connections it
// keeps open: silent ones, under a limit on open files that leaves fewer
// descriptors than the bound once assumed, or ones that begin a rating and
// never end it. Every rating is answered, and never with an empty line:
// under silent ones with its own answer; under begun ratings perhaps with
// one of theirs, as a newer rating's answer goes to port 9000. The oldest
// connection is dropped before accept can fail for want of descriptors.
// Each rating comes with its connection.
struct FloodCase {
    const char *name = "";
    std::string bytes;
    rlim_t openFiles = RLIM_INFINITY;
};

class DemoUnderConnectionFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(DemoUnderConnectionFlood, AnswersEveryRating)
{
    if (!let_requests_come_whole())
        GTEST_SKIP() << "TCP Fast Open cannot be set in the test's network";
    DemoServer server({.openFiles = GetParam().openFiles, .logToFile = true});
    ASSERT_EQ(server.started(), started_line);
    auto flood = std::make_unique<ConnectionFlood>(GetParam().bytes);

    for (int i = 0; i < 10; ++i) {
        Fd ln = listen_on(reply_port);
        ASSERT_TRUE(ln);
        // Whole before the server can accept it, however loaded the machine:
        // a connection accepted before its first byte is not yet a rating,
        // and the flood may have it dropped as the oldest.
        send_request_whole("N7 alice bob 10 true\n");
        std::string answer = reply_on(ln);
        if (GetParam().bytes.empty()) {
            EXPECT_EQ(answer, "unverified: transaction 7 was not created earlier\n") << i;
        } else {
            EXPECT_TRUE(answer == "unverified: transaction 7 was not created earlier\n" ||
                        answer.rfind("invalid: ", 0) == 0)
                << i << ": " << answer;
            EXPECT_EQ(answer.back(), '\n') << i << ": " << answer;
        }
    }
    flood.reset();
    server.stop();
    for (std::string line = server.next_line(); !line.empty() && line != "txserver-demo: stopped";
         line = server.next_line())
        ASSERT_EQ(line.rfind("accept failed", 0), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Floods, DemoUnderConnectionFlood,
                         testing::Values(FloodCase{.name = "silent_at_64_open_files",
                                                   .openFiles = 64},
                                         FloodCase{.name = "begun_ratings", .bytes = "N"}),
                         CaseName());

// With port 9000 held by a program that never accepts, each answer's
// connection hangs until its time is up; a burst of ratings holds no more
// descriptors than the bound, and creates among them are served.
TEST(DemoStalledAnswers, HoldNoMoreThanTheBound)
{
    StalledReplyPort stalled;
    ASSERT_TRUE(stalled);
    DemoServer server({.limitMs = long_limit_ms});
    ASSERT_EQ(server.started(), started_line);

    for (int i = 0; i < 200; ++i) {
        send_request("N" + std::to_string(i) + " alice bob 10 true\n");
        if (i % 20 == 0)
            send_request("M" + std::to_string(i) + " carol dave 5 true\n");
    }
    send_request("M999 carol dave 5 true\n");
    int creates = 0;
    for (std::string line = server.next_line(); !line.empty(); line = server.next_line()) {
        creates += line.rfind("create: id=", 0) == 0;
        if (line.rfind("create: id=999 ", 0) == 0)
            break;
    }

    EXPECT_EQ(creates, 11);
    // The standard streams, the listener, the log's own description and the
    // bound of 64 connections.
    EXPECT_LE(open_descriptors(server.pid()), 4u + 1 + 64);
}

// An earlier answer is still being tried again, its own client gone, when
// a newer rating comes while the server is held up. Only a server that
// cannot tell whose a listener is tries an answer to nobody again.
class DemoNewerRating : public Demo {
  protected:
    DemoNewerRating() : Demo({.limitMs = long_limit_ms, .withoutOwnerLookup = true}) {}
    void SetUp() override
    {
        if (const char *why = owner_lookup_cannot_be_taken())
            GTEST_SKIP() << why;
        Demo::SetUp();
    }
};

// The client sends its rating only while it holds port 9000, so once a
// newer rating has come, an older answer could reach only the wrong client:
// it is dropped, and logged as such.
TEST_F(DemoNewerRating, GetsItsOwnAnswerOnly)
{
    send_request("NA7 alice bob 10 true\n");
    ASSERT_EQ(server_.next_line().rfind("rate: id=A7 ", 0), 0u);
    kill(server_.pid(), SIGSTOP);
    Fd ln = listen_on(reply_port);
    send_request("NB7 alice bob 10 true\n");
    kill(server_.pid(), SIGCONT);

    EXPECT_EQ(reply_on(ln), "unverified: transaction B7 was not created earlier\n");
    EXPECT_EQ(server_.next_line(),
              "  reply not delivered: a newer rating came first, whose client holds port 9000");
    EXPECT_EQ(server_.next_line().rfind("rate: id=B7 ", 0), 0u);
}

// No later request holds an answer back, whoever sent it: one that stays
// silent, coming in the rating's own turn while the server is held up, is
// still open when the answer has come, well within the long time limit.
TEST(DemoBesideASilentRequest, AnswersAtOnce)
{
    DemoServer server({.limitMs = long_limit_ms});
    ASSERT_EQ(server.started(), started_line);
    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    kill(server.pid(), SIGSTOP);
    send_request("NA7 alice bob 10 true\n");
    Fd silent = connect_to(request_port);
    ASSERT_TRUE(silent);
    kill(server.pid(), SIGCONT);

    auto asked = Clock::now();
    EXPECT_EQ(reply_on(ln), "unverified: transaction A7 was not created earlier\n");
    EXPECT_LT(Clock::now() - asked, prompt);
    EXPECT_EQ(server.next_line().rfind("rate: id=A7 ", 0), 0u);
    EXPECT_EQ(server.next_line(), "  replied: unverified: transaction A7 was not created earlier");
}

// A file takes every line, however many long ones come in one turn: here
// twenty, of 240,000 bytes each, that all arrive while the server is held
// up, with short creates among them.
TEST(DemoFileLog, KeepsEveryLine)
{
    DemoServer server({.logToFile = true});
    ASSERT_EQ(server.started(), started_line);
    kill(server.pid(), SIGSTOP);
    for (int i = 0; i < 20; ++i) {
        send_request(long_create);
        send_request("M" + std::to_string(i) + " carol dave 5 true\n");
    }
    kill(server.pid(), SIGCONT);
    send_request("M99 carol dave 5 true\n");

    int longOnes = 0;
    int shortOnes = 0;
    for (std::string line = server.next_line(); line.rfind("create: id=99 ", 0) != 0;
         line = server.next_line()) {
        ASSERT_NE(line, "") << longOnes << " long and " << shortOnes << " short lines came";
        longOnes += line.rfind(long_create_logged_start, 0) == 0;
        shortOnes +=
            line.rfind("create: id=", 0) == 0 && line.find(" sender=carol ") != std::string::npos;
    }
    EXPECT_EQ(longOnes, 20);
    EXPECT_EQ(shortOnes, 20);
}

// The server listens on 127.0.0.1 alone, not on the rest of the loopback
// nor on any other interface.
TEST_F(Demo, ListensOn127001Only)
{
    Fd conn(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(request_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);

    EXPECT_NE(connect(conn.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// A log reader that has gone costs nothing more: the server neither fails
// nor spins on a log it can no longer write.
TEST_F(Demo, IsIdleOnceItsLogReaderHasGone)
{
    server_.close_log();
    send_request_and_wait("M7 alice bob 10 true\n");
    EXPECT_EQ(rate("N7 alice bob 10 true\n"), "trusted: transaction 7 was created earlier\n");

    expect_idle(server_.pid());
}

// Started with the stop signals blocked, as by a parent that blocks them,
// it still stops at once: here while it waits with nothing due.
TEST(DemoStarted, WithItsStopSignalsBlockedStopsAtOnce)
{
    DemoServer server({.limitMs = long_limit_ms, .stopSignalsBlocked = true});
    ASSERT_EQ(server.started(), started_line);
    send_request("M7 alice bob 10 true\n");
    ASSERT_EQ(server.next_line().rfind("create: id=7 ", 0), 0u);

    EXPECT_LT(server.timed_stop(), prompt);
}

// A terminal with little room left: poll says it can be written, but a
// write of a pipe's worth would wait there until someone reads. The log
// writes through a description that never waits, so ratings are answered.
TEST(DemoOnATerminal, ServesWhenItHasLittleRoom)
{
    DemoOnATerminal demo = demo_on_a_terminal();
    ASSERT_GT(demo.pid, 0);
    int master = demo.screen.get();
    LogReader shown{Fd(dup(master))};
    ASSERT_EQ(listening_line(shown).rfind(started_line, 0), 0u);
    // Filled through a description of the test's own, then a little read.
    Fd filler(open(ptsname(master), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(filler);
    const std::string block(1024, 'x');
    while (write(filler.get(), block.data(), block.size()) > 0) {
    }
    // The terminal may take no more until more than a little has been read.
    char some[1024];
    pollfd writable{demo.terminal.get(), POLLOUT, 0};
    do {
        ASSERT_GT(read(master, some, sizeof some), 0);
    } while (poll(&writable, 1, 0) == 0);

    send_request_and_wait(long_create);
    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    send_request("N7 alice bob 10 true\n");
    EXPECT_EQ(reply_on(ln), "trusted: transaction 7 was created earlier\n");
    kill(demo.pid, SIGTERM);
    EXPECT_TRUE(WIFEXITED(wait_or_kill(demo.pid, std::chrono::milliseconds(wait_ms))));
}

} // namespace
