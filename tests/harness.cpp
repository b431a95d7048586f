/*
 * Runs the client as a child process with controlled input, limits and user, and plays the peers
 * it talks to over loopback. run_client forks, exec_client prepares the child, and exchange feeds
 * and drains its pipes until both outputs end. FakeServer records requests on a thread of its own
 * and may connect back with a reply; its list is handed out after that thread has been joined.
 * OtherUser and TerminalSession run code under another user ID or on a pseudo-terminal, and their
 * destructors kill what is still running. Descriptors are held in Fd, so assigning an empty Fd is
 * how an end of a pipe is closed at a chosen moment.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace {

// Long enough for any correct run on a slow, loaded machine; it only stops a
// program that hangs from hanging the whole suite.
constexpr auto time_limit = std::chrono::seconds(30);

// Reads errno, so it has to be called before anything else can change it.
std::string system_error(const char *what)
{
    return std::string(what) + ": " + std::generic_category().message(errno);
}

bool bring_loopback_up()
{
    Fd sock(socket(AF_INET, SOCK_DGRAM, 0));
    ifreq request{};
    // The structure is zeroed and the last byte is left alone, so the name stays terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!sock || ioctl(sock.get(), SIOCGIFFLAGS, &request) < 0)
        return false;
    // The flags just read are kept and two are added; setting these two alone would clear the
    // others.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    return ioctl(sock.get(), SIOCSIFFLAGS, &request) == 0;
}

sockaddr_in loopback(in_port_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Sends the reply on a connection to the reply port and closes it. Gives
// what the client sent back.
std::string send_reply(Fd con, const std::string &reply)
{
    send_all(con.get(), reply);
    // Waiting for the client to close first leaves the client's end of the
    // reply connection lingering, as a real server would; a reply without a
    // line feed is only complete once this end closes.
    if (reply.find('\n') == std::string::npos)
        return "";
    // The connection is owned by this function's parameter, so it closes on return, after the
    // client has closed its end.
    return read_to_end(con.get());
}

// The arguments as exec takes them, ending in a null pointer.
std::vector<char *> argv_of(const std::vector<std::string> &args)
{
    // One slot more than there are arguments, left null as the end mark. The pointers lead into
    // the given strings, which must outlive the result.
    std::vector<char *> argv(args.size() + 1, nullptr);
    std::transform(args.begin(), args.end(), argv.begin(),
                   [](const std::string &arg) { return const_cast<char *>(arg.c_str()); });
    return argv;
}

// Adds to the current flags. The flag belongs to the open file description, so every duplicate of
// the descriptor becomes non-blocking too.
void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_client(const ClientSetup &setup, char *const *wrapper, int binary, int in,
                              int out, int err)
{
    (void)signal(SIGPIPE, SIG_DFL);
    // The pipe ends were opened to close on exec; the copies dup2 makes do not inherit that, so
    // these three survive into the client.
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Every other descriptor, the binary's among them, closes on exec.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (setup.nonBlocking) {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            set_nonblocking(fd);
    }
    if (setup.closedStdout)
        close(STDOUT_FILENO);
    if (setup.closedStderr)
        close(STDERR_FILENO);
    // Set after the descriptors are in place. With a limit of 4, numbers 0 to 2 are taken and 3 is
    // the one left for the client to open.
    if (setup.openFiles != RLIM_INFINITY) {
        rlimit limit{setup.openFiles, setup.openFiles};
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (setup.addressSpace != RLIM_INFINITY) {
        rlimit limit{setup.addressSpace, setup.addressSpace};
        setrlimit(RLIMIT_AS, &limit);
    }
    // The mounts are made private before the empty tmpfs covers /dev, so that it does not spread
    // to the machine's own mount namespace. This needs privileges and therefore comes before the
    // change of user.
    if (setup.withoutDevNull && (unshare(CLONE_NEWNS) < 0 ||
                                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
                                 mount("tmpfs", "/dev", "tmpfs", 0, nullptr) < 0))
        _exit(setup_failed);
    // Groups go first and the user last, because after setuid the process may no longer change its
    // groups.
    if (setup.user &&
        (setgroups(0, nullptr) < 0 || setgid(*setup.user) < 0 || setuid(*setup.user) < 0))
        _exit(setup_failed);
    if (wrapper) {
        execv(wrapper[0], wrapper);
        _exit(127);
    }
    // Started from a descriptor opened by the test's user, so that another
    // user need not reach the binary's folder.
    char *const argv[] = {const_cast<char *>("txclient"), nullptr};
    // The empty path together with AT_EMPTY_PATH runs the file the descriptor itself refers to.
    execveat(binary, "", argv, environ, AT_EMPTY_PATH);
    _exit(127);
}

// Whether the client has read everything written to its standard input so
// far, or has had long enough to.
bool drained(int in, std::chrono::steady_clock::time_point pauseEnd)
{
    // FIONREAD gives the bytes still unread in the pipe. If it fails, the pipe counts as drained,
    // so feeding goes on.
    int queued = 0;
    return ioctl(in, FIONREAD, &queued) < 0 || queued == 0 ||
           std::chrono::steady_clock::now() >= pauseEnd;
}

// Feeds the setup's input to `in`, chunk by chunk, and collects `out` and
// `err` until both have ended. Gives false if that takes longer than the time
// limit.
bool exchange(const ClientSetup &setup, Fd in, int out, int err, ClientRun &run)
{
    auto deadline = std::chrono::steady_clock::now() + setup.timeLimit;
    std::string_view input = setup.input;
    // With nothing to send, the write end is closed at once and the client meets the end of its
    // input.
    if (input.empty())
        in = Fd();
    // A blocking write of a large input could wait for a client that is itself waiting for its
    // output to be read.
    if (in)
        set_nonblocking(in.get());
    size_t chunks = 0;
    // Gives the listed sizes in turn, then all that is left: sizes 3 and 2 with an input of 10
    // bytes make chunks of 3, 2 and 5.
    auto next_chunk = [&] {
        return chunks < setup.chunkSizes.size() ? setup.chunkSizes[chunks++] : input.size();
    };
    size_t chunk = next_chunk();
    bool pausing = false;
    auto pauseEnd = deadline;
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        if (pausing && drained(in.get(), pauseEnd)) {
            pausing = false;
            chunk = next_chunk();
        }
        // poll skips an entry whose descriptor is negative, so ended outputs and a paused input
        // stay in the array without waking it.
        pollfd fds[] = {{outOpen ? out : -1, POLLIN, 0},
                        {errOpen ? err : -1, POLLIN, 0},
                        {in && !pausing ? in.get() : -1, POLLOUT, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // No event tells that the client has emptied the pipe, so during a pause poll wakes every
        // millisecond for drained to look again.
        if (poll(fds, 3, pausing ? 1 : static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writers are gone may report POLLHUP without POLLIN; the read then gives
            // 0 and ends that output.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                (i == 0 ? outOpen : errOpen) = false;
        }
        if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
            // At most the rest of the chunk is written, so bytes of the next chunk cannot join it
            // before the pause.
            ssize_t n = write(in.get(), input.data(), std::min(chunk, input.size()));
            if (n > 0) {
                input.remove_prefix(static_cast<size_t>(n));
                chunk -= static_cast<size_t>(n);
            }
            // Closing the write end is what gives the client its end of input. A full pipe or an
            // interrupted call leaves the rest for the next round.
            if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                in = Fd();
            } else if (chunk == 0) {
                pausing = true;
                // Bounds the pause for a client that is not reading: the next chunk follows after
                // 20 milliseconds at the latest.
                pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            }
        }
    }
    return true;
}

} // namespace

// The descriptor held so far is closed before the other is taken over, and the source is left
// empty. Moving onto itself changes nothing.
Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd()
{
    if (fd_ >= 0)
        close(fd_);
}

// Hands the descriptor to the caller, who must close it; this object then holds -1 and its
// destructor does nothing.
int Fd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Tries a namespace as root, then one inside a new user namespace, then falls back to a lock on
// the shared loopback. Call it before starting threads: the kernel refuses a new user namespace to
// a process with several.
std::string enter_private_network()
{
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && bring_loopback_up())
        return "a network namespace of its own";
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 && bring_loopback_up())
        return "a user and network namespace of its own";
    // The message is built before open is called, since that could replace the errno of the failed
    // unshare.
    std::string mode = system_error("no network namespace (unshare") +
                       "); the machine's loopback, one test process at a time";
    // Held until the process ends, which releases it.
    int lock = open("/tmp/txclient-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Waits here until any other test process holding the lock has ended.
    if (lock >= 0)
        flock(lock, LOCK_EX);
    // cppcheck-suppress resourceLeak
    return mode;
}

// Tells whether something already listens on either port; a connection made to find out is closed
// again at once.
bool real_server_answers()
{
    return connect_to(request_port) || connect_to(reply_port);
}

// Tries it out: with an owner given, socket_of yields a socket only if the switch to that user
// took effect.
bool can_act_as_others()
{
    return static_cast<bool>(socket_of(server_user));
}

// On Linux a socket belongs to the file system user ID of the thread that creates it, so that ID
// is switched around the call and put back. Gives an empty Fd if the switch is not permitted.
Fd socket_of(std::optional<uid_t> owner, int family)
{
    if (!owner)
        return Fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // setfsuid tells only the previous user; asking twice tells whether the
    // change took.
    auto previous = static_cast<uid_t>(setfsuid(*owner));
    Fd sock;
    if (static_cast<uid_t>(setfsuid(*owner)) == *owner)
        sock = Fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setfsuid(previous);
    return sock;
}

Fd listen_on(in_port_t port, std::optional<uid_t> owner)
{
    Fd sock = socket_of(owner);
    sockaddr_in address = loopback(port);
    // SO_REUSEADDR lets the port be bound again while connections of an earlier test still linger
    // on it.
    int on = 1;
    if (!sock || setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        bind(sock.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        listen(sock.get(), 16) < 0)
        return Fd();
    return sock;
}

// An IPv6 socket reaches the same IPv4 listener through the mapped form of 127.0.0.1. If the
// family cannot be read, it stays AF_INET.
int connect_loopback(int fd, in_port_t port)
{
    int family = AF_INET;
    socklen_t size = sizeof family;
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size);
    if (family != AF_INET6) {
        sockaddr_in address = loopback(port);
        return connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    return connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
}

Fd connect_to(in_port_t port, std::optional<uid_t> owner)
{
    Fd sock = socket_of(owner);
    if (!sock || connect_loopback(sock.get(), port) < 0)
        return Fd();
    return sock;
}

// waitpid has no time limit, so it is asked every 5 milliseconds. A child killed for lateness is
// still reaped, and its status shows the signal; -1 means that waitpid itself failed.
int wait_or_kill(pid_t pid, std::chrono::milliseconds limit)
{
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// A send may take part of the bytes, so it repeats from where it stopped. MSG_NOSIGNAL turns a
// vanished peer into an error instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const std::string &bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            sent += static_cast<size_t>(n);
    }
    return true;
}

// A read error ends the loop as the end of the stream does, and what came before it is returned.
std::string read_to_end(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

ClientRun run_client(const ClientSetup &setup)
{
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
        ADD_FAILURE() << system_error("pipe2");
        return {};
    }
    Fd inWrite(in[1]);
    Fd outRead(out[0]);
    Fd errRead(err[0]);
    Fd inRead(in[0]);
    Fd outWrite(out[1]);
    Fd errWrite(err[1]);
    // Pipes of one page fill quickly, so a non-blocking client soon meets a full pipe.
    if (setup.nonBlocking) {
        for (int fd : {in[1], out[1], err[1]})
            fcntl(fd, F_SETPIPE_SZ, 4096);
    }
    Fd binary(open(TXCLIENT_PATH, O_PATH | O_CLOEXEC));
    std::vector<char *> wrapper = argv_of(setup.wrapper);
    // The null that argv_of left at the end becomes the client's path, and a new null follows: a
    // wrapper of two words gives four entries.
    if (!setup.wrapper.empty()) {
        wrapper.back() = const_cast<char *>(TXCLIENT_PATH);
        wrapper.push_back(nullptr);
    }
    // The argument arrays are ready before the fork because the child must not allocate: another
    // thread may have held the allocator's lock at that moment.
    pid_t pid = fork();
    if (pid == 0)
        exec_client(setup, setup.wrapper.empty() ? nullptr : wrapper.data(), binary.get(),
                    setup.stdinFd >= 0 ? setup.stdinFd : in[0], out[1], err[1]);
    if (pid < 0) {
        ADD_FAILURE() << system_error("fork");
        return {};
    }
    // The parent's copies must go. With outWrite or errWrite open here, the reads in exchange
    // would not reach an end; with inRead open, a client that closed its input would go unnoticed.
    inRead = Fd();
    outWrite = Fd();
    errWrite = Fd();
    ClientRun run;
    if (!exchange(setup, std::move(inWrite), outRead.get(), errRead.get(), run)) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "txclient did not end; it printed:\n"
                      << run.out << "\nand on stderr:\n"
                      << run.err;
    }
    // Reaps the child whether it ended or was killed. The status is the raw wait status, so 0
    // means a normal exit with code 0.
    waitpid(pid, &run.status, 0);
    return run;
}

// Gives the raw wait status, or -1 if the fork failed. A program that cannot be started exits with
// 127, which appears here as 127 * 256 = 32512.
int run_quietly(const std::vector<std::string> &argv)
{
    std::vector<char *> args = argv_of(argv);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            dup2(null, fd);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid < 0 ? -1 : wait_or_kill(pid, time_limit);
}

ClientRun run_client(const std::string &input)
{
    ClientSetup setup;
    setup.input = input;
    return run_client(setup);
}

void PrintTo(ReplyTime time, std::ostream *os)
{
    *os << (time == ReplyTime::never       ? "never"
            : time == ReplyTime::atOnce    ? "at once"
            : time == ReplyTime::afterLine ? "after the line"
                                           : "after close");
}

// Each refusal adds the question and its hint, and the taken answer adds the question once more:
// with 1 and 0 the fake question appears twice, its hint once and the operation question once.
std::string dialogue_prompts(int fakeRejected, int operationRejected)
{
    std::string text = line_prompts;
    for (int i = 0; i < fakeRejected; ++i)
        text += fake_question + fake_hint;
    text += fake_question;
    for (int i = 0; i < operationRejected; ++i)
        text += operation_question + operation_hint;
    return text + operation_question;
}

// If the listener or the stop pipe cannot be made, the listener is left empty and no thread
// starts; stop() then gives an empty list.
FakeServer::FakeServer(ServerSetup setup)
    : setup_(std::move(setup)), listener_(listen_on(request_port, setup_.listenerOwner))
{
    int stopPipe[2];
    int seconds = 10;
    // With this option the kernel holds a connection back from accept until data arrives on it or
    // the time runs out.
    if (listener_ && setup_.deferAccept &&
        setsockopt(listener_.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) < 0)
        listener_ = Fd();
    if (!listener_ || pipe2(stopPipe, O_CLOEXEC) < 0) {
        listener_ = Fd();
        return;
    }
    stopRead_ = Fd(stopPipe[0]);
    stopWrite_ = Fd(stopPipe[1]);
    // Started last, since serve uses the listener and the stop pipe from its first step.
    thread_ = std::thread(&FakeServer::serve, this);
}

// The thread must be joined before its members go; destroying a joinable std::thread ends the
// process.
FakeServer::~FakeServer()
{
    stop();
}

// Closing the write end wakes the poll in serve. The list is read after the join, so it needs no
// lock, and a second call returns the same list.
std::vector<Request> FakeServer::stop()
{
    if (thread_.joinable()) {
        stopWrite_ = Fd();
        thread_.join();
    }
    return requests_;
}

void FakeServer::serve()
{
    for (;;) {
        pollfd fds[] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        // A waiting connection is served before the stop signal is looked at. Clients are handled
        // one after another, so requests_ is in the order of acceptance.
        if (fds[0].revents & POLLIN) {
            requests_.push_back(
                serve_one(Fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC))));
            continue;
        }
        // Told to stop: every client that connected has ended by now, so what
        // is still in the backlog is complete and is served before leaving.
        set_nonblocking(listener_.get());
        // Once the backlog is empty, accept4 fails instead of blocking, and the empty Fd ends the
        // loop.
        for (Fd conn; (conn = Fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));)
            requests_.push_back(serve_one(std::move(conn)));
        return;
    }
}

Request FakeServer::serve_one(Fd conn) const
{
    Request request;
    // The end of the stream reaches the client before the reset that closing
    // unread data sends, so a later write fails with EPIPE, which is the
    // error that raises SIGPIPE.
    if (setup_.closeAtOnce) {
        shutdown(conn.get(), SHUT_WR);
        return request;
    }
    Fd reply;
    bool replyDue = setup_.replyTime != ReplyTime::never;
    // Connects back at most once, as it clears replyDue first. It looks at the first byte, so
    // callers must have received something before.
    auto connect_back = [&] {
        replyDue = false;
        if (request.bytes[0] != 'N')
            return;
        if (setup_.beforeReply)
            setup_.beforeReply();
        reply = connect_to(reply_port, setup_.replyOwner);
        if (!reply)
            request.replyError = system_error("connect to the reply port");
    };
    char buffer[65536];
    for (;;) {
        ssize_t n = read(conn.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // True for an orderly end of the stream; an error such as a reset leaves it false.
            request.closedByClient = n == 0;
            break;
        }
        request.bytes.append(buffer, static_cast<size_t>(n));
        // The first bytes are enough here, even if the line is not complete yet.
        if (replyDue && setup_.replyTime == ReplyTime::atOnce)
            connect_back();
        if (replyDue && setup_.replyTime == ReplyTime::afterLine &&
            request.bytes.find('\n') != std::string::npos) {
            // The whole reply is exchanged while the request connection is still open. Releasing
            // the descriptor empties reply, so it is not sent again after the loop.
            connect_back();
            if (reply)
                request.replyReceived = send_reply(Fd(reply.release()), setup_.reply);
        }
    }
    // Reached with the reply still due when it is meant for after the close, or when a line feed
    // was awaited and did not come.
    if (replyDue && !request.bytes.empty())
        connect_back();
    if (reply)
        request.replyReceived = send_reply(std::move(reply), setup_.reply);
    return request;
}

// Runs body in a forked process under user and group 65534, which talks back over a pipe in single
// bytes. Its first byte tells whether the switch worked, and body runs only if it did.
OtherUser::OtherUser(const std::function<void(int report)> &body)
{
    int reports[2];
    if (pipe2(reports, O_CLOEXEC) < 0)
        return;
    reports_ = Fd(reports[0]);
    Fd reportEnd(reports[1]);
    pid_ = fork();
    if (pid_ == 0) {
        bool asNobody = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
        send_report(reportEnd.get(), asNobody ? 's' : 'n');
        if (asNobody)
            body(reportEnd.get());
        // Leaves without running the test program's exit handlers or returning into the test,
        // which goes on in the parent.
        _exit(0);
    }
    // Once the parent's write end is closed, the child's death ends the pipe, and next_report
    // returns at once instead of waiting out its limit.
    reportEnd = Fd();
    switched_ = pid_ > 0 && next_report() == 's';
}

OtherUser::~OtherUser()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool send_report(int report, char byte)
{
    return write(report, &byte, 1) == 1;
}

// Gives 0 if nothing comes within 10 seconds, the pipe has ended or the read fails, so a report of
// 0 cannot be told from these.
char OtherUser::next_report()
{
    pollfd ready{reports_.get(), POLLIN, 0};
    char report = 0;
    if (poll(&ready, 1, 10000) <= 0 || read(reports_.get(), &report, 1) != 1)
        return 0;
    return report;
}

TerminalSession::TerminalSession(const std::vector<std::string> &argv, bool background)
{
    std::vector<char *> args(argv.size() + 1, nullptr);
    std::transform(argv.begin(), argv.end(), args.begin(),
                   [](const std::string &arg) { return const_cast<char *>(arg.c_str()); });
    // All flags start cleared. Without echo the screen holds what the program wrote and not the
    // typed keys, and without output processing its line feeds are not turned into carriage return
    // pairs.
    termios settings{};
    // ICANON hands input over by lines and makes Ctrl-D an end of input; ISIG turns Ctrl-C into
    // SIGINT.
    settings.c_lflag = ICANON | ISIG;
    settings.c_cflag = CS8 | CREAD;
    settings.c_cc[VEOF] = 4;  // Ctrl-D
    settings.c_cc[VINTR] = 3; // Ctrl-C
    settings.c_cc[VMIN] = 1;
    int master = -1;
    pid_ = forkpty(&master, nullptr, &settings, nullptr);
    // The parent's path, and also that of a failed fork, where both pid_ and the descriptor are
    // -1.
    if (pid_ != 0) {
        master_ = Fd(master);
        return;
    }
    (void)signal(SIGPIPE, SIG_DFL);
    if (background) {
        // The session leader cannot leave its group, so a child does and
        // the leader passes on how it ended.
        pid_t child = fork();
        if (child > 0) {
            int status = 0;
            waitpid(child, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        }
        prctl(PR_SET_PDEATHSIG, SIGKILL); // a program that loops ends with the leader
        // In a group of its own the program is no longer in the terminal's foreground. With
        // SIGTTIN ignored, which exec preserves, its reads from the terminal fail instead of
        // stopping it.
        setpgid(0, 0);
        (void)signal(SIGTTIN, SIG_IGN);
    }
    execv(args[0], args.data());
    _exit(127);
}

TerminalSession::~TerminalSession()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void TerminalSession::type(const std::string &keys)
{
    for (size_t sent = 0; sent < keys.size();) {
        ssize_t n = write(master_.get(), keys.data() + sent, keys.size() - sent);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// Reads what the terminal shows next. False once the program has closed it,
// nothing comes for a long time, or it shows far more than any test needs,
// as a program that loops does.
bool TerminalSession::read_some()
{
    pollfd ready{master_.get(), POLLIN, 0};
    char buffer[4096];
    // The limits are 1048576 bytes on the screen and 30 seconds of silence.
    if (screen_.size() > (1 << 20) || poll(&ready, 1, 30000) <= 0)
        return false;
    ssize_t n = read(master_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return true;
    // On Linux, reading the master fails with EIO once the program's side is closed, so an error
    // is a usual end here.
    if (n <= 0)
        return false;
    screen_.append(buffer, static_cast<size_t>(n));
    return true;
}

// The search starts after the previous match, so waiting twice for the same prompt needs it to
// appear twice. Text already read is searched before more is awaited.
bool TerminalSession::wait_for(const std::string &text)
{
    for (;;) {
        size_t found = screen_.find(text, seen_);
        if (found != std::string::npos) {
            seen_ = found + text.size();
            return true;
        }
        if (!read_some())
            return false;
    }
}

int TerminalSession::finish()
{
    // Draining the terminal first keeps the program from blocking on output that nobody reads.
    while (read_some()) {
    }
    if (pid_ <= 0)
        return -1;
    int status = wait_or_kill(pid_, time_limit);
    // The child has been reaped and its number may be used again, so the destructor must not
    // signal it.
    pid_ = -1;
    return status;
}
