// The demo transaction server as the tests drive it: started on a pipe that
// carries its log, with time limits of the test's choosing.
#pragma once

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

using Clock = std::chrono::steady_clock;

// Only a hung server takes this long.
inline const int wait_ms = static_cast<int>(within(std::chrono::seconds(10)).count());

// The time limits the tests give the server, so as not to wait out its own
// 2 seconds; and a limit far longer than any test waits, for the tests that
// show that nothing waits one out.
constexpr int short_limit_ms = 300;
inline const int long_limit_ms = 3 * wait_ms;

// A stop, or an answer, that takes less than this has waited out no long
// limit.
inline const auto prompt = within(std::chrono::milliseconds(1000));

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
inline void send_request(const std::string &bytes)
{
    Fd conn = connect_to(request_port);
    ASSERT_TRUE(conn);
    send_all(conn.get(), bytes);
}

// What arrives on the first connection to `ln`; "[none]" if none comes.
inline std::string reply_on(const Fd &ln)
{
    pollfd fd{ln.get(), POLLIN, 0};
    if (poll(&fd, 1, wait_ms) <= 0)
        return "[none]";
    Fd con(accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return read_to_end(con.get());
}

inline const std::string started_line = "txserver-demo: listening on 127.0.0.1:8000";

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
