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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using ::operator<<;

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr int wait_ms = 10000; // only a hung server takes this long

// The time limits the tests give the server, so as not to wait out its own
// 2 seconds; and a limit far longer than any test waits, for the tests that
// show that nothing waits one out.
constexpr int short_limit_ms = 300;
constexpr int long_limit_ms = 20000;

// A stop, or an answer, that takes less than this has waited out no limit.
constexpr auto prompt = std::chrono::milliseconds(1000);

struct DemoSetup {
    int limitMs = short_limit_ms;
    rlim_t openFiles = RLIM_INFINITY;
    rlim_t addressSpace = RLIM_INFINITY;
};

// txserver-demo on a pipe; stopped with SIGTERM at the end of the test.
class DemoServer {
  public:
    explicit DemoServer(DemoSetup setup = {})
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) < 0)
            return;
        out_ = Fd(out[0]);
        Fd writeEnd(out[1]);
        pid_ = spawn({.argv = {TXSERVER_DEMO_PATH},
                      .env = {"TXSERVER_DEMO_TIME_LIMIT_MS=" + std::to_string(setup.limitMs)},
                      .out = writeEnd.get(),
                      .err = writeEnd.get(),
                      .openFiles = setup.openFiles,
                      .addressSpace = setup.addressSpace});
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
    explicit Demo(DemoSetup setup = {}) : server_(setup) {}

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
        RatingCase{
            .name = "amount_ending_in_a_point",
            .request = "N7 alice bob 5. true\n",
            .reply = "suspicious: transaction 7 has an amount that is not a positive number\n"},
        RatingCase{
            .name = "amount_starting_with_a_point",
            .request = "N7 alice bob .5 true\n",
            .reply = "suspicious: transaction 7 has an amount that is not a positive number\n"},
        RatingCase{
            .name = "amount_zero",
            .request = "N7 alice bob 0 true\n",
            .reply = "suspicious: transaction 7 has an amount that is not a positive number\n"},
        RatingCase{.name = "amount_below_one",
                   .request = "N7 alice bob 0.5 true\n",
                   .reply = "unverified: transaction 7 was not created earlier\n"},
        RatingCase{.name = "id_of_40_bytes_in_full",
                   .request = "N" + std::string(40, '7') + " alice bob 10 true\n",
                   .reply = "unverified: transaction " + std::string(40, '7') +
                            " was not created earlier\n"},
        RatingCase{.name = "id_of_41_bytes_shortened",
                   .request = "N" + std::string(41, '7') + " alice bob 10 true\n",
                   .reply = "unverified: transaction " + std::string(40, '7') +
                            "... was not created earlier\n"},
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
    CaseName());

struct MalformedCase {
    const char *name = "";
    std::string bytes;
    std::string logged;
};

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
    CaseName());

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
    bool lineFeed = true;
    std::string logged; // the start of the log line
};

class DemoLineLimit : public Demo, public testing::WithParamInterface<LimitCase> {};

// The same limit holds whichever way the bytes arrive, with a line feed or
// without.
TEST_P(DemoLineLimit, IsExact)
{
    const LimitCase &c = GetParam();
    std::string line = create_line(c.size);
    if (!c.lineFeed)
        line.pop_back();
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
    EXPECT_EQ(logged.substr(0, c.logged.size()), c.logged) << logged.substr(0, 100);
}

const std::string too_long = "ignored: request longer than 65536 bytes";
const std::string no_line_feed = "ignored: no line feed before the end of the stream";

INSTANTIATE_TEST_SUITE_P(
    Sizes, DemoLineLimit,
    testing::Values(
        LimitCase{.name = "at_limit_whole", .size = 65536, .logged = "create: id=777"},
        LimitCase{
            .name = "at_limit_in_pieces", .size = 65536, .piece = 1000, .logged = "create: id=777"},
        LimitCase{.name = "over_limit_whole", .size = 65537, .logged = too_long},
        LimitCase{.name = "over_limit_in_pieces", .size = 65537, .piece = 1000, .logged = too_long},
        LimitCase{.name = "far_over_limit_whole", .size = 69000, .logged = too_long},
        LimitCase{
            .name = "far_over_limit_in_pieces", .size = 69000, .piece = 1000, .logged = too_long},
        LimitCase{.name = "at_limit_without_line_feed",
                  .size = 65536,
                  .lineFeed = false,
                  .logged = no_line_feed},
        LimitCase{.name = "over_limit_without_line_feed",
                  .size = 65537,
                  .lineFeed = false,
                  .logged = too_long}),
    CaseName());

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
    EXPECT_EQ(server.stop(), 0);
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

// The demo's server ends with the demo, however the demo ends: here its
// script is killed outright, as when a test fails or a terminal goes away.
TEST_F(DemoRun, ItsServerEndsWhenTheScriptIsKilled)
{
    {
        TerminalSession demo({"/bin/bash", DEMO_RUN_PATH, BUILD_DIR, log_});
        ASSERT_TRUE(demo.started());
        ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
        ASSERT_TRUE(connect_to(request_port));
    }
    auto deadline = Clock::now() + prompt;
    while (connect_to(request_port) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_FALSE(connect_to(request_port)) << "the demo server is still running";
}

// Where port 8000 is taken, the demo says by what, if the system tells.
TEST_F(DemoRun, SaysWhatHoldsPort8000)
{
    Fd holder = listen_on(request_port);
    ASSERT_TRUE(holder);
    TerminalSession demo({"/bin/bash", DEMO_RUN_PATH, BUILD_DIR, log_});
    ASSERT_TRUE(demo.started());

    EXPECT_NE(demo.finish(), 0);
    bool ssHere = run_quietly({"/usr/bin/env", "ss", "-V"}) == 0;
    std::string said = ssHere ? "Port 8000 is taken by txclient_tests (process " +
                                    std::to_string(getpid()) + "): not starting"
                              : "Port 8000 is taken";
    EXPECT_NE(demo.screen().find(said), std::string::npos) << demo.screen();
}

} // namespace
