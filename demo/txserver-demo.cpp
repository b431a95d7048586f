// txserver-demo: a small transaction server to try txclient with. It takes
// one request line per connection on 127.0.0.1:8000, keeps created
// transactions in memory, answers ratings on 127.0.0.1:9000, and logs every
// connection on standard output. Ctrl-C or SIGTERM stops it.
//
// It serves one connection at a time, and every wait has a time limit, so
// that no client can hold it up for long: a request line must be complete
// within 2 seconds of the connection, and a reply must be delivered within 2
// seconds. The stop signals are let in only while it waits, so a stop never
// lands in the middle of recording a transaction, and any wait ends at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr in_port_t request_port = 8000;
constexpr in_port_t reply_port = 9000;
constexpr size_t max_line = 65536; // bytes before the line feed
constexpr auto request_limit = std::chrono::seconds(2);
constexpr auto reply_limit = std::chrono::seconds(2);
constexpr auto reply_retry = std::chrono::milliseconds(50);     // while the listener is refused
constexpr auto accept_backoff = std::chrono::milliseconds(100); // while accept fails
constexpr size_t max_name = 40;                                 // bytes of an ID shown in a reply

volatile sig_atomic_t stopping = 0;

// The signal mask to wait with: the stop signals let in.
sigset_t waiting_mask;

struct Transaction {
    std::string id;
    std::string sender;
    std::string receiver;
    std::string amount;
    bool genuine = false;
};

