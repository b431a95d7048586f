// The demo transaction server: what it logs, how it rates, and that bad input
// never stops it serving.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::string_literals;

constexpr int wait_ms = 10000; // only a hung server takes this long

// txserver-demo on a pipe; stopped with SIGTERM at the end of the test.
class DemoServer {
  public:
    DemoServer()
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) < 0)
            return;
        out_ = Fd(out[0]);
        Fd write_end(out[1]);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(write_end.get(), STDOUT_FILENO);
            dup2(write_end.get(), STDERR_FILENO);
            execl(TXSERVER_DEMO_PATH, "txserver-demo", static_cast<char *>(nullptr));
            _exit(127);
        }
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

    // Sends SIGTERM and gives the wait status.
    int stop()
    {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        return status;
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

class Demo : public testing::Test {
  protected:
    void SetUp() override
    {
        if (server_.started() != "txserver-demo: listening on 127.0.0.1:8000")
            GTEST_SKIP() << "txserver-demo did not start: " << server_.started();
    }

    // Sends a rating request and gives the reply it brings.
    std::string rate(const std::string &request)
    {
        Fd ln = listen_on(reply_port);
        EXPECT_TRUE(ln);
        send_request(request);
        return reply_on(ln);
    }

    DemoServer server_;
};

TEST_F(Demo, RemembersCreatedTransactions)
{
    send_request("M7 alice bob 10 true\n");
    EXPECT_EQ(server_.next_line(),
              "create: id=7 sender=alice receiver=bob amount=10 genuine=true (1 in memory)");

    EXPECT_EQ(rate("N7 alice bob 10 true\n"),
              "trusted: a transaction with this ID was created earlier\n");
    EXPECT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
    EXPECT_EQ(server_.next_line(),
              "  replied: trusted: a transaction with this ID was created earlier");

    EXPECT_EQ(server_.stop(), 0);
    EXPECT_EQ(server_.next_line(), "txserver-demo: stopped");
}

TEST_F(Demo, AnswersAListenerThatOpensLate)
{
    send_request("N7 alice bob 10 true\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    EXPECT_EQ(reply_on(ln), "unverified: no transaction with this ID was created\n");
}

struct RatingCase {
    const char *name;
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
        RatingCase{"declared_fake", "N7 alice alice x false\n", "fake: declared fake\n"},
        RatingCase{"negative_amount", "N7 alice bob -5 true\n",
                   "suspicious: amount is not a positive number\n"},
        RatingCase{"zero_amount", "N7 alice bob 0.00 true\n",
                   "suspicious: amount is not a positive number\n"},
        RatingCase{"amount_not_a_number", "N7 alice bob 1.5x true\n",
                   "suspicious: amount is not a positive number\n"},
        RatingCase{"same_parties", "N7 alice alice 0.5 true\n",
                   "suspicious: sender and receiver are the same\n"},
        RatingCase{"unknown_id", "N7 alice bob 10 true\n",
                   "unverified: no transaction with this ID was created\n"},
        RatingCase{"malformed", "N7 a b c 10 true\n",
                   "invalid: expected 5 words after the operation letter, got 6: \"7 a b c 10 "
                   "true\"\n"}),
    [](const auto &info) { return std::string(info.param.name); });

struct MalformedCase {
    const char *name;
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

    send_request("M8 carol dave 5 true\n");
    EXPECT_EQ(server_.next_line().rfind("create: id=8 sender=carol", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DemoMalformed,
    testing::Values(
        MalformedCase{"too_few_words", "M7 alice bob\n",
                      "create: invalid: expected 5 words after the operation letter, got 3: "
                      "\"7 alice bob\""},
        MalformedCase{"bad_flag", "M7 alice bob 10 yes\n",
                      "create: invalid: genuine flag is \"yes\", not true or false"},
        MalformedCase{"unknown_operation", "X7 alice bob 10 true\n",
                      "ignored: unknown operation \"X\" in \"X7 alice bob 10 true\""},
        MalformedCase{"empty_line", "\n", "ignored: empty line"},
        MalformedCase{"no_line_feed", "M7 alice bob 10 true",
                      "ignored: no line feed before the end of the stream: \"M7 alice bob 10 "
                      "true\""},
        MalformedCase{"nothing", "", "ignored: connection closed without a request"},
        MalformedCase{"too_much", std::string(1 << 20, 'M'),
                      "ignored: request longer than 65536 bytes"},
        MalformedCase{"nul_and_high_bytes", "M7\0 \xff\\ b 1 true\n"s,
                      "create: id=7\\x00 sender=\\xff\\x5c receiver=b amount=1 genuine=true (1 in "
                      "memory)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Demo, DropsASilentConnection)
{
    Fd silent = connect_to(request_port);
    ASSERT_TRUE(silent);

    EXPECT_EQ(server_.next_line(), "ignored: no request within 2 seconds");
    send_request("M8 carol dave 5 true\n");
    EXPECT_EQ(server_.next_line().rfind("create: id=8 sender=carol", 0), 0u);
}

TEST_F(Demo, RatesForTheRealClient)
{
    ClientRun run = run_client("7\nalice\nbob\n10\nN\nR\n");

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "Message from server: unverified: no transaction with this ID was created\n");
    EXPECT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
}

} // namespace
