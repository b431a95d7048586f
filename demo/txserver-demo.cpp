// txserver-demo: a small transaction server to try txclient with. It takes
// one request line per connection on 127.0.0.1:8000, keeps created
// transactions in memory, answers ratings on 127.0.0.1:9000, and logs every
// connection on standard output. Ctrl-C or SIGTERM stops it.
//
// One loop serves every connection side by side: it waits, with ppoll, for
// the listener, each request being read, each reply being delivered and the
// log, and then does whatever has become ready. Each connection has its own
// time limit, counted from when the server first sees it, so a slow client
// holds up only itself. The stop signals are let in only while it waits, so
// a stop never lands in the middle of recording a transaction, and it ends
// any wait at once; between waits, a stop that is pending ends the loop, so
// that a server kept busy stops at once too. The log never blocks it.
//
// Usage: txserver-demo [--parent PID]. With --parent it also stops when the
// process PID, which started it, ends. TXSERVER_DEMO_TIME_LIMIT_MS sets the
// time limits (2000 ms), so that tests need not wait them out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The other side of the wire spells the addresses itself, on purpose: a
// constant shared with the client would let a wrong one go unseen.
constexpr in_port_t request_port = 8000;
constexpr in_port_t reply_port = 9000;
constexpr size_t max_line = 65536;          // bytes before the line feed
constexpr size_t max_connections = 64;      // requests read and replies delivered at once
constexpr size_t max_kept = 10000;          // transactions kept in memory
constexpr size_t max_kept_bytes = 16 << 20; // and their bytes
constexpr size_t max_log = 1 << 20;         // bytes of log waiting for a slow reader
constexpr auto reply_retry = std::chrono::milliseconds(50);     // while the listener is refused
constexpr auto accept_backoff = std::chrono::milliseconds(100); // while accept fails
constexpr size_t max_name = 40;                                 // bytes of an ID shown in a reply
constexpr uint8_t max_source = 254; // replies connect from 127.0.0.1, or up to 127.0.0.254

volatile sig_atomic_t stopping = 0;

struct Transaction {
    std::string id;
    std::string sender;
    std::string receiver;
    std::string amount;
    bool genuine = false;
};

// What the server keeps: the created transactions by ID, and their bytes.
struct Memory {
    std::map<std::string, Transaction> created;
    size_t bytes = 0;
};

// A request connection being read.
struct Request {
    int fd = -1;
    Clock::time_point deadline;
    std::string line;
    size_t searched = 0; // bytes already known to hold no line feed
};

// A reply being delivered to a client's listener.
struct Reply {
    int fd = -1;        // the connection, or -1 while waiting to try again
    uint8_t source = 1; // connects from 127.0.0.<source>
    Clock::time_point deadline;
    Clock::time_point retry; // when to try again after a refusal
    std::string text;        // the reply, for the log
    size_t sent = 0;         // bytes of the text and its line feed sent
    bool connected = false;
};

// Everything the loop serves.
struct Server {
    int ln = -1;
    std::chrono::milliseconds limit{2000};
    std::list<Request> requests; // oldest first
    std::list<Reply> replies;
    Memory memory;
    std::string log;           // lines for standard output
    size_t logWritten = 0;     // how much of them has been written
    int logFd = STDOUT_FILENO; // standard output, as the log writes it: never blocking
    bool logIsSocket = false;
    int acceptError = 0;
    Clock::time_point acceptAgain;
};

// ---- The log ----------------------------------------------------------------

// Queues a log line; the loop writes it as standard output takes it. A log
// reader that stops reading costs the log, never the service: past a bound,
// lines are dropped.
void log_line(Server &s, std::string_view line)
{
    if (s.log.size() - s.logWritten + line.size() >= max_log)
        return;
    s.log.append(line);
    s.log += '\n';
}

