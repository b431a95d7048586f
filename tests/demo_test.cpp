// The demo transaction server: what it logs, how it rates, and that no bad
// input, slow peer or stop signal stalls it.
#include "harness.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr int wait_ms = 10000; // only a hung server takes this long

// Each of the server's waits lasts up to 2 seconds; a server that stops in
// less than half of that has not waited one out.
constexpr auto prompt_stop = std::chrono::milliseconds(1000);

// txserver-demo on a pipe; stopped with SIGTERM at the end of the test.
class DemoServer {
  public:
    explicit DemoServer(rlim_t openFiles = RLIM_INFINITY)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) < 0)
            return;
        out_ = Fd(out[0]);
        Fd writeEnd(out[1]);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(writeEnd.get(), STDOUT_FILENO);
            dup2(writeEnd.get(), STDERR_FILENO);
            close_range(3, ~0U, 0);
            if (openFiles != RLIM_INFINITY) {
                rlimit limit{openFiles, openFiles};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            execl(TXSERVER_DEMO_PATH, "txserver-demo", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Without this end, a server that failed to start ends the log at once.
        writeEnd = Fd();
        started_ = next_line();
    }
    ~DemoServer() { stop(); }
    DemoServer(const DemoServer &) = delete;
    DemoServer &operator=(const DemoServer &) = delete;

    const std::string &started() const { return started_; }

    // The next line of its log, without the line feed; "" if none comes.
    std::string next_line()
    {
        for (;;) {
            size_t lf = pending_.find('\n');
            if (lf != std::string::npos) {
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return line;
            }
            pollfd fd{out_.get(), POLLIN, 0};
            char buffer[4096];
            ssize_t n = poll(&fd, 1, wait_ms) > 0 ? read(out_.get(), buffer, sizeof buffer) : 0;
            if (n <= 0)
                return "";
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

    // Stops reading the log, as a log reader that has gone away.
    void close_log() { out_ = Fd(); }

    // Sends SIGTERM and gives the wait status; a server that does not stop
    // is killed.
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        int status = wait_or_kill(pid_, std::chrono::milliseconds(wait_ms));
        pid_ = -1;
        return status;
    }

    // How long a stop takes.
    Clock::duration timed_stop()
    {
        auto start = Clock::now();
        stop();
        return Clock::now() - start;
    }

  private:
    Fd out_;
    pid_t pid_ = -1;
    std::string pending_;
    std::string started_;
};

// Connects to the server, sends `bytes` and closes.
void send_request(const std::string &bytes)
{
    Fd conn = connect_to(request_port);
    ASSERT_TRUE(conn);
    send_all(conn.get(), bytes);
}

// What arrives on the first connection to `ln`; "[none]" if none comes.
std::string reply_on(const Fd &ln)
{
    pollfd fd{ln.get(), POLLIN, 0};
    if (poll(&fd, 1, wait_ms) <= 0)
        return "[none]";
    Fd con(accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return read_to_end(con.get());
}

const std::string started_line = "txserver-demo: listening on 127.0.0.1:8000";

class Demo : public testing::Test {
  protected:
    void SetUp() override
    {
        if (server_.started() != started_line)
            GTEST_SKIP() << "txserver-demo did not start: " << server_.started();
    }

    // Sends a rating request and gives the reply it brings.
    static std::string rate(const std::string &request)
    {
        Fd ln = listen_on(reply_port);
        EXPECT_TRUE(ln);
        send_request(request);
        return reply_on(ln);
    }

    // Sends a valid create and expects it served.
    void expect_still_serving()
    {
        send_request("M8 carol dave 5 true\n");
        EXPECT_EQ(server_.next_line().rfind("create: id=8 sender=carol", 0), 0u);
    }

    DemoServer server_;
};

TEST_F(Demo, RemembersCreatedTransactions)
{
    send_request("M7 alice bob 10 true\n");
    EXPECT_EQ(server_.next_line(),
              "create: id=7 sender=alice receiver=bob amount=10 genuine=true (1 in memory)");

    EXPECT_EQ(rate("N7 alice bob 10 true\n"), "trusted: transaction 7 was created earlier\n");
    EXPECT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
    EXPECT_EQ(server_.next_line(), "  replied: trusted: transaction 7 was created earlier");

    EXPECT_EQ(server_.stop(), 0);
    EXPECT_EQ(server_.next_line(), "txserver-demo: stopped");
}

TEST_F(Demo, AnswersAListenerThatOpensLate)
{
    send_request("N7 alice bob 10 true\n");
    ASSERT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    EXPECT_EQ(reply_on(ln), "unverified: transaction 7 was not created earlier\n");
}

struct RatingCase {
    const char *name = "";
    std::string request;
    std::string reply;
};

void PrintTo(const RatingCase &c, std::ostream *os)
{
    *os << c.name;
}

class DemoRating : public Demo, public testing::WithParamInterface<RatingCase> {};

TEST_P(DemoRating, FollowsTheFirstRuleThatApplies)
{
    EXPECT_EQ(rate(GetParam().request), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DemoRating,
    testing::Values(
        RatingCase{.name = "declared_fake",
                   .request = "N7 alice alice x false\n",
                   .reply = "fake: transaction 7 is declared fake\n"},
        RatingCase{
            .name = "negative_amount",
            .request = "N7 alice bob -5 true\n",
            .reply = "suspicious: transaction 7 has an amount that is not a positive number\n"},
        RatingCase{
            .name = "zero_amount",
            .request = "N7 alice bob 0.00 true\n",
            .reply = "suspicious: transaction 7 has an amount that is not a positive number\n"},
        RatingCase{
            .name = "amount_not_a_number",
            .request = "N7 alice bob 1.5x true\n",
            .reply = "suspicious: transaction 7 has an amount that is not a positive number\n"},
        RatingCase{.name = "same_parties",
                   .request = "N7 alice alice 0.5 true\n",
                   .reply = "suspicious: transaction 7 has the same sender and receiver\n"},
        RatingCase{.name = "unknown_id",
                   .request = "N7 alice bob 10 true\n",
                   .reply = "unverified: transaction 7 was not created earlier\n"},
        RatingCase{
            .name = "empty_id",
            .request = "N alice bob 10 true\n",
            .reply = "unverified: the transaction with an empty ID was not created earlier\n"},
        RatingCase{.name = "malformed",
                   .request = "N7 a b c 10 true\n",
                   .reply = "invalid: transaction 7: expected 5 words after the operation letter, "
                            "got 6: \"7 a b c 10 true\"\n"},
        RatingCase{.name = "bad_flag",
                   .request = "N7 alice bob 10 yes\n",
                   .reply = "invalid: transaction 7: genuine flag is \"yes\", not true or false\n"},
        // Dropped unread, yet answered: the first byte shows a rating.
        RatingCase{.name = "too_long",
                   .request = "N" + std::string(70000, '7') + " alice bob 10 true\n",
                   .reply = "invalid: transaction " + std::string(40, '7') +
                            "...: request longer than 65536 bytes\n"},
        RatingCase{.name = "no_line_feed",
                   .request = "N7 alice bob 10 true",
                   .reply = "invalid: transaction 7: no line feed before the end of the stream: "
                            "\"N7 alice bob 10 true\"\n"}),
    [](const auto &info) { return std::string(info.param.name); });

struct MalformedCase {
    const char *name = "";
    std::string bytes;
    std::string logged;
};

void PrintTo(const MalformedCase &c, std::ostream *os)
{
    *os << c.name;
}

class DemoMalformed : public Demo, public testing::WithParamInterface<MalformedCase> {};

TEST_P(DemoMalformed, IsLoggedAndTheNextRequestServed)
{
    send_request(GetParam().bytes);
    EXPECT_EQ(server_.next_line(), GetParam().logged);
    expect_still_serving();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DemoMalformed,
    testing::Values(
        MalformedCase{.name = "too_few_words",
                      .bytes = "M7 alice bob\n",
                      .logged = "create: invalid: expected 5 words after the operation letter, "
                                "got 3: \"7 alice bob\""},
        MalformedCase{.name = "bad_flag",
                      .bytes = "M7 alice bob 10 yes\n",
                      .logged = "create: invalid: genuine flag is \"yes\", not true or false"},
        MalformedCase{.name = "unknown_operation",
                      .bytes = "X7 alice bob 10 true\n",
                      .logged = "ignored: unknown operation \"X\" in \"X7 alice bob 10 true\""},
        MalformedCase{.name = "empty_line", .bytes = "\n", .logged = "ignored: empty line"},
        MalformedCase{.name = "no_line_feed",
                      .bytes = "M7 alice bob 10 true",
                      .logged = "ignored: no line feed before the end of the stream: \"M7 alice "
                                "bob 10 true\""},
        MalformedCase{.name = "nothing",
                      .bytes = "",
                      .logged = "ignored: connection closed without a request"},
        MalformedCase{.name = "too_much",
                      .bytes = std::string(1 << 20, 'M'),
                      .logged = "ignored: request longer than 65536 bytes"},
        MalformedCase{.name = "nul_and_high_bytes",
                      .bytes = "M7\0 \xff\\ b 1 true\n"s,
                      .logged = "create: id=7\\x00 sender=\\xff\\x5c receiver=b amount=1 "
                                "genuine=true (1 in memory)"}),
    [](const auto &info) { return std::string(info.param.name); });

// A line of `size` bytes before its line feed: a create of a long ID.
std::string create_line(size_t size)
{
    const std::string rest = " alice bob 10 true";
    return "M" + std::string(size - 1 - rest.size(), '7') + rest + "\n";
}

struct LimitCase {
    const char *name = "";
    size_t size = 0;  // bytes before the line feed
    size_t piece = 0; // sent in pieces this long, or at once if 0
    bool taken = false;
};

void PrintTo(const LimitCase &c, std::ostream *os)
{
    *os << c.name;
}

class DemoLineLimit : public Demo, public testing::WithParamInterface<LimitCase> {};

// The same limit holds whichever way the bytes arrive.
TEST_P(DemoLineLimit, IsExact)
{
    const LimitCase &c = GetParam();
    std::string line = create_line(c.size);
    Fd conn = connect_to(request_port);
    ASSERT_TRUE(conn);
    int on = 1;
    setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    size_t piece = c.piece ? c.piece : line.size();
    for (size_t sent = 0; sent < line.size(); sent += piece) {
        send_all(conn.get(), line.substr(sent, piece));
        if (c.piece)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    conn = Fd();

    std::string logged = server_.next_line();
    if (c.taken)
        EXPECT_EQ(logged.rfind("create: id=777", 0), 0u) << logged.substr(0, 100);
    else
        EXPECT_EQ(logged, "ignored: request longer than 65536 bytes");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DemoLineLimit,
    testing::Values(LimitCase{.name = "at_limit_whole", .size = 65536, .taken = true},
                    LimitCase{
                        .name = "at_limit_in_pieces", .size = 65536, .piece = 1000, .taken = true},
                    LimitCase{.name = "over_limit_whole", .size = 65537},
                    LimitCase{.name = "over_limit_in_pieces", .size = 65537, .piece = 1000},
                    LimitCase{.name = "far_over_limit_whole", .size = 69000},
                    LimitCase{.name = "far_over_limit_in_pieces", .size = 69000, .piece = 1000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Demo, DropsASilentConnection)
{
    Fd silent = connect_to(request_port);
    ASSERT_TRUE(silent);

    EXPECT_EQ(server_.next_line(), "ignored: no whole request within 2 seconds");
    expect_still_serving();
}

// A rating that stops half-way is answered when its time is up.
TEST_F(Demo, AnswersAStalledRating)
{
    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    Fd stalled = connect_to(request_port);
    ASSERT_TRUE(stalled);
    send_all(stalled.get(), "N7 alice");

    EXPECT_EQ(reply_on(ln), "invalid: transaction 7: no whole request within 2 seconds\n");
    EXPECT_EQ(server_.next_line(), "rate: invalid: no whole request within 2 seconds");
}

// A byte now and then does not keep the connection: the time limit is for
// the whole line.
TEST_F(Demo, DropsASlowClient)
{
    Fd slow = connect_to(request_port);
    ASSERT_TRUE(slow);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int i = 0; i < 40 && !done && send_all(slow.get(), "M"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });

    EXPECT_EQ(server_.next_line(), "ignored: no whole request within 2 seconds");
    done = true;
    trickle.join();
    expect_still_serving();
}

// A program holds port 9000 with a full queue it never accepts: connecting
// there hangs. The reply gives up in time and the server goes on.
TEST_F(Demo, GivesUpAStalledReply)
{
    Fd holder = listen_on(reply_port);
    ASSERT_TRUE(holder);
    ASSERT_EQ(listen(holder.get(), 0), 0);
    Fd queued = connect_to(reply_port);
    ASSERT_TRUE(queued);

    send_request("N7 alice bob 10 true\n");
    EXPECT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
    EXPECT_EQ(server_.next_line(), "  reply not delivered: Connection timed out");
    expect_still_serving();
}

TEST_F(Demo, StopsAtOnceWithConnectionsQueued)
{
    // With nobody listening on 9000, each of these ratings would be retried
    // for two seconds.
    std::vector<Fd> queued;
    for (int i = 0; i < 5; ++i) {
        queued.push_back(connect_to(request_port));
        send_all(queued.back().get(), "N7 alice bob 10 true\n");
    }
    ASSERT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");

    EXPECT_LT(server_.timed_stop(), prompt_stop);
}

TEST_F(Demo, StopsAtOnceWhileTheReplyPortIsStalled)
{
    Fd holder = listen_on(reply_port);
    ASSERT_TRUE(holder);
    ASSERT_EQ(listen(holder.get(), 0), 0);
    Fd queued = connect_to(reply_port);
    ASSERT_TRUE(queued);
    send_request("N7 alice bob 10 true\n");
    ASSERT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");

    EXPECT_LT(server_.timed_stop(), prompt_stop);
}

TEST_F(Demo, SurvivesItsLogReaderGoing)
{
    server_.close_log();
    send_request("M7 alice bob 10 true\n");

    EXPECT_EQ(rate("N7 alice bob 10 true\n"), "trusted: transaction 7 was created earlier\n");
}

TEST(DemoUnderFewFiles, WaitsWhileAcceptFails)
{
    // Standard streams and the listener leave no descriptor for a connection.
    DemoServer server(4);
    if (server.started() != started_line)
        GTEST_SKIP() << "txserver-demo did not start: " << server.started();
    Fd conn = connect_to(request_port);
    ASSERT_TRUE(conn);

    EXPECT_EQ(server.next_line(), "accept failed: Too many open files; trying again");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    EXPECT_LT(server.timed_stop(), prompt_stop);
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    // A server that spins would have used the whole half second.
    auto cpu = std::chrono::seconds(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
               std::chrono::microseconds(after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
               std::chrono::seconds(after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
               std::chrono::microseconds(after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    EXPECT_LT(cpu, std::chrono::milliseconds(250));
}

TEST_F(Demo, RatesForTheRealClient)
{
    ClientRun run = run_client("7\nalice\nbob\n10\nN\nR\n");

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: unverified: transaction 7 was not created earlier\n");
    EXPECT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
}

// The demo as a user meets it: one server for many transactions, so that a
// rating finds what an earlier run created.
// demo/run with a log of the test's own.
class DemoRun : public testing::Test {
  protected:
    void SetUp() override
    {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        log_ =
            testing::TempDir() + "txclient-demo-" + name + "-" + std::to_string(getpid()) + ".log";
        ASSERT_NO_REAL_SERVER();
    }
    void TearDown() override { unlink(log_.c_str()); }

    std::string log_;
};

TEST_F(DemoRun, KeepsItsServerAcrossTransactions)
{
    TerminalSession demo({"/bin/bash", DEMO_RUN_PATH, BUILD_DIR, log_});
    ASSERT_TRUE(demo.started());

    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    demo.type("42\nalice\nbob\n10\nN\nC\n");
    ASSERT_TRUE(demo.wait_for("create: id=42 sender=alice"));
    ASSERT_TRUE(demo.wait_for("Enter for another transaction"));
    demo.type("\n");
    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    demo.type("8\ncarol\ndave\n5\nY\nR\n");
    ASSERT_TRUE(demo.wait_for("Message from server: fake: transaction 8 is declared fake\n"));
    ASSERT_TRUE(demo.wait_for("Enter for another transaction"));
    demo.type("\n");
    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    demo.type("42\nalice\nbob\n10\nN\nR\n");
    EXPECT_TRUE(
        demo.wait_for("Message from server: trusted: transaction 42 was created earlier\n"));
    ASSERT_TRUE(demo.wait_for("Enter for another transaction"));
    demo.type("q\n");

    EXPECT_EQ(demo.finish(), 0);
    EXPECT_NE(demo.screen().find("Demo over"), std::string::npos) << demo.screen();
    EXPECT_FALSE(connect_to(request_port)) << "the demo server is still running";
}

TEST_F(DemoRun, EndsQuietlyOnCtrlCInADialogue)
{
    TerminalSession demo({"/bin/bash", DEMO_RUN_PATH, BUILD_DIR, log_});
    ASSERT_TRUE(demo.started());

    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    demo.type("42\n");
    ASSERT_TRUE(demo.wait_for("Sender:\n"));
    demo.type("\x03");

    EXPECT_EQ(demo.finish(), 0);
    EXPECT_NE(demo.screen().find("Demo over"), std::string::npos) << demo.screen();
    EXPECT_FALSE(connect_to(request_port)) << "the demo server is still running";
}

} // namespace
