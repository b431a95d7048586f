// txserver-demo: a small transaction server to try txclient with. It takes
// one request line per connection on 127.0.0.1:8000, keeps created
// transactions in memory, answers ratings on 127.0.0.1:9000, and logs every
// connection on standard output. Ctrl-C, SIGTERM or a hangup stops it.
//
// The stop signals are let in only while the loop waits, so a stop never
// lands in the middle of recording a transaction, and it ends any wait at
// once; between waits, a stop that is pending ends the loop, so that a
// server kept busy stops at once too.
//
// Usage: txserver-demo [--parent PID]. With --parent it also stops when the
// process PID, which started it, ends. TXSERVER_DEMO_TIME_LIMIT_MS sets the
// time limits (2000 ms, at most an hour), so that tests need not wait them
// out.
#include "loop.h"
#include "startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// The other side of the wire spells the address itself, on purpose: a
// constant shared with the client would let a wrong one go unseen.
constexpr in_port_t request_port = 8000;

volatile sig_atomic_t stopping = 0;

void on_stop_signal(int /*signal*/)
{
    stopping = 1;
}

// SIGINT, SIGTERM and SIGHUP stay blocked except while waiting, so that
// they stop the server between steps, never in the middle of one, whatever
// mask it was started with. A log that cannot be written, be it a pipe
// whose reader has gone or a file at its size limit, ends no write with a
// signal. Gives the mask to wait with, or false if the signals cannot be
// set up.
bool catch_stop_signals(sigset_t &waiting)
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    if (sigaction(SIGINT, &action, nullptr) < 0 || sigaction(SIGTERM, &action, nullptr) < 0 ||
        sigaction(SIGHUP, &action, nullptr) < 0 || sigprocmask(SIG_BLOCK, &stop, &waiting) < 0 ||
        signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
        return false;
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGHUP);
    return true;
}

// Whether a stop signal waits, still blocked. The signals are let in only
// while ppoll waits, and a ppoll that finds connections ready does not wait,
// so under load they would stay pending for as long as the load lasts.
bool stop_pending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
            sigismember(&pending, SIGHUP) == 1);
}

// Makes each standard stream that was closed /dev/null, so that no socket
// can take its number and be written to as the log; `closed` says which
// were. Gives false if that cannot be done.
bool fill_standard_streams(bool (&closed)[3])
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        if (!closed[fd])
            continue;
        // The lowest number free is this one, as those below are open.
        int null = open("/dev/null", O_RDWR);
        if (null != fd) {
            if (null >= 0)
                close(null);
            return false;
        }
    }
    return true;
}

Descriptor open_listener()
{
    Descriptor ln(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(request_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!ln || setsockopt(ln.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        bind(ln.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        listen(ln.get(), SOMAXCONN) < 0) {
        (void)std::fprintf(stderr, "txserver-demo: cannot listen on 127.0.0.1:8000: %s\n",
                           std::strerror(errno));
        return Descriptor();
    }
    return ln;
}

// Reads the options; false if they are wrong or the parent has already gone.
bool read_options(int argc, char **argv, Service &s)
{
    std::optional<std::chrono::milliseconds> limit =
        time_limit_from(std::getenv("TXSERVER_DEMO_TIME_LIMIT_MS"));
    if (!limit) {
        (void)std::fprintf(stderr, "txserver-demo: TXSERVER_DEMO_TIME_LIMIT_MS must be a whole "
                                   "number of milliseconds from 1 to 3600000\n");
        return false;
    }
    s.limit = *limit;
    if (argc == 1)
        return true;
    if (argc != 3 || std::string_view(argv[1]) != "--parent")
        return false;
    // The parent-death signal comes when the parent ends, whatever ends it.
    pid_t parent = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
    return prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() == parent;
}

} // namespace

int main(int argc, char **argv)
{
    bool closed[3] = {};
    if (!fill_standard_streams(closed)) {
        if (!closed[STDERR_FILENO])
            (void)std::fprintf(stderr, "txserver-demo: cannot open /dev/null: %s\n",
                               std::strerror(errno));
        return 1;
    }
    Service s;
    sigset_t waiting;
    if (!read_options(argc, argv, s)) {
        (void)std::fprintf(stderr, "usage: txserver-demo [--parent PID], started by PID\n");
        return 2;
    }
    if (!catch_stop_signals(waiting)) {
        (void)std::fprintf(stderr, "txserver-demo: cannot set up its signals: %s\n",
                           std::strerror(errno));
        return 1;
    }
    s.ln = open_listener();
    if (!s.ln)
        return 1;
    if (closed[STDOUT_FILENO]) {
        s.log.gone = true;
        if (!closed[STDERR_FILENO])
            (void)std::fprintf(stderr, "txserver-demo: standard output is closed: no log\n");
    }
    // Said before it listens, so that the line that says it listens comes
    // last of its start.
    s.lookup = open_owner_lookup();
    s.lookupFd = Descriptor(s.lookup.fd);
    if (!s.lookupFd)
        log_line(s.log,
                 "txserver-demo: no socket diagnostics (" + std::string(std::strerror(errno)) +
                     "): answers go to whoever listens on 127.0.0.1:9000",
                 clock_now());
    log_line(s.log, "txserver-demo: listening on 127.0.0.1:8000", clock_now());
    open_log(s.log);
    // The listener and the log's own, where /proc cannot tell.
    s.bound = connection_bound_now(
        open_descriptors(static_cast<size_t>(std::max(s.ln.get(), s.log.fd)) + 1));
    TurnRoom room;
    reserve_turn(room, s.bound);
    while (!stopping && !stop_pending()) {
        try {
            serve_once(s, room, waiting);
        } catch (const std::bad_alloc &) {
            log_line(s.log, "dropped: not enough memory to serve", clock_now());
        }
    }
    log_line(s.log, "txserver-demo: stopped", clock_now());
    // What the log reader takes now; a stop does not wait for a slow one.
    write_log(s.log, clock_now());
}
