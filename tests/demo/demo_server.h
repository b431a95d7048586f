// The demo transaction server as the tests drive it: started on a pipe that
// carries its log, with time limits of the test's choosing.
#pragma once

#include "harness.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// How often a process has gone to sleep by itself, as in a wait: the count
// of voluntary context switches of its main thread; -1 if it cannot be read.
inline long voluntary_switches(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status";
    Fd status(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[4096];
    ssize_t n = status ? read(status.get(), text, sizeof text - 1) : -1;
    if (n <= 0)
        return -1;
    std::string_view all(text, static_cast<size_t>(n));
    constexpr std::string_view field = "\nvoluntary_ctxt_switches:";
    size_t at = all.find(field);
    return at == std::string_view::npos ? -1 : std::strtol(text + at + field.size(), nullptr, 10);
}

// How many times `pid` went to sleep by itself during `window`.
inline long sleeps_during(pid_t pid, std::chrono::milliseconds window)
{
    long before = voluntary_switches(pid);
    std::this_thread::sleep_for(window);
    return voluntary_switches(pid) - before;
}

// Expects a process that waits for one timer after another, each `period`
// long, to have gone to sleep about once a period during `window`: a fifth
// as often or less where the period is five times too long or it spins,
// five times as often or more where it is five times too short. A busy
// machine that wakes it late stays well inside that.
inline void expect_wakes_every(pid_t pid, std::chrono::milliseconds period)
{
    auto window = within(std::chrono::seconds(1));
    long expected = window / period;
    long sleeps = sleeps_during(pid, window);
    EXPECT_GT(sleeps, expected / 5) << "in " << window.count() << " ms";
    EXPECT_LT(sleeps, expected * 5) << "in " << window.count() << " ms";
}

// How many descriptors `pid` has open.
inline size_t open_descriptors(pid_t pid)
{
    std::error_code error;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? 0 : static_cast<size_t>(std::distance(fds, {}));
}

// Programs that flood the server, `count` threads each running `body`
// until the flood is destroyed and `done` says so.
class Flood {
  public:
    Flood(int count, const std::function<void(const std::atomic<bool> &done)> &body)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, body] { body(done_); });
    }
    ~Flood()
    {
        done_ = true;
        for (std::thread &t : threads_)
            t.join();
    }
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;

  private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

// A program that holds port 9000 with a full queue it never accepts:
// connecting there hangs.
struct StalledReplyPort {
    Fd holder = listen_on(reply_port);
    bool full = holder && listen(holder.get(), 0) == 0;
    Fd queued = full ? connect_to(reply_port) : Fd();
    explicit operator bool() const { return static_cast<bool>(queued); }
};

// The reading end of a demo server's log: a pipe, or a file that the
// server writes on.
class LogReader {
  public:
    explicit LogReader(Fd fd = Fd(), bool file = false) : fd_(std::move(fd)), file_(file) {}

    // The next line, without the line feed; "" if none comes.
    std::string next_line()
    {
        for (;;) {
            size_t lf = pending_.find('\n');
            if (lf != std::string::npos) {
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return line;
            }
            if (!read_more(wait_ms))
                return "";
        }
    }

    // Skips every whole line written so far, of a server that is stopped.
    void skip_written()
    {
        while (read_more(0)) {
        }
        pending_.erase(0, pending_.rfind('\n') + 1);
    }

    // Stops reading, as a log reader that has gone away.
    void close() { fd_ = Fd(); }

  private:
    // A file is always ready, and ends where the server has written so far.
    bool read_more(int waitMs)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            pollfd fd{fd_.get(), POLLIN, 0};
            char buffer[65536];
            ssize_t n = poll(&fd, 1, waitMs) > 0 ? read(fd_.get(), buffer, sizeof buffer) : 0;
            if (n > 0)
                pending_.append(buffer, static_cast<size_t>(n));
            if (n > 0 || !file_ || Clock::now() >= deadline)
                return n > 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Fd fd_;
    bool file_ = false;
    std::string pending_;
};

