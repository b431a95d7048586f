// The demo transaction server under slow peers, a blocked log, few
// descriptors and little memory, and stopped while it waits: none of them
// stalls it.
#include "demo_server.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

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

    auto start = Clock::now();
    EXPECT_EQ(server_.next_line(), c.logged);
    // The limit counts from the connection, however the bytes trickle in.
    EXPECT_LT(Clock::now() - start, within(std::chrono::milliseconds(short_limit_ms * 2)));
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

// Without a limit of the test's, a connection has the server's own two
// seconds.
TEST(DemoDefaults, DropsASilentConnectionAfterTwoSeconds)
{
    DemoServer server({.limitMs = 0});
    ASSERT_EQ(server.started(), started_line);
    Fd silent = connect_to(request_port);
    ASSERT_TRUE(silent);

    EXPECT_EQ(server.next_line(), "ignored: no whole request within 2000 ms");
}

// The reply gives up in time and the server goes on.
TEST_F(Demo, GivesUpAStalledReply)
{
    StalledReplyPort stalled;
    ASSERT_TRUE(stalled);

    send_request("N7 alice bob 10 true\n");
    EXPECT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
    auto start = Clock::now();
    EXPECT_EQ(server_.next_line(), "  reply not delivered: Connection timed out");
    EXPECT_LT(Clock::now() - start, within(std::chrono::milliseconds(short_limit_ms * 2)));
    expect_still_serving();
}

// The range of local ports of the test's network namespace, narrowed while
// it lives.
class LocalPorts {
  public:
    explicit LocalPorts(const std::string &range)
    {
        Fd fd(open(path, O_RDWR | O_CLOEXEC));
        char was[64] = {};
        ssize_t n = fd ? pread(fd.get(), was, sizeof was - 1, 0) : -1;
        if (n > 0 &&
            pwrite(fd.get(), range.data(), range.size(), 0) == static_cast<ssize_t>(range.size()))
            was_.assign(was, static_cast<size_t>(n));
    }
    ~LocalPorts()
    {
        Fd fd(open(path, O_WRONLY | O_CLOEXEC));
        if (fd && !was_.empty())
            (void)!write(fd.get(), was_.data(), was_.size());
    }
    LocalPorts(const LocalPorts &) = delete;
    LocalPorts &operator=(const LocalPorts &) = delete;
    explicit operator bool() const { return !was_.empty(); }

  private:
    static constexpr const char *path = "/proc/sys/net/ipv4/ip_local_port_range";
    std::string was_;
};

