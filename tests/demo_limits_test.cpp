// The demo transaction server under slow peers, a blocked log, few
// descriptors and little memory, and stopped while it waits: none of them
// stalls it.
#include "demo_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

using namespace std::string_literals;

// A connection that does not bring its whole line in time is dropped, and a
// rating among them answered, whether nothing comes, a byte now and then or
// half a line.
struct StalledCase {
    const char *name = "";
    std::string bytes; // sent at once, or a byte at a time every 50 ms
    bool trickle = false;
    std::string logged;
    std::string reply; // the answer on port 9000, if any
};

class DemoStalled : public Demo, public testing::WithParamInterface<StalledCase> {};

TEST_P(DemoStalled, IsDroppedInTime)
{
    const StalledCase &c = GetParam();
    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    Fd conn = connect_to(request_port);
    ASSERT_TRUE(conn);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        if (!c.trickle)
            return (void)send_all(conn.get(), c.bytes);
        for (int i = 0; i < 100 && !done && send_all(conn.get(), c.bytes); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });

    EXPECT_EQ(server_.next_line(), c.logged);
    done = true;
    sender.join();
    if (!c.reply.empty()) {
        EXPECT_EQ(reply_on(ln), c.reply);
        EXPECT_EQ(server_.next_line(), "  replied: " + c.reply.substr(0, c.reply.size() - 1));
    }
    expect_still_serving();
}

const std::string not_in_time = "no whole request within 300 ms";

INSTANTIATE_TEST_SUITE_P(
    Connections, DemoStalled,
    testing::Values(StalledCase{.name = "silent", .logged = "ignored: " + not_in_time},
                    StalledCase{.name = "trickling",
                                .bytes = "M",
                                .trickle = true,
                                .logged = "ignored: " + not_in_time},
                    StalledCase{.name = "half_a_rating",
                                .bytes = "N7 alice",
                                .logged = "rate: invalid: " + not_in_time,
                                .reply = "invalid: transaction 7: " + not_in_time + "\n"}),
    CaseName());

// A program that holds port 9000 with a full queue it never accepts:
// connecting there hangs.
struct StalledReplyPort {
    Fd holder = listen_on(reply_port);
    bool full = holder && listen(holder.get(), 0) == 0;
    Fd queued = full ? connect_to(reply_port) : Fd();
    explicit operator bool() const { return static_cast<bool>(queued); }
};

// The reply gives up in time and the server goes on.
TEST_F(Demo, GivesUpAStalledReply)
{
    StalledReplyPort stalled;
    ASSERT_TRUE(stalled);

    send_request("N7 alice bob 10 true\n");
    EXPECT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
    EXPECT_EQ(server_.next_line(), "  reply not delivered: Connection timed out");
    expect_still_serving();
}

// A server whose time limits are far longer than any test waits: what it
// does promptly, it does without waiting one out.
class DemoPatient : public Demo {
  protected:
    DemoPatient() : Demo({.limitMs = long_limit_ms}) {}
};