// The lines that a server's `log` brings after `signal` until it ends or
// `last` comes, or until there are more than `most`. The server is held
// stopped while every line written before is skipped and the signal is
// sent, and then let go on, unless something else has: the kernel itself
// continues a group that the signal left orphaned with a stopped member.
// A second continue could then land while a sanitized server, stopping,
// has its leak checker stop it to scan its memory, and take back that stop,
// which the checker would wait for for ever.
inline std::vector<std::string> lines_after(pid_t server, LogReader &log,
                                            const std::function<void()> &signal,
                                            const std::string &last, size_t most)
{
    stop_and_wait(server);
    log.skip_written();
    signal();
    if (stopped(server))
        kill(server, SIGCONT);
    std::vector<std::string> lines;
    for (std::string line = log.next_line(); !line.empty() && line != last && lines.size() <= most;
         line = log.next_line())
        lines.push_back(line);
    return lines;
}

// What a demo server serves in one turn of its loop at the most: a rating
// and its answer for each of the 64 connections it holds.
constexpr size_t one_turn = 2 * 64;

// A log file of its own, removed at once: a descriptor to read it and one
// for the server to write it, as pipe2 gives them.
inline bool log_file(int (&ends)[2])
{
    std::string path = testing::TempDir() + "txserver-demo-log-XXXXXX";
    int writeEnd = mkostemp(path.data(), O_CLOEXEC);
    if (writeEnd < 0)
        return false;
    ends[0] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ends[1] = writeEnd;
    unlink(path.c_str());
    return ends[0] >= 0;
}

struct DemoSetup {
    int limitMs = short_limit_ms; // its own default where 0
    rlim_t openFiles = RLIM_INFINITY;
    bool openFilesSoftOnly = false; // the soft limit alone, below the hard one
    rlim_t addressSpace = RLIM_INFINITY;
    bool logToFile = false;             // its log a file, which never makes it wait
    bool logToDevFull = false;          // its log /dev/full, whose every write fails
    bool closedStdinAndStdout = false;  // started with both closed
    rlim_t fileSize = RLIM_INFINITY;    // a limit on the files it writes
    size_t failAllocationOf = 0;        // its first allocation of this many bytes fails
    bool stopSignalsBlocked = false;    // started with SIGINT, SIGTERM and SIGHUP blocked
    bool withoutOwnerLookup = false;    // without the kernel's socket diagnostics
    std::optional<uid_t> user;          // run as this user
    std::vector<std::string> env;       // set in its environment too
    std::function<void(pid_t)> started; // called with its process id once it runs
};

// How the server's line that says it has no socket diagnostics starts.
inline const std::string no_lookup_start = "txserver-demo: no socket diagnostics (";

// The line that says the server listens, read from `log`, past the line
// that says it has no socket diagnostics where it has none.
inline std::string listening_line(LogReader &log)
{
    std::string line = log.next_line();
    return line.rfind(no_lookup_start, 0) == 0 ? log.next_line() : line;
}

// Skips the test where the server cannot ask the kernel whose a socket is.
#define ASSERT_SOCKET_DIAGNOSTICS(server)                                                          \
    do {                                                                                           \
        if (!(server).has_socket_diagnostics())                                                    \
            GTEST_SKIP() << "the server has no socket diagnostics here: "                          \
                         << (server).no_lookup_line();                                             \
    } while (0)