// Writes what standard output takes now, a pipe's worth at a time while it
// is ready, without ever waiting in a write: a terminal's write may wait
// even after poll said it could be written, so the log writes through a
// description of its own that does not block. A reader that has gone takes
// nothing more.
void write_log(Server &s)
{
    for (pollfd out{s.logFd, POLLOUT, 0}; s.logWritten < s.log.size() && poll(&out, 1, 0) > 0;) {
        size_t size = std::min<size_t>(s.log.size() - s.logWritten, PIPE_BUF);
        const char *bytes = s.log.data() + s.logWritten;
        ssize_t n = s.logIsSocket ? send(s.logFd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : write(s.logFd, bytes, size);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            s.logWritten = s.log.size();
        if (n <= 0)
            break;
        s.logWritten += static_cast<size_t>(n);
    }
    // What has been written is dropped once it is most of the log, so that
    // each byte is moved at most once more.
    if (s.logWritten > s.log.size() / 2) {
        s.log.erase(0, s.logWritten);
        s.logWritten = 0;
    }
}

// Gives the log a way to standard output that never blocks, without making
// the description it shares with other programs non-blocking: a socket is
// sent to with MSG_DONTWAIT; a terminal or a pipe is opened anew,
// non-blocking. A file is written as it is: its writes wait for no reader.
// Where a new description cannot be had, poll alone guards the writes.
void open_log(Server &s)
{
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) < 0)
        return;
    if (S_ISSOCK(out.st_mode)) {
        s.logIsSocket = true;
    } else if (S_ISCHR(out.st_mode) || S_ISFIFO(out.st_mode)) {
        int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0)
            s.logFd = fd;
    }
}

// Logs that memory ran out, if the log itself has room left.
void log_memory_failure(Server &s, std::string_view line)
{
    try {
        log_line(s, line);
    } catch (const std::bad_alloc &) {
        // Nothing more can be said.
    }
}

std::string error_text(int error)
{
    return std::strerror(error);
}

// The bytes with blanks and printable ASCII as they are and everything else
// as \xNN, so that a log line shows exactly what arrived.
std::string printable(std::string_view bytes)
{
    std::string text;
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            text += "0123456789abcdef"[byte >> 4];
            text += "0123456789abcdef"[byte & 0xf];
        }
    }
    return text;
}

std::string describe(const Transaction &t)
{
    return "id=" + printable(t.id) + " sender=" + printable(t.sender) +
           " receiver=" + printable(t.receiver) + " amount=" + printable(t.amount) +
           " genuine=" + (t.genuine ? "true" : "false");
}

// How a reply names the transaction of a request line: by the ID that
// follows the operation letter, shortened if it is long.
std::string name_of(std::string_view line)
{
    std::string_view id = line.substr(std::min<size_t>(1, line.size()));
    id = id.substr(0, id.find(' '));
    if (id.empty())
        return "the transaction with an empty ID";
    std::string name = "transaction " + printable(id.substr(0, max_name));
    return id.size() > max_name ? name + "..." : name;
}

// ---- Requests ---------------------------------------------------------------

std::vector<std::string> split_words(std::string_view text)
{
    std::vector<std::string> words;
    for (;;) {
        size_t blank = text.find(' ');
        words.emplace_back(text.substr(0, blank));
        if (blank == std::string_view::npos)
            return words;
        text.remove_prefix(blank + 1);
    }
}

// Reads the five words after the operation letter. Gives an empty text, or
// what is wrong with them.
std::string parse_transaction(std::string_view words_text, Transaction &t)
{
    std::vector<std::string> words = split_words(words_text);
    if (words.size() != 5)
        return "expected 5 words after the operation letter, got " + std::to_string(words.size()) +
               ": \"" + printable(words_text) + "\"";
    if (words[4] != "true" && words[4] != "false")
        return "genuine flag is \"" + printable(words[4]) + "\", not true or false";
    t = {words[0], words[1], words[2], words[3], words[4] == "true"};
    return "";
}

// Digits with at most one decimal point between digits, not all zeros.
bool is_positive_number(std::string_view amount)
{
    size_t point = amount.find('.');
    std::string_view whole = amount.substr(0, point);
    constexpr size_t none = std::string_view::npos;
    std::string_view fraction = point == none ? "" : amount.substr(point + 1);
    bool digits =
        !whole.empty() && whole.find_first_not_of("0123456789") == none &&
        (point == none || (!fraction.empty() && fraction.find_first_not_of("0123456789") == none));
    return digits && amount.find_first_not_of("0.") != none;
}

