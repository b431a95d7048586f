// txserver-demo: a small transaction server to try txclient with. It takes
// one request line per connection on 127.0.0.1:8000, keeps created
// transactions in memory, answers ratings on 127.0.0.1:9000, and logs every
// connection on standard output. Ctrl-C or SIGTERM stops it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr in_port_t request_port = 8000;
constexpr in_port_t reply_port = 9000;
constexpr size_t max_line = 65536; // 64 KiB; longer requests are dropped unread
constexpr int request_seconds = 2; // a silent connection is dropped after this
constexpr auto reply_retry = std::chrono::milliseconds(50);
constexpr int reply_tries = 40; // while the client's listener is refused

volatile sig_atomic_t stopping = 0;

struct Transaction {
    std::string id;
    std::string sender;
    std::string receiver;
    std::string amount;
    bool genuine;
};

void log_line(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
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
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            text += escape;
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

sockaddr_in loopback(in_port_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Reads the request line without its line feed. Gives an empty text if a
// whole line came, or else what went wrong.
std::string read_request(int conn, std::string &line)
{
    timeval limit{request_seconds, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    for (;;) {
        size_t lf = line.find('\n');
        if (lf != std::string::npos) {
            line.resize(lf);
            return "";
        }
        if (line.size() > max_line)
            return "request longer than " + std::to_string(max_line) + " bytes";
        ssize_t n = read(conn, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return "no request within " + std::to_string(request_seconds) + " seconds";
        if (n < 0)
            return "read failed: " + error_text(errno);
        if (n == 0)
            return line.empty()
                       ? "connection closed without a request"
                       : "no line feed before the end of the stream: \"" + printable(line) + "\"";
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
    std::string_view fraction = point == amount.npos ? "" : amount.substr(point + 1);
    bool digits =
        !whole.empty() && whole.find_first_not_of("0123456789") == whole.npos &&
        (point == amount.npos ||
         (!fraction.empty() && fraction.find_first_not_of("0123456789") == fraction.npos));
    return digits && amount.find_first_not_of("0.") != amount.npos;
}

// The rating: the first rule that applies.
std::string rating_for(const Transaction &t, const std::map<std::string, Transaction> &created)
{
    if (!t.genuine)
        return "fake: declared fake";
    if (!is_positive_number(t.amount))
        return "suspicious: amount is not a positive number";
    if (t.sender == t.receiver)
        return "suspicious: sender and receiver are the same";
    if (created.count(t.id))
        return "trusted: a transaction with this ID was created earlier";
    return "unverified: no transaction with this ID was created";
}

// Connects to the client's reply listener, retrying briefly while it is not
// there yet, and sends the reply line. Gives an empty text, or the error.
std::string deliver(const std::string &reply)
{
    std::string line = reply + "\n";
    for (int tries = 1;; ++tries) {
        int con = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (con < 0)
            return error_text(errno);
        sockaddr_in address = loopback(reply_port);
        if (connect(con, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            ssize_t sent = send(con, line.data(), line.size(), MSG_NOSIGNAL);
            int error = errno;
            close(con);
            return sent == static_cast<ssize_t>(line.size()) ? "" : error_text(error);
        }
        int error = errno;
        close(con);
        if (error != ECONNREFUSED || tries == reply_tries || stopping)
            return error_text(error);
        std::this_thread::sleep_for(reply_retry);
    }
}

void rate(const std::string &reply)
{
    std::string error = deliver(reply);
    log_line(error.empty() ? "  replied: " + reply : "  reply not delivered: " + error);
}

void serve(int conn, std::map<std::string, Transaction> &created)
{
    std::string line;
    std::string problem = read_request(conn, line);
    close(conn);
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
    if (!problem.empty() && operation == 'N') {
        log_line("rate: invalid: " + problem);
        return rate("invalid: " + problem);
    }
    if (!problem.empty())
        return log_line("create: invalid: " + problem);
    if (operation == 'M') {
        created[t.id] = t;
        return log_line("create: " + describe(t) + " (" + std::to_string(created.size()) +
                        " in memory)");
    }
    std::string rating = rating_for(t, created);
    log_line("rate: " + describe(t));
    rate(rating);
}

int open_listener()
{
    int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in address = loopback(request_port);
    if (ln < 0 || setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        bind(ln, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        listen(ln, 16) < 0) {
        std::fprintf(stderr, "txserver-demo: cannot listen on 127.0.0.1:8000: %s\n",
                     error_text(errno).c_str());
        return -1;
    }
    return ln;
}

void on_stop_signal(int)
{
    stopping = 1;
}

// SIGINT and SIGTERM stay blocked except while waiting for a connection, so
// that they stop the server between requests, never in the middle of one.
sigset_t catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t stop, waiting;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, &waiting);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    return waiting;
}

} // namespace

int main()
{
    sigset_t waiting = catch_stop_signals();
    int ln = open_listener();
    if (ln < 0)
        return 1;
    log_line("txserver-demo: listening on 127.0.0.1:8000");
    std::map<std::string, Transaction> created;
    while (!stopping) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(ln, &ready);
        if (pselect(ln + 1, &ready, nullptr, nullptr, nullptr, &waiting) < 0)
            continue;
        int conn = accept(ln, nullptr, nullptr);
        if (conn >= 0)
            serve(conn, created);
    }
    close(ln);
    log_line("txserver-demo: stopped");
}