// Fifteen clients that trickle a byte at a time hold up only themselves.
TEST_F(DemoPatient, AnswersARatingWhileOthersTrickle)
{
    std::vector<Fd> slow;
    for (int i = 0; i < 15; ++i) {
        slow.push_back(connect_to(request_port));
        ASSERT_TRUE(slow.back());
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            for (const Fd &conn : slow)
                send_all(conn.get(), "M");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    auto start = Clock::now();
    std::string reply = rate("N7 alice bob 10 true\n");
    auto took = Clock::now() - start;
    done = true;
    trickle.join();

    EXPECT_EQ(reply, "unverified: transaction 7 was not created earlier\n");
    EXPECT_LT(took, prompt);
}

// Past its bound on connections, the oldest unfinished one is dropped.
TEST_F(DemoPatient, DropsTheOldestPastItsBound)
{
    std::vector<Fd> silent(64);
    std::generate(silent.begin(), silent.end(), [] { return connect_to(request_port); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send_request("N7 alice");

    EXPECT_EQ(server_.next_line(), "ignored: dropped as the oldest of 64 connections");
    silent.clear();
}

// What the server is waiting for when it is stopped.
enum class Pending { queuedRatings, stalledReplyPort, blockedLog };

struct StopCase {
    const char *name = "";
    Pending pending = Pending::queuedRatings;
};

class DemoStop : public DemoPatient, public testing::WithParamInterface<StopCase> {};

TEST_P(DemoStop, IsAtOnce)
{
    StalledReplyPort stalled;
    std::vector<Fd> queued;
    switch (GetParam().pending) {
    case Pending::queuedRatings:
        // With nobody listening on 9000, each rating is retried until its
        // time is up.
        for (int i = 0; i < 5; ++i) {
            queued.push_back(connect_to(request_port));
            send_all(queued.back().get(), "N7 alice bob 10 true\n");
        }
        break;
    case Pending::stalledReplyPort:
        ASSERT_TRUE(stalled);
        send_request("N7 alice bob 10 true\n");
        break;
    case Pending::blockedLog:
        // Nobody reads the log while a long invalid request is logged: a
        // line far longer than the pipe holds.
        send_request("M7 " + std::string(60000, '\x01') + "\n");
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    EXPECT_LT(server_.timed_stop(), prompt);
}

INSTANTIATE_TEST_SUITE_P(Waits, DemoStop,
                         testing::Values(StopCase{"with_ratings_queued", Pending::queuedRatings},
                                         StopCase{"while_the_reply_port_is_stalled",
                                                  Pending::stalledReplyPort},
                                         StopCase{"while_its_log_is_blocked", Pending::blockedLog}),
                         CaseName());

TEST_F(Demo, SurvivesItsLogReaderGoing)
{
    server_.close_log();
    send_request("M7 alice bob 10 true\n");

    EXPECT_EQ(rate("N7 alice bob 10 true\n"), "trusted: transaction 7 was created earlier\n");
}

// A log reader that stops reading costs only the log.
TEST_F(Demo, ServesWhileItsLogIsBlocked)
{
    send_request("M7 " + std::string(60000, '\x01') + "\n");
    send_request("M8 alice bob 10 true\n");

    EXPECT_EQ(rate("N8 alice bob 10 true\n"), "trusted: transaction 8 was created earlier\n");
}

// More connections than the server has descriptors, one after another: each
// is closed once served.
TEST(DemoUnderFewFiles, ClosesEveryConnection)
{
    DemoServer server({.openFiles = 12});
    ASSERT_EQ(server.started(), started_line);

    for (int i = 0; i < 30; ++i) {
        send_request("M" + std::to_string(i) + " alice bob 10 true\n");
        EXPECT_EQ(server.next_line().rfind("create: id=" + std::to_string(i) + " ", 0), 0u);
    }
}

TEST(DemoUnderFewFiles, WaitsWhileAcceptFails)
{
    // Standard streams and the listener leave no descriptor for a connection.
    DemoServer server({.openFiles = 4});
    if (server.started() != started_line)
        GTEST_SKIP() << "txserver-demo did not start: " << server.started();
    Fd conn = connect_to(request_port);
    ASSERT_TRUE(conn);

    EXPECT_EQ(server.next_line(), "accept failed: Too many open files; trying again");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    // Its exit status is not asked for: a sanitized server has no descriptor
    // left for its own report at exit.
    EXPECT_LT(server.timed_stop(), prompt);
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    // Logged once: the next line is the last.
    EXPECT_EQ(server.next_line(), "txserver-demo: stopped");
    // A server that spins would have used the whole half second.
    auto cpu = std::chrono::seconds(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
               std::chrono::microseconds(after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
               std::chrono::seconds(after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
               std::chrono::microseconds(after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    EXPECT_LT(cpu, std::chrono::milliseconds(250));
}

// Creates of distinct long IDs until its address space would run out: it
// refuses what passes its bounds, and goes on serving.
TEST(DemoUnderLittleMemory, RefusesCreatesAndServesOn)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    DemoServer server({.addressSpace = 100 << 20});
    ASSERT_EQ(server.started(), started_line);
    server.close_log();

    for (int i = 0; i < 1000; ++i)
        send_request("M" + std::to_string(i) + std::string(60000, 'x') + " alice bob 10 true\n");

    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    send_request("N1" + std::string(60000, 'x') + " alice bob 10 true\n");
    EXPECT_EQ(reply_on(ln),
              "trusted: transaction 1" + std::string(39, 'x') + "... was created earlier\n");
    EXPECT_EQ(server.stop(), 0);
}

TEST(DemoKeeps, ABoundedNumberOfTransactions)
{
    DemoServer server;
    ASSERT_EQ(server.started(), started_line);
    const std::string big(60000, 'x');

    std::string last;
    for (int i = 0; i < 300; ++i) {
        send_request("M" + std::to_string(i) + big + " alice bob 10 true\n");
        last = server.next_line();
    }
    EXPECT_EQ(
        last.rfind("create: refused: the transactions in memory would pass 16777216 bytes", 0), 0u)
        << last.substr(0, 100);
}

// A restart right after the server has dropped a connection, whose end
// lingers on port 8000, binds at once.
TEST(DemoRestart, BindsAtOnce)
{
    {
        DemoServer first;
        ASSERT_EQ(first.started(), started_line);
        Fd silent = connect_to(request_port);
        EXPECT_EQ(first.next_line(), "ignored: " + not_in_time);
    }
    DemoServer second;
    EXPECT_EQ(second.started(), started_line);
}

TEST_F(Demo, RatesForTheRealClient)
{
    ClientRun run = run_client("7\nalice\nbob\n10\nN\nR\n");

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: unverified: transaction 7 was not created earlier\n");
    EXPECT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
}

} // namespace