// A log reader that has gone away costs the log, never the server: SIGPIPE
// is ignored and a failed write is dropped.
void log_line(const std::string &line)
{
    (void)std::printf("%s\n", line.c_str());
    (void)std::fflush(stdout);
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

sockaddr_in loopback(in_port_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Waits until `fd` is ready for `events`, or, if `fd` is -1, until
// `deadline`. Gives false once `deadline` has passed or a stop signal has
// come.
bool wait_for(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (stopping || left.count() <= 0)
            return false;
        timespec limit{static_cast<time_t>(left.count() / 1000000000),
                       static_cast<long>(left.count() % 1000000000)};
        pollfd ready{fd, events, 0};
        int n = ppoll(&ready, fd >= 0 ? 1 : 0, &limit, &waiting_mask);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Reads the request line without its line feed, within the request time
// limit. Gives an empty text if a whole line came, or else what went wrong.
std::string read_request(int conn, std::string &line)
{
    auto deadline = Clock::now() + request_limit;
    char buffer[4096];
    size_t searched = 0; // bytes already known to hold no line feed
    for (;;) {
        size_t lf = line.find('\n', searched);
        bool whole = lf != std::string::npos;
        if (whole ? lf > max_line : line.size() > max_line)
            return "request longer than " + std::to_string(max_line) + " bytes";
        if (whole) {
            line.resize(lf);
            return "";
        }
        if (!wait_for(conn, POLLIN, deadline))
            return stopping ? "the server is stopping"
                            : "no whole request within " + std::to_string(request_limit.count()) +
                                  " seconds";
        ssize_t n = read(conn, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return "read failed: " + error_text(errno);
        if (n == 0)
            return line.empty()
                       ? "connection closed without a request"
                       : "no line feed before the end of the stream: \"" + printable(line) + "\"";
        searched = line.size();
        line.append(buffer, static_cast<size_t>(n));
    }
}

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
std::string rating_for(const Transaction &t, const std::map<std::string, Transaction> &created)
{
    std::string name = name_of("N" + t.id);
    if (!t.genuine)
        return "fake: " + name + " is declared fake";
    if (!is_positive_number(t.amount))
        return "suspicious: " + name + " has an amount that is not a positive number";
    if (t.sender == t.receiver)
        return "suspicious: " + name + " has the same sender and receiver";
    if (created.count(t.id))
        return "trusted: " + name + " was created earlier";
    return "unverified: " + name + " was not created earlier";
}

// Connects `con`, a non-blocking socket, to the reply port before
// `deadline`. Gives 0 or the error.
int connect_before(int con, Clock::time_point deadline)
{
    sockaddr_in address = loopback(reply_port);
    if (connect(con, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    if (!wait_for(con, POLLOUT, deadline))
        return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(con, SOL_SOCKET, SO_ERROR, &error, &size);
    return error;
}

// Sends all of `bytes` on the non-blocking `con` before `deadline`. Gives 0
// or the error.
int send_before(int con, std::string_view bytes, Clock::time_point deadline)
{
    while (!bytes.empty()) {
        ssize_t n = send(con, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return errno;
        } else if (!wait_for(con, POLLOUT, deadline)) {
            return ETIMEDOUT;
        }
    }
    return 0;
}

// Connects to the client's reply listener, retrying while it is refused as
// the client may not listen yet, and sends the reply line, all within the
// reply time limit. Gives an empty text, or why it was not delivered.
std::string deliver(const std::string &reply)
{
    auto deadline = Clock::now() + reply_limit;
    std::string line = reply + "\n";
    for (;;) {
        int con = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (con < 0)
            return error_text(errno);
        int error = connect_before(con, deadline);
        if (error == 0)
            error = send_before(con, line, deadline);
        close(con);
        if (error == 0)
            return "";
        if (error == ECONNREFUSED)
            wait_for(-1, 0, std::min(Clock::now() + reply_retry, deadline));
        if (stopping)
            return "the server is stopping";
        if (error != ECONNREFUSED || Clock::now() >= deadline)
            return error_text(error);
    }
}

void answer(const std::string &reply)
{
    std::string error = deliver(reply);
    log_line(error.empty() ? "  replied: " + reply : "  reply not delivered: " + error);
}

// Answers a rating request that cannot be rated, saying what was wrong.
void answer_invalid(std::string_view line, const std::string &problem)
{
    log_line("rate: invalid: " + problem);
    answer("invalid: " + name_of(line) + ": " + problem);
}

void serve(int conn, std::map<std::string, Transaction> &created)
{
    std::string line;
    std::string problem = read_request(conn, line);
    close(conn);
    // A rating is known by its first byte, so even a request dropped unread
    // gets an answer, and its client is not left waiting.
    if (!problem.empty() && !line.empty() && line[0] == 'N' && !stopping)
        return answer_invalid(line, problem);
    if (!problem.empty())
        return log_line("ignored: " + problem);
    if (line.empty())
        return log_line("ignored: empty line");
    char operation = line[0];
    if (operation != 'M' && operation != 'N')
        return log_line("ignored: unknown operation \"" + printable(line.substr(0, 1)) +
                        "\" in \"" + printable(line) + "\"");
    Transaction t;
    problem = parse_transaction(std::string_view(line).substr(1), t);
    if (!problem.empty() && operation == 'N')
        return answer_invalid(line, problem);
    if (!problem.empty())
        return log_line("create: invalid: " + problem);
    if (operation == 'M') {
        created[t.id] = t;
        return log_line("create: " + describe(t) + " (" + std::to_string(created.size()) +
                        " in memory)");
    }
    std::string rating = rating_for(t, created);
    log_line("rate: " + describe(t));
    answer(rating);
}

int open_listener()
{
    int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    sockaddr_in address = loopback(request_port);
    if (ln < 0 || setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        bind(ln, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        listen(ln, 16) < 0) {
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
// the server between steps, never in the middle of one.
void catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, &waiting_mask);
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGTERM);
    (void)signal(SIGPIPE, SIG_IGN);
}

// Accepts the next connection. When that fails for want of descriptors or
// memory, it logs why once and waits a little before trying again, rather
// than spinning.
int next_connection(int ln, int &lastError)
{
    if (!wait_for(ln, POLLIN, Clock::now() + std::chrono::seconds(1)))
        return -1;
    int conn = accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
        lastError = 0;
        return conn;
    }
    int error = errno;
    if (error == EAGAIN || error == EINTR || error == ECONNABORTED)
        return -1;
    if (error != lastError)
        log_line("accept failed: " + error_text(error) + "; trying again");
    lastError = error;
    wait_for(-1, 0, Clock::now() + accept_backoff);
    return -1;
}

} // namespace

int main()
{
    catch_stop_signals();
    int ln = open_listener();
    if (ln < 0)
        return 1;
    log_line("txserver-demo: listening on 127.0.0.1:8000");
    std::map<std::string, Transaction> created;
    int lastError = 0;
    while (!stopping) {
        int conn = next_connection(ln, lastError);
        if (conn >= 0)
            serve(conn, created);
    }
    close(ln);
    log_line("txserver-demo: stopped");
}