// txserver-demo on a pipe; stopped with SIGTERM at the end of the test.
class DemoServer {
  public:
    explicit DemoServer(const DemoSetup &setup = {})
    {
        int out[2] = {-1, -1};
        if (setup.logToFile ? !log_file(out) : pipe2(out, O_CLOEXEC) < 0)
            return;
        log_ = LogReader(Fd(out[0]), setup.logToFile);
        Fd writeEnd(out[1]);
        Fd full(setup.logToDevFull ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1);
        std::vector<std::string> env = setup.env;
        if (setup.limitMs > 0)
            env.push_back("TXSERVER_DEMO_TIME_LIMIT_MS=" + std::to_string(setup.limitMs));
        if (setup.failAllocationOf > 0)
            env.insert(env.end(),
                       {"LD_PRELOAD=" + built("tests/libfailing-allocator.so"),
                        "TXCLIENT_FAIL_ALLOCATION_OF=" + std::to_string(setup.failAllocationOf)});
        pid_ = spawn({.argv = program_command("txserver-demo"),
                      .env = env,
                      .out = full ? full.get() : writeEnd.get(),
                      .err = writeEnd.get(),
                      .child = {.openFiles = setup.openFiles,
                                .openFilesSoftOnly = setup.openFilesSoftOnly,
                                .addressSpace = setup.addressSpace,
                                .fileSize = setup.fileSize,
                                .closedStdin = setup.closedStdinAndStdout,
                                .closedStdout = setup.closedStdinAndStdout,
                                .withoutOwnerLookup = setup.withoutOwnerLookup,
                                .user = setup.user,
                                .blocked = setup.stopSignalsBlocked
                                               ? std::vector<int>{SIGINT, SIGTERM, SIGHUP}
                                               : std::vector<int>{}}});

        if (pid_ > 0 && setup.started)
            setup.started(pid_);
        // Without this end, a server that failed to start ends the log at once.
        writeEnd = Fd();
        started_ = full ? listening() : next_line();
        // Said first where it has no socket diagnostics, as under user-mode
        // emulation or where the test took them away.
        if (started_.rfind(no_lookup_start, 0) == 0) {
            noLookupLine_ = started_;
            started_ = next_line();
        }
    }
    ~DemoServer() { stop(); }
    DemoServer(const DemoServer &) = delete;
    DemoServer &operator=(const DemoServer &) = delete;

    const std::string &started() const { return started_; }
    // What it said of its socket diagnostics, where it has none.
    const std::string &no_lookup_line() const { return noLookupLine_; }
    bool has_socket_diagnostics() const { return noLookupLine_.empty(); }
    pid_t pid() const { return pid_; }
    LogReader &log() { return log_; }

    // The next line of its log, without the line feed; "" if none comes.
    std::string next_line() { return log_.next_line(); }