// The rating: the first rule that applies, naming the transaction.
std::string rating_for(const Transaction &t, const Memory &memory)
{
    std::string name = name_of("N" + t.id);
    if (!t.genuine)
        return "fake: " + name + " is declared fake";
    if (!is_positive_number(t.amount))
        return "suspicious: " + name + " has an amount that is not a positive number";
    if (t.sender == t.receiver)
        return "suspicious: " + name + " has the same sender and receiver";
    if (memory.created.count(t.id))
        return "trusted: " + name + " was created earlier";
    return "unverified: " + name + " was not created earlier";
}

size_t size_of(const Transaction &t)
{
    return t.id.size() + t.sender.size() + t.receiver.size() + t.amount.size();
}

// Keeps a created transaction, within the bounds on what is kept. Gives an
// empty text, or why it was refused.
std::string keep(const Transaction &t, Memory &memory)
{
    auto earlier = memory.created.find(t.id);
    size_t freed = earlier == memory.created.end() ? 0 : size_of(earlier->second);
    bool added = earlier == memory.created.end();
    if (added && memory.created.size() >= max_kept)
        return "refused: " + std::to_string(max_kept) +
               " transactions in memory, the most it keeps";
    if (memory.bytes - freed + size_of(t) > max_kept_bytes)
        return "refused: the transactions in memory would pass " + std::to_string(max_kept_bytes) +
               " bytes, the most it keeps";
    memory.created[t.id] = t;
    memory.bytes += size_of(t) - freed;
    return "";
}

// Starts delivering `text` to the client's reply listener.
void answer(Server &s, std::string text)
{
    Reply reply;
    reply.deadline = Clock::now() + s.limit;
    reply.retry = Clock::now();
    reply.text = std::move(text);
    s.replies.push_back(std::move(reply));
}

// Answers a rating request that cannot be rated, saying what was wrong.
void answer_invalid(Server &s, std::string_view line, const std::string &problem)
{
    log_line(s, "rate: invalid: " + problem);
    answer(s, "invalid: " + name_of(line) + ": " + problem);
}

// Handles a request whose reading ended: `problem` says why, if it did not
// end with a whole line.
void handle(Server &s, const std::string &line, const std::string &problem)
{
    // A rating is known by its first byte, so even a request dropped unread
    // gets an answer, and its client is not left waiting.
    if (!problem.empty() && !line.empty() && line[0] == 'N')
        return answer_invalid(s, line, problem);
    if (!problem.empty())
        return log_line(s, "ignored: " + problem);
    if (line.empty())
        return log_line(s, "ignored: empty line");
    char operation = line[0];
    if (operation != 'M' && operation != 'N')
        return log_line(s, "ignored: unknown operation \"" + printable(line.substr(0, 1)) +
                               "\" in \"" + printable(line) + "\"");
    Transaction t;
    std::string wrong = parse_transaction(std::string_view(line).substr(1), t);
    if (!wrong.empty() && operation == 'N')
        return answer_invalid(s, line, wrong);
    if (!wrong.empty())
        return log_line(s, "create: invalid: " + wrong);
    if (operation == 'M') {
        std::string refused = keep(t, s.memory);
        if (!refused.empty())
            return log_line(s, "create: " + refused + ": " + describe(t));
        return log_line(s, "create: " + describe(t) + " (" +
                               std::to_string(s.memory.created.size()) + " in memory)");
    }
    log_line(s, "rate: " + describe(t));
    answer(s, rating_for(t, s.memory));
}

