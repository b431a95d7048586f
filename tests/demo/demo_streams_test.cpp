// The demo server where its standard streams are not a developer's
// terminal: closed when it starts, a full device, a file at its size limit.
#include "demo_server.h"

#include <sys/resource.h>

#include <regex>

namespace {

// Started with standard input and output closed, it makes them /dev/null
// before its first socket, so that no socket takes descriptor 1, where the
// log writes: an answer is the answer, and another program's connection
// gets nothing of the log. It says once, on standard error, that it logs
// nothing.
TEST(DemoWithClosedStreams, LogsIntoNoConnection)
{
    DemoServer server({.limitMs = long_limit_ms, .closedStdinAndStdout = true});
    ASSERT_EQ(server.started(), "txserver-demo: standard output is closed: no log");
    Fd other = connect_to(request_port);
    ASSERT_TRUE(other);
    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    send_request_and_wait("M7 alice bob 10 true\n");
    send_request("N7 alice bob 10 true\n");

    EXPECT_EQ(reply_on(ln), "trusted: transaction 7 was created earlier\n");
    pollfd logged{other.get(), POLLIN, 0};
    EXPECT_EQ(poll(&logged, 1, 0), 0) << "the log reached another program's connection";
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.next_line(), "") << "more than one line on standard error";
}

// The processor time of a server whose log writes all fail, while nothing
// comes: a log retried on every turn would take all it is given.
TEST(DemoOnAFullDevice, IsIdle)
{
    DemoServer server({.logToDevFull = true});
    ASSERT_EQ(server.started(), started_line);
    for (int i = 0; i < 20; ++i)
        send_request_and_wait("M" + std::to_string(i) + " alice bob 10 true\n");
    expect_idle(server.pid());
    EXPECT_EQ(server.stop(), 0);
}

// A log file at its size limit is given up for a while, idle, and every
// line that it could not take is counted: once the limit is raised, the
// log says how many, exactly. The server is held stopped while the limit
// is raised and its pause runs out, so that its next turn both ends the
// pause and reads a create, whose line must be kept.
TEST(DemoAtAFileSizeLimit, CountsEveryLineLost)
{
    constexpr rlim_t limit = 400;
    DemoServer server({.logToFile = true, .fileSize = limit});
    ASSERT_EQ(server.started(), started_line);
    constexpr int creates = 20;
    for (int i = 10; i < 10 + creates; ++i)
        send_request_and_wait("M" + std::to_string(i) + " alice bob 10 true\n");
    expect_idle(server.pid());

    kill(server.pid(), SIGSTOP);
    rlimit current{};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, nullptr, &current), 0);
    rlimit unlimited{current.rlim_max, current.rlim_max};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    // Longer than its pause, a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    send_request("M99 carol dave 5 true\n");
    kill(server.pid(), SIGCONT);

    // What fitted: whole lines, and perhaps the start of one cut at the
    // limit, which the notice follows.
    std::string all;
    for (std::string line = server.next_line(); !line.empty(); line = server.next_line()) {
        all += line + "\n";
        if (line.rfind("create: id=99 ", 0) == 0)
            break;
    }
    std::smatch notice;
    ASSERT_TRUE(std::regex_search(
        all, notice,
        std::regex("txserver-demo: ([0-9]+) log lines dropped while the log was not "
                   "taking them\n")))
        << all;
    std::string before = notice.prefix();
    size_t whole = 0;
    for (size_t at = before.find("create: "); at != std::string::npos;
         at = before.find("create: ", at + 1))
        whole += before.find('\n', at) != std::string::npos;
    EXPECT_LE(before.size(), limit);
    EXPECT_EQ(std::stoul(notice[1]), creates - whole) << all;
    EXPECT_EQ(notice.suffix().str().rfind("create: id=99 ", 0), 0u) << all;
}

} // namespace