// Another program that holds connections to 127.0.0.1:9000 from every local
// port leaves none for the server's connection back from 127.0.0.1; it
// connects from another loopback address instead. The ports are few here,
// in the test's own network namespace.
TEST_F(Demo, AnswersWhenEveryLocalPortIsHeld)
{
    ASSERT_NOT_EMULATED("the emulator refuses IP_BIND_ADDRESS_NO_PORT, which the server sets");
    LocalPorts narrowed("40000 40031");
    if (!narrowed)
        GTEST_SKIP() << "cannot narrow the local ports here";
    std::vector<Fd> held;
    {
        Fd holder = listen_on(reply_port);
        ASSERT_TRUE(holder);
        ASSERT_EQ(listen(holder.get(), 64), 0);
        for (Fd conn; (conn = connect_to(reply_port));)
            held.push_back(std::move(conn));
        ASSERT_EQ(held.size(), 32u);
        for (size_t i = 0, dialed = held.size(); i < dialed; ++i)
            held.push_back(Fd(accept4(holder.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    }

    EXPECT_EQ(rate("N7 alice bob 10 true\n"),
              "unverified: transaction 7 was not created earlier\n");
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

// The server's end of an answer's connection stays until the client has
// ended its own, so that a client that asks whose the connection is finds
// the server's socket, not one closed already. It then ends at once.
TEST_F(DemoPatient, KeepsAnAnswersConnectionUntilItsClientEndsIt)
{
    Fd kept = kept_answer();
    pollfd end{kept.get(), POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(poll(&end, 1, 100), 0) << "the server ended the connection first";
    shutdown(kept.get(), SHUT_WR);
    auto start = Clock::now();
    EXPECT_EQ(poll(&end, 1, wait_ms), 1);
    EXPECT_LT(Clock::now() - start, prompt);
    EXPECT_EQ(read_to_end(kept.get()), "");
}

// Where it cannot tell whose a listener is, an answer with nobody listening
// on port 9000 is tried again twenty times a second until its time is up.
TEST(DemoWithoutSocketDiagnostics, TriesARefusedAnswerAgain)
{
    if (const char *why = owner_lookup_cannot_be_taken())
        GTEST_SKIP() << why;
    DemoServer server({.limitMs = long_limit_ms, .withoutOwnerLookup = true});
    ASSERT_EQ(server.started(), started_line);
    send_request("N7 alice bob 10 true\n");
    ASSERT_EQ(server.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");

    expect_wakes_every(server.pid(), std::chrono::milliseconds(50));
}

// Past its bound on connections, the oldest unfinished request is dropped,
// and closed, not leaked. The answer being delivered has a descriptor of
// its own, outside the bound: with a rating waiting for a listener, 64 more
// connections fill the bound, and the next drops the oldest of them.
struct BoundCase {
    const char *name = "";
    bool answerWaiting = false;
};

class DemoBound : public DemoPatient, public testing::WithParamInterface<BoundCase> {};

TEST_P(DemoBound, DropsTheOldestRequest)
{
    // A listener whose queue is full: the answer's connection waits.
    StalledReplyPort stalled;
    if (GetParam().answerWaiting) {
        ASSERT_TRUE(stalled);
        send_request("N7 alice bob 10 true\n");
        ASSERT_EQ(server_.next_line().rfind("rate: id=7", 0), 0u);
    }
    std::vector<Fd> silent(64);
    std::generate(silent.begin(), silent.end(), [] { return connect_to(request_port); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    silent.push_back(connect_to(request_port));
    EXPECT_EQ(server_.next_line(), "ignored: dropped as the oldest of 64 connections");
    pollfd ended{silent.front().get(), POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, wait_ms), 1);
    EXPECT_EQ(read_to_end(silent.front().get()), "");
}

INSTANTIATE_TEST_SUITE_P(Bound, DemoBound,
                         testing::Values(BoundCase{.name = "requests"},
                                         BoundCase{.name = "with_an_answer_waiting",
                                                   .answerWaiting = true}),
                         CaseName());

// Under a soft limit of 64 open files, below the hard one, it holds as many
// requests as its README says: the limit less the descriptors open at its
// start (three standard streams, the listener, the socket diagnostics' and,
// for a log on a pipe or terminal, the log's own) and three: 56 with its log
// in a file, as make demo has it, and 55 on a pipe.
struct SoftLimitCase {
    const char *name = "";
    bool logToFile = false;
    size_t bound = 0;
};

class DemoAtASoftLimit : public testing::TestWithParam<SoftLimitCase> {};

TEST_P(DemoAtASoftLimit, HoldsTheBoundItStates)
{
    ASSERT_NOT_EMULATED("the emulator opens descriptors of its own, which the bound counts");
    DemoServer server({.limitMs = long_limit_ms,
                       .openFiles = 64,
                       .openFilesSoftOnly = true,
                       .logToFile = GetParam().logToFile});
    ASSERT_EQ(server.started(), started_line);
    std::vector<Fd> silent(GetParam().bound);
    std::generate(silent.begin(), silent.end(), [] { return connect_to(request_port); });
    silent.push_back(connect_to(request_port));
    EXPECT_EQ(server.next_line(), "ignored: dropped as the oldest of " +
                                      std::to_string(GetParam().bound) + " connections");
}

INSTANTIATE_TEST_SUITE_P(Logs, DemoAtASoftLimit,
                         testing::Values(SoftLimitCase{"in_a_file", true, 56},
                                         SoftLimitCase{"on_a_pipe", false, 55}),
                         CaseName());

// Ratings as fast as twelve programs can send them, until it is destroyed.
struct RatingFlood : Flood {
    RatingFlood()
        : Flood(12, [](const std::atomic<bool> &done) {
              while (!done)
                  send_all(connect_to(request_port).get(), "N7 alice bob 10 true\n");
          })
    {
    }
};

// What the server is waiting for when it is stopped.
enum class Pending { queuedRatings, stalledReplyPort, blockedLog };

struct StopCase {
    const char *name = "";
    Pending pending = Pending::queuedRatings;
};

class DemoStop : public DemoPatient, public testing::WithParamInterface<StopCase> {};

// A stop is at once: the server ends by itself, with no wait for a limit of
// its own, which here is longer than the test waits for it.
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
        // Nobody reads the log while a long create is logged: a line far
        // longer than the pipe holds.
        send_request(long_create);
        break;
    }
    int status = server_.stop();
    EXPECT_TRUE(WIFEXITED(status)) << "killed after " << wait_ms << " ms";
}

INSTANTIATE_TEST_SUITE_P(Waits, DemoStop,
                         testing::Values(StopCase{"with_ratings_queued", Pending::queuedRatings},
                                         StopCase{"while_the_reply_port_is_stalled",
                                                  Pending::stalledReplyPort},
                                         StopCase{"while_its_log_is_blocked", Pending::blockedLog}),
                         CaseName());

// Under a flood, a stop is at once too: the server serves at most what one
// turn of its loop has taken in, a rating and the answer it drops for each
// connection it holds. Its log is a file, which takes each turn's lines
// whole, so that none of an earlier turn waits when the stop comes.
TEST(DemoUnderAFlood, StopsAfterOneTurn)
{
    DemoServer server({.limitMs = long_limit_ms, .logToFile = true});
    ASSERT_EQ(server.started(), started_line);
    RatingFlood flood;
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(server.next_line(), "");

    std::vector<std::string> served = lines_after(
        server.pid(), server.log(), [&] { kill(server.pid(), SIGTERM); }, "txserver-demo: stopped",
        one_turn);

    EXPECT_LE(served.size(), one_turn);
    int status = server.stop();
    EXPECT_TRUE(WIFEXITED(status)) << "killed after " << wait_ms << " ms";
}

TEST_F(Demo, SurvivesItsLogReaderGoing)
{
    server_.close_log();
    send_request_and_wait("M7 alice bob 10 true\n");

    EXPECT_EQ(rate("N7 alice bob 10 true\n"), "trusted: transaction 7 was created earlier\n");
}

// A log reader that stops reading costs only the log.
TEST_F(Demo, ServesWhileItsLogIsBlocked)
{
    send_request(long_create);
    send_request_and_wait("M8 alice bob 10 true\n");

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

// While every descriptor is taken, accepting is tried again ten times a
// second, without a word more in the log, and a stop is at once.
TEST(DemoUnderFewFiles, WaitsWhileAcceptFails)
{
    // Standard streams, the listener and the socket diagnostics leave no
    // descriptor for a connection.
    DemoServer server({.openFiles = 5});
    if (server.started() != started_line)
        GTEST_SKIP() << "txserver-demo did not start: " << server.started();
    Fd conn = connect_to(request_port);
    ASSERT_TRUE(conn);

    EXPECT_EQ(server.next_line(), "accept failed: Too many open files; trying again");
    expect_wakes_every(server.pid(), std::chrono::milliseconds(100));
    // Its exit status is not asked for: a sanitized server has no descriptor
    // left for its own report at exit.
    EXPECT_LT(server.timed_stop(), prompt);
    // Logged once: the next line is the last.
    EXPECT_EQ(server.next_line(), "txserver-demo: stopped");
}

// Creates of distinct long IDs until its address space would run out: it
// refuses what passes its bounds, and goes on serving.
TEST(DemoUnderLittleMemory, RefusesCreatesAndServesOn)
{
    ASSERT_ADDRESS_SPACE_ITS_OWN();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    DemoServer server({.addressSpace = 100 << 20});
    ASSERT_EQ(server.started(), started_line);
    server.close_log();

    for (int i = 0; i < 1000; ++i)
        send_request_and_wait("M" + std::to_string(i) + std::string(60000, 'x') +
                              " alice bob 10 true\n");

    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    send_request("N1" + std::string(60000, 'x') + " alice bob 10 true\n");
    EXPECT_EQ(reply_on(ln),
              "trusted: transaction 1" + std::string(39, 'x') + "... was created earlier\n");
    EXPECT_EQ(server.stop(), 0);
}

// A request that memory cannot hold, on a connection just accepted, is
// closed at once and logged once, and its descriptor is not lost: its
// bytes come whole with the connection, and the allocation that would hold
// them fails. The limit is far longer than the test waits, so that only
// that close ends the connection.
TEST(DemoUnderLittleMemory, ClosesARequestItCannotHold)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator cannot be replaced by a preloaded one";
#endif
    // What holds a request's 65,536 bytes, and its end.
    constexpr size_t held = 65537;
    DemoServer server({.limitMs = long_limit_ms, .failAllocationOf = held});
    ASSERT_EQ(server.started(), started_line);
    size_t before = open_descriptors(server.pid());

    Fd conn = connect_to(request_port);
    ASSERT_TRUE(conn);
    send_all(conn.get(), "M7 " + std::string(held, 'a') + " bob 10 true\n");
    pollfd ended{conn.get(), POLLIN, 0};
    ASSERT_EQ(poll(&ended, 1, static_cast<int>(prompt.count())), 1) << "not closed";
    EXPECT_EQ(read_to_end(conn.get()), "");

    EXPECT_EQ(server.next_line(), "dropped: not enough memory to read a request");
    send_request("M8 carol dave 5 true\n");
    EXPECT_EQ(server.next_line().rfind("create: id=8 sender=carol", 0), 0u);
    EXPECT_EQ(open_descriptors(server.pid()), before);
}

// A log that is read as it is written costs no memory, however much passes
// through it: 400 lines of 240,000 bytes each, more than the address space.
TEST(DemoUnderLittleMemory, LogsMoreThanItHolds)
{
    ASSERT_ADDRESS_SPACE_ITS_OWN();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    DemoServer server({.addressSpace = 64 << 20});
    ASSERT_EQ(server.started(), started_line);
    for (int i = 0; i < 400; ++i) {
        send_request(long_create);
        std::string line = server.next_line();
        ASSERT_EQ(line.rfind(long_create_logged_start, 0), 0u) << "line " << i;
        ASSERT_EQ(line.size(), long_create_logged_size) << "line " << i;
    }
}

// Past 1 MiB of log waiting for a reader that does not read, lines are
// dropped: what the reader finds when it reads at last is no more than the
// bound and what the pipe held, then how many lines were dropped.
TEST(DemoLog, IsBoundedWhileNobodyReadsIt)
{
    DemoServer server;
    ASSERT_EQ(server.started(), started_line);
    // Each is logged as a line of 240,000 bytes in the step that closes its
    // connection, so all of them are in the log before the next request is
    // served.
    for (int i = 0; i < 40; ++i) {
        Fd conn = connect_to(request_port);
        ASSERT_TRUE(conn);
        send_all(conn.get(), long_create);
        read_to_end(conn.get());
    }
    send_request("M8 carol dave 5 true\n");

    size_t logged = 0;
    size_t lines = 0;
    for (std::string line = server.next_line(); line.rfind("create: id=8 ", 0) != 0;
         line = server.next_line(), ++lines) {
        ASSERT_NE(line, "") << "the log ended after " << logged << " bytes";
        logged += line.size() + 1;
    }
    EXPECT_GT(logged, (1u << 20) - 240000);
    EXPECT_LT(logged, (1u << 20) + (1u << 16));
    EXPECT_EQ(server.next_line(), "txserver-demo: " + std::to_string(40 - lines) +
                                      " log lines dropped while the log was not taking them");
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
    ClientRun run = run_client(rate_input);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: unverified: transaction 7 was not created earlier\n");
    EXPECT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
}

// The process that `parent` started; -1 if there is none, or not one only.
pid_t only_child_of(pid_t parent)
{
    std::string path =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    std::ifstream children(path);
    pid_t child = -1;
    pid_t another = -1;
    children >> child >> another;
    return another == -1 ? child : -1;
}

// Started with --parent by a shell, the server stops when the shell is
// killed, at once, also while ratings keep it busy: it serves at most what
// one turn of its loop has taken in. Its log is a file, as in the flood
// above.
TEST(DemoParent, ItsDeathStopsTheServerUnderAFlood)
{
    int out[2];
    ASSERT_TRUE(log_file(out));
    LogReader log{Fd(out[0]), true};
    Fd logEnd(out[1]);
    std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\" --parent $$ & wait", "sh"};
    std::vector<std::string> command = program_command("txserver-demo");
    argv.insert(argv.end(), command.begin(), command.end());
    // Its standard error too, so that a server that outlived the test would
    // hold none of the test's own descriptors.
    pid_t shell = spawn({.argv = argv, .out = logEnd.get(), .err = logEnd.get()});
    ASSERT_GT(shell, 0);
    logEnd = Fd();
    ASSERT_EQ(listening_line(log), started_line);
    pid_t server = only_child_of(shell);
    ASSERT_GT(server, 0);
    std::optional<RatingFlood> flood;
    flood.emplace();
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(log.next_line(), "");

    std::vector<std::string> served = lines_after(
        server, log,
        [shell] {
            kill(shell, SIGKILL);
            waitpid(shell, nullptr, 0);
        },
        "txserver-demo: stopped", one_turn);

    EXPECT_LE(served.size(), one_turn);
    flood.reset();
    auto deadline = Clock::now() + prompt;
    while (connect_to(request_port) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(connect_to(request_port)) << "the server still listens";
}

// A parent that is not the server's own, or has gone already, is refused:
// the server would never see it end.
// Options it cannot follow give the usage line and status 2, and nothing
// starts: a --parent without a PID, with a word, with a process that is not
// its parent or that does not exist, or an option it does not know; and a
// time limit that is not a whole number of milliseconds from 1 to an hour,
// which says so first.
struct OptionsCase {
    const char *name = "";
    std::vector<std::string> options;
    const char *limit = nullptr; // TXSERVER_DEMO_TIME_LIMIT_MS, where set
};

const std::string limit_line = "txserver-demo: TXSERVER_DEMO_TIME_LIMIT_MS must be a whole number "
                               "of milliseconds from 1 to 3600000\n";

class DemoOptions : public testing::TestWithParam<OptionsCase> {};

TEST_P(DemoOptions, GiveTheUsageLine)
{
    std::vector<std::string> argv = program_command("txserver-demo");
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    std::vector<std::string> env;
    if (GetParam().limit)
        env.push_back("TXSERVER_DEMO_TIME_LIMIT_MS=" + std::string(GetParam().limit));
    pid_t pid = spawn({.argv = argv, .env = env, .out = writeEnd.get(), .err = writeEnd.get()});
    ASSERT_GT(pid, 0);
    writeEnd = Fd();

    std::string said = read_to_end(readEnd.get());
    int status = wait_or_kill(pid, std::chrono::milliseconds(wait_ms));

    EXPECT_EQ(said, (GetParam().limit ? limit_line : "") +
                        "usage: txserver-demo [--parent PID], started by PID\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Wrong, DemoOptions,
    testing::Values(OptionsCase{"parent_without_a_pid", {"--parent"}},
                    OptionsCase{"parent_a_word", {"--parent", "me"}},
                    OptionsCase{"parent_another_process", {"--parent", "1"}},
                    OptionsCase{"parent_that_does_not_exist", {"--parent", "2147483647"}},
                    OptionsCase{"unknown_option", {"--verbose"}},
                    OptionsCase{"too_many", {"--parent", "1", "2"}},
                    OptionsCase{"limit_zero", {}, "0"}, OptionsCase{"limit_negative", {}, "-5"},
                    OptionsCase{"limit_a_word", {}, "abc"},
                    OptionsCase{"limit_past_a_long", {}, "9223372036854775807"},
                    OptionsCase{"limit_of_centuries", {}, "10000000000000"}),
    CaseName());

// Each stop signal stops it at once, with its last line logged: idle, under
// a flood of ratings, and where it was started with the signals blocked.
enum class StopWhile { idle, flooded, startedBlocked };

struct SignalCase {
    const char *name = "";
    int signal = SIGTERM;
    StopWhile state = StopWhile::idle;
};

class DemoSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(DemoSignals, StopItAtOnce)
{
    const SignalCase &c = GetParam();
    DemoServer server({.limitMs = long_limit_ms,
                       .logToFile = true,
                       .stopSignalsBlocked = c.state == StopWhile::startedBlocked});
    ASSERT_EQ(server.started(), started_line);
    std::optional<RatingFlood> flood;
    if (c.state == StopWhile::flooded) {
        flood.emplace();
        ASSERT_NE(server.next_line(), "");
    }

    std::vector<std::string> served = lines_after(
        server.pid(), server.log(), [&] { kill(server.pid(), c.signal); }, "txserver-demo: stopped",
        one_turn);

    EXPECT_LE(served.size(), one_turn) << "its stop was not seen";
    // One that did not stop is killed, and has not exited.
    int status = wait_or_kill(server.pid(), prompt);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, DemoSignals,
    testing::Values(SignalCase{"sigint_idle", SIGINT}, SignalCase{"sigterm_idle", SIGTERM},
                    SignalCase{"sighup_idle", SIGHUP},
                    SignalCase{"sigint_flooded", SIGINT, StopWhile::flooded},
                    SignalCase{"sigterm_flooded", SIGTERM, StopWhile::flooded},
                    SignalCase{"sighup_flooded", SIGHUP, StopWhile::flooded},
                    SignalCase{"sigint_started_blocked", SIGINT, StopWhile::startedBlocked},
                    SignalCase{"sigterm_started_blocked", SIGTERM, StopWhile::startedBlocked},
                    SignalCase{"sighup_started_blocked", SIGHUP, StopWhile::startedBlocked}),
    CaseName());

// A log on a terminal that nobody reads: a terminal's write can wait even
// after poll said it could be written, so the log writes through a
// description of its own that never waits. Ratings are answered and a stop
// is at once.
TEST(DemoOnATerminal, ServesAndStopsWhileNobodyReadsIt)
{
    DemoOnATerminal demo = demo_on_a_terminal();
    pid_t pid = demo.pid;
    ASSERT_GT(pid, 0);
    demo.terminal = Fd();
    auto deadline = Clock::now() + within(std::chrono::seconds(5));
    while (!Fd(connect_to(request_port)) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 4; ++i)
        send_request(long_create);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    auto start = Clock::now();
    send_request("N7 alice bob 10 true\n");
    EXPECT_EQ(reply_on(ln), "trusted: transaction 7 was created earlier\n");
    EXPECT_LT(Clock::now() - start, prompt);
    start = Clock::now();
    kill(pid, SIGTERM);
    int status = wait_or_kill(pid, std::chrono::milliseconds(wait_ms));
    EXPECT_LT(Clock::now() - start, prompt);
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

} // namespace