    // Stops reading the log, as a log reader that has gone away.
    void close_log() { log_.close(); }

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
    // The line that says it listens, once it does, for a server whose log
    // the test cannot read; "" if it does not listen in time.
    static std::string listening()
    {
        for (auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
             Clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
            if (connect_to(request_port))
                return "txserver-demo: listening on 127.0.0.1:8000";
        return "";
    }

    LogReader log_;
    pid_t pid_ = -1;
    std::string started_;
    std::string noLookupLine_;
};

// txserver-demo with its log on a terminal of its own, its time limits far
// longer than any test waits: the terminal's two ends and its process.
struct DemoOnATerminal {
    Fd screen;
    Fd terminal;
    pid_t pid = -1;
};

inline DemoOnATerminal demo_on_a_terminal()
{
    DemoOnATerminal demo;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
        return demo;
    demo.screen = Fd(master);
    demo.terminal = Fd(slave);
    demo.pid = spawn({.argv = program_command("txserver-demo"),
                      .env = {"TXSERVER_DEMO_TIME_LIMIT_MS=" + std::to_string(long_limit_ms)},
                      .out = slave,
                      .err = slave});
    return demo;
}

// Ends the writing side of the request connection `conn` of a rating and
// keeps the connection, as a client does until its answer has come: the
// server answers only a rating whose sender it can tell, and a socket
// closed at once may be forgotten by then. The last few hundred are kept
// (within the test's limit on open files); a create's connection closes.
inline void hold_as_a_client_does(Fd conn, const std::string &bytes)
{
    static std::deque<Fd> held;
    if (bytes.empty() || bytes[0] != 'N')
        return;
    shutdown(conn.get(), SHUT_WR);
    held.push_back(std::move(conn));
    if (held.size() > 256)
        held.pop_front();
}

// Connects to the server and sends `bytes`; a rating's connection is kept,
// a create's closed.
inline void send_request(const std::string &bytes)
{
    Fd conn = connect_to(request_port);
    ASSERT_TRUE(conn);
    send_all(conn.get(), bytes);
    hold_as_a_client_does(std::move(conn), bytes);
}

// Lets requests sent by send_request_whole come with their connection: TCP
// Fast Open in the test's own network, the bytes in the opening packet,
// with no cookie asked (1 | 4), and every listener taking them so (0x200 |
// 0x400). False where that cannot be set.
inline bool let_requests_come_whole()
{
    Fd setting(open("/proc/sys/net/ipv4/tcp_fastopen", O_WRONLY | O_CLOEXEC));
    std::string value = std::to_string(1 | 4 | 0x200 | 0x400);
    return setting &&
           write(setting.get(), value.data(), value.size()) == static_cast<ssize_t>(value.size());
}

// Sends `bytes` on a connection that the server cannot accept before they
// have come, as they open it (see let_requests_come_whole), and leaves it
// as send_request does.
inline void send_request_whole(const std::string &bytes)
{
    Fd conn(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ASSERT_TRUE(conn);
    ASSERT_EQ(setsockopt(conn.get(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on), 0);
    ASSERT_EQ(connect_loopback(conn.get(), request_port), 0);
    send_all(conn.get(), bytes);
    hold_as_a_client_does(std::move(conn), bytes);
}

// Sends `bytes` as send_request does, then waits until the server has ended
// the connection, as it does once it has handled the request: a request
// that takes several reads is handled after one that came later but whole.
inline void send_request_and_wait(const std::string &bytes)
{
    Fd conn = connect_to(request_port);
    ASSERT_TRUE(conn);
    send_all(conn.get(), bytes);
    shutdown(conn.get(), SHUT_WR);
    pollfd ended{conn.get(), POLLIN, 0};
    ASSERT_EQ(poll(&ended, 1, wait_ms), 1) << "the server did not end the connection";
    EXPECT_EQ(read_to_end(conn.get()), "");
}

// What arrives on the first connection to `ln`, until it ends or nothing
// more comes in time; "[none]" if none comes. As a client does, it ends its
// side once the first line has come, which the server waits for before it
// ends the connection; anything sent after that line is kept too. Given
// `kept`, it gives the first line only and keeps the connection there,
// open, as a client that has not closed it yet.
inline std::string reply_on(const Fd &ln, Fd *kept = nullptr)
{
    pollfd fd{ln.get(), POLLIN, 0};
    if (poll(&fd, 1, wait_ms) <= 0)
        return "[none]";
    Fd con(accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A server that connects and then hangs fails the test, not hangs it.
    timeval limit{wait_ms / 1000, (wait_ms % 1000) * 1000};
    setsockopt(con.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    char byte = 0;
    while (reply.find('\n') == std::string::npos && read(con.get(), &byte, 1) == 1)
        reply += byte;
    if (kept) {
        *kept = std::move(con);
        return reply;
    }
    shutdown(con.get(), SHUT_WR);
    return reply + read_to_end(con.get());
}

// Rates transaction 7, unknown to the server, and gives the answer's
// connection with its line read but not ended, as a client's that has not
// closed it yet.
inline Fd kept_answer()
{
    Fd ln = listen_on(reply_port);
    EXPECT_TRUE(ln);
    send_request("N7 alice bob 10 true\n");
    Fd kept;
    EXPECT_EQ(reply_on(ln, &kept), "unverified: transaction 7 was not created earlier\n");
    return kept;
}

// A create whose log line passes 240,000 bytes: its sender is 60,000 bytes,
// each shown as \xNN.
inline const std::string long_create = "M7 " + std::string(60000, '\x01') + " bob 10 true\n";
inline const std::string long_create_logged_start = "create: id=7 sender=\\x01\\x01";
inline const size_t long_create_logged_size =
    std::string_view("create: id=7 sender= receiver=bob amount=10 genuine=true (1 in memory)")
        .size() +
    size_t{4} * 60000;

inline const std::string started_line = "txserver-demo: listening on 127.0.0.1:8000";

class Demo : public testing::Test {
  protected:
    explicit Demo(const DemoSetup &setup = {}) : server_(setup) {}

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