// Reads what has come on `r`. Gives true once its reading has ended, with
// `problem` set if it did not end with a whole line.
bool read_request(Request &r, std::string &problem)
{
    char buffer[65536];
    ssize_t n = read(r.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    if (n < 0) {
        problem = "read failed: " + error_text(errno);
        return true;
    }
    if (n == 0) {
        problem = r.line.empty()
                      ? "connection closed without a request"
                      : "no line feed before the end of the stream: \"" + printable(r.line) + "\"";
        return true;
    }
    r.searched = r.line.size();
    r.line.append(buffer, static_cast<size_t>(n));
    size_t lf = r.line.find('\n', r.searched);
    if (lf == std::string::npos ? r.line.size() > max_line : lf > max_line) {
        problem = "request longer than " + std::to_string(max_line) + " bytes";
        return true;
    }
    if (lf == std::string::npos)
        return false;
    r.line.resize(lf);
    return true;
}

// Ends reading `r` and handles what came. Running out of memory costs the
// request, never the server.
void finish(Server &s, const Request &r, const std::string &problem)
{
    close(r.fd);
    try {
        handle(s, r.line, problem);
    } catch (const std::bad_alloc &) {
        log_memory_failure(s, "dropped: not enough memory to handle a request");
    }
}

// ---- Replies ----------------------------------------------------------------

sockaddr_in loopback(in_port_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Moves `r` on as far as it can go now. Gives 0 once it has been
// delivered, EINPROGRESS while it goes on, or the error that stopped it.
int advance(Reply &r)
{
    if (r.fd < 0) {
        r.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (r.fd < 0)
            return errno;
        if (r.source != 1) {
            // The port is chosen at connect, for the whole address pair.
            int on = 1;
            sockaddr_in source = loopback(0);
            source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + r.source);
            if (setsockopt(r.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) < 0 ||
                bind(r.fd, reinterpret_cast<sockaddr *>(&source), sizeof source) < 0)
                return errno;
        }
        sockaddr_in address = loopback(reply_port);
        if (connect(r.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            r.connected = true;
        else if (errno != EINPROGRESS)
            return errno;
    }
    if (!r.connected) {
        pollfd ready{r.fd, POLLOUT, 0};
        if (poll(&ready, 1, 0) <= 0)
            return EINPROGRESS;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
            return errno;
        if (error)
            return error;
        r.connected = true;
    }
    std::string line = r.text + "\n";
    while (r.sent < line.size()) {
        ssize_t n = send(r.fd, line.data() + r.sent, line.size() - r.sent, MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR ? EINPROGRESS : errno;
        r.sent += static_cast<size_t>(n);
    }
    return 0;
}

// Serves `r`. Gives true once it is done with, and logged.
bool serve_reply(Server &s, Reply &r, Clock::time_point now)
{
    if (r.fd < 0 && now < r.retry)
        return false;
    int error = advance(r);
    if (error == EINPROGRESS && now < r.deadline)
        return false;
    if (r.fd >= 0)
        close(r.fd);
    if (error == ECONNREFUSED && now + reply_retry < r.deadline) {
        // The client may not listen yet: a new connection, in a while.
        r.fd = -1;
        r.retry = now + reply_retry;
        return false;
    }
    if (error == EADDRNOTAVAIL && r.source < max_source) {
        // Every local port is taken for connections to the client's port, by
        // another program perhaps: all of 127.0.0.0/8 is the loopback, and
        // from another address every port is free again.
        r.fd = -1;
        ++r.source;
        r.retry = now;
        return false;
    }
    if (error == EINPROGRESS)
        error = ETIMEDOUT;
    log_line(s,
             error == 0 ? "  replied: " + r.text : "  reply not delivered: " + error_text(error));
    return true;
}

// ---- The loop ---------------------------------------------------------------

// Accepts what the listener has waiting, as many as there is room for, so
// that those accepted are read before more come in; with no room left, one,
// for which the oldest unfinished request is dropped, so that slow clients
// cannot keep others out and the server cannot run out of descriptors by
// design. When accept fails for want of descriptors or memory, it logs why
// once and waits a little before trying again, rather than spinning.
void accept_connections(Server &s, Clock::time_point now)
{
    size_t open = s.requests.size() + s.replies.size();
    size_t room = open < max_connections ? max_connections - open : 1;
    for (size_t accepted = 0; accepted < room; ++accepted) {
        int fd = accept4(s.ln, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int error = errno;
            if (error == EAGAIN || error == EINTR || error == ECONNABORTED)
                return;
            if (error != s.acceptError)
                log_line(s, "accept failed: " + error_text(error) + "; trying again");
            s.acceptError = error;
            s.acceptAgain = now + accept_backoff;
            return;
        }
        s.acceptError = 0;
        if (open + accepted >= max_connections && !s.requests.empty()) {
            finish(s, s.requests.front(),
                   "dropped as the oldest of " + std::to_string(max_connections) + " connections");
            s.requests.pop_front();
        }
        Request r;
        r.fd = fd;
        r.deadline = now + s.limit;
        s.requests.push_back(std::move(r));
    }
}

// The time until the nearest deadline, for ppoll.
timespec time_until(Clock::time_point when, Clock::time_point now)
{
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - now);
    left = std::max(left, std::chrono::nanoseconds(0));
    return {static_cast<time_t>(left.count() / 1000000000),
            static_cast<long>(left.count() % 1000000000)};
}

// Waits until something is ready or a deadline has come, with the stop
// signals let in, then serves what is ready.
void serve_once(Server &s, const sigset_t &waiting)
{
    Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    std::vector<pollfd> fds;
    bool acceptPaused = s.acceptError != 0 && now < s.acceptAgain;
    fds.push_back({acceptPaused ? -1 : s.ln, POLLIN, 0});
    fds.push_back({s.logWritten == s.log.size() ? -1 : s.logFd, POLLOUT, 0});
    if (acceptPaused)
        next = std::min(next, s.acceptAgain);
    for (const Request &r : s.requests) {
        fds.push_back({r.fd, POLLIN, 0});
        next = std::min(next, r.deadline);
    }
    for (const Reply &r : s.replies) {
        fds.push_back({r.fd, POLLOUT, 0});
        next = std::min(next, r.fd < 0 ? r.retry : r.deadline);
    }
    timespec timeout = time_until(next, now);
    if (ppoll(fds.data(), fds.size(), &timeout, &waiting) < 0)
        return;
    now = Clock::now();
    if (fds[1].revents)
        write_log(s);
    size_t i = 2;
    for (auto r = s.requests.begin(); r != s.requests.end(); ++i) {
        std::string problem;
        bool ended = fds[i].revents && read_request(*r, problem);
        if (!ended && now >= r->deadline) {
            problem = "no whole request within " + std::to_string(s.limit.count()) + " ms";
            ended = true;
        }
        if (!ended) {
            ++r;
            continue;
        }
        finish(s, *r, problem);
        r = s.requests.erase(r);
    }
    for (auto r = s.replies.begin(); r != s.replies.end();)
        r = serve_reply(s, *r, now) ? s.replies.erase(r) : std::next(r);
    if (fds[0].revents)
        accept_connections(s, now);
}

// ---- Start and stop ---------------------------------------------------------

int open_listener()
{
    int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    sockaddr_in address = loopback(request_port);
    if (ln < 0 || setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        bind(ln, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        listen(ln, SOMAXCONN) < 0) {
        (void)std::fprintf(stderr, "txserver-demo: cannot listen on 127.0.0.1:8000: %s\n",
                           error_text(errno).c_str());
        return -1;
    }
    return ln;
}

void on_stop_signal(int /*signal*/)
{
    stopping = 1;
}

// SIGINT and SIGTERM stay blocked except while waiting, so that they stop
// the server between steps, never in the middle of one. Gives the mask to
// wait with, or false if the signals cannot be set up.
bool catch_stop_signals(sigset_t &waiting)
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    if (sigaction(SIGINT, &action, nullptr) < 0 || sigaction(SIGTERM, &action, nullptr) < 0 ||
        sigprocmask(SIG_BLOCK, &stop, &waiting) < 0 || signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return false;
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    return true;
}

// Whether a stop signal waits, still blocked. The signals are let in only
// while ppoll waits, and a ppoll that finds connections ready does not wait,
// so under load they would stay pending for as long as the load lasts.
bool stop_pending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

// Reads the options; false if they are wrong or the parent has already gone.
bool read_options(int argc, char **argv, Server &s)
{
    if (const char *limit = std::getenv("TXSERVER_DEMO_TIME_LIMIT_MS"))
        s.limit = std::chrono::milliseconds(std::strtol(limit, nullptr, 10));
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
    Server s;
    sigset_t waiting;
    if (!read_options(argc, argv, s)) {
        (void)std::fprintf(stderr, "usage: txserver-demo [--parent PID], started by PID\n");
        return 2;
    }
    if (!catch_stop_signals(waiting)) {
        (void)std::fprintf(stderr, "txserver-demo: cannot set up its signals: %s\n",
                           error_text(errno).c_str());
        return 1;
    }
    s.ln = open_listener();
    if (s.ln < 0)
        return 1;
    log_line(s, "txserver-demo: listening on 127.0.0.1:8000");
    open_log(s);
    while (!stopping && !stop_pending()) {
        try {
            serve_once(s, waiting);
        } catch (const std::bad_alloc &) {
            log_memory_failure(s, "dropped: not enough memory to serve");
        }
    }
    log_line(s, "txserver-demo: stopped");
    // What the log reader takes now; a stop does not wait for a slow one.
    write_log(s);
}
