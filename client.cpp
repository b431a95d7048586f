#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view request_address = "127.0.0.1:8000";
constexpr std::string_view reply_address = "127.0.0.1:9000";
constexpr in_port_t request_port = 8000;
constexpr in_port_t reply_port = 9000;
constexpr std::string_view reply_prefix = "Message from server: ";
constexpr size_t buffer_size = 4096;

// Standard input, read through one buffer for the whole dialogue: a pipe or a
// paste may deliver several answers in one read, and each belongs to its own
// prompt.
struct Input {
    char buffer[buffer_size];
    size_t start = 0;
    size_t end = 0;
};

// Writes all of `bytes` to `fd`, looping over short writes. A failed write
// ends it unreported: a server that has gone is not an error of the client's,
// and a failure to print has nowhere to be printed.
void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

ssize_t read_some(int fd, char *buffer, size_t size)
{
    ssize_t n;
    do
        n = read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// Writes `text` and a line feed to `fd` in one write, so that lines on
// standard output and standard error keep the order of the steps.
void print_line(int fd, std::string_view text)
{
    std::string line(text);
    line += '\n';
    write_all(fd, line);
}

// The system's description of `error` as a lower-case phrase: "connection
// refused". Only the first letter is lowered, so "I/O" stays as it is.
std::string error_text(int error)
{
    std::string text = std::strerror(error);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// The failure line for a failed step: "dial tcp 127.0.0.1:8000: connect:
// connection refused", from the context and errno's value.
std::string failure_text(std::string_view context, int error)
{
    std::string text(context);
    text += ": ";
    text += error_text(error);
    return text;
}

void print_failure(std::string_view context, int error)
{
    print_line(STDOUT_FILENO, failure_text(context, error));
}

std::string network_context(std::string_view operation, std::string_view address,
                            std::string_view call)
{
    std::string context(operation);
    context += " tcp ";
    context += address;
    context += ": ";
    context += call;
    return context;
}

// Refills the empty buffer. Gives the byte count, 0 at the end of input, or
// -1 with errno set.
ssize_t refill(Input &in)
{
    ssize_t n = read_some(STDIN_FILENO, in.buffer, sizeof in.buffer);
    in.start = 0;
    in.end = n > 0 ? static_cast<size_t>(n) : 0;
    return n;
}

// Consumes input up to and including the next line feed, or to the end of
// input or a failed read, appending what it consumes to `line` when given.
// Gives whether it ended at a line feed.
bool consume_line(Input &in, std::string *line)
{
    for (;;) {
        if (in.start == in.end && refill(in) <= 0)
            return false;
        const char *begin = in.buffer + in.start;
        size_t size = in.end - in.start;
        const void *lf = std::memchr(begin, '\n', size);
        size_t taken = lf ? static_cast<size_t>(static_cast<const char *>(lf) - begin) + 1 : size;
        if (line)
            line->append(begin, taken);
        in.start += taken;
        if (lf)
            return true;
    }
}

// Reads a letter answer and gives its first byte, discarding the rest of its
// line. Only ASCII letters are ever accepted, and no byte of a multi-byte
// UTF-8 character is ASCII, so the first byte decides. When nothing can be
// read it prints the failure line and gives -1.
int read_letter(Input &in)
{
    if (in.start == in.end) {
        ssize_t n = refill(in);
        if (n < 0) {
            print_failure("read /dev/stdin", errno);
            return -1;
        }
        if (n == 0) {
            print_line(STDOUT_FILENO, "EOF");
            return -1;
        }
    }
    unsigned char letter = static_cast<unsigned char>(in.buffer[in.start]);
    consume_line(in, nullptr);
    return letter;
}

// Prints `prompt` and appends the answer line, without its line feed, to
// `message`. The end of input or a failed read ends the answer with what came
// before it. Appending in place keeps a long answer from being copied.
void append_answer(Input &in, std::string_view prompt, std::string &message)
{
    print_line(STDERR_FILENO, prompt);
    if (consume_line(in, &message))
        message.pop_back();
}

// Asks `question` until the answer starts with one of the `accepted` letters
// and gives that letter. On a terminal the user may go on after Ctrl-D, but
// input from a pipe or a file that has ended never brings an answer, so there
// it gives 0 instead.
char ask_letter(Input &in, std::string_view question, std::string_view hint,
                std::string_view accepted)
{
    for (;;) {
        print_line(STDERR_FILENO, question);
        int letter = read_letter(in);
        if (letter < 0 && !isatty(STDIN_FILENO))
            return 0;
        bool goodInput = letter > 0 && accepted.find(static_cast<char>(letter)) != accepted.npos;
        if (goodInput)
            return static_cast<char>(letter);
        print_line(STDERR_FILENO, hint);
    }
}

sockaddr_in loopback(in_port_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Connects to the transaction server. Gives the connection, or -1 after
// printing the dial failure line.
int dial_server()
{
    int conn = socket(AF_INET, SOCK_STREAM, 0);
    if (conn < 0) {
        print_failure(network_context("dial", request_address, "socket"), errno);
        return -1;
    }
    sockaddr_in address = loopback(request_port);
    if (connect(conn, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        print_failure(network_context("dial", request_address, "connect"), errno);
        close(conn);
        return -1;
    }
    return conn;
}

// Writes `trans` and a line feed to `conn` and closes it. A server that has
// gone is not reported.
void send_line(int conn, std::string trans)
{
    trans += '\n';
    write_all(conn, trans);
    close(conn);
}

// Opens the reply listener on 127.0.0.1:9000. Gives it, or -1 with `failure`
// set to the failure line, which the caller prints once the request is out.
int open_listener(std::string &failure)
{
    int ln = socket(AF_INET, SOCK_STREAM, 0);
    if (ln < 0) {
        failure = failure_text(network_context("listen", reply_address, "socket"), errno);
        return -1;
    }
    int on = 1;
    sockaddr_in address = loopback(reply_port);
    const char *call = nullptr;
    if (setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        call = "setsockopt";
    else if (bind(ln, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        call = "bind";
    else if (listen(ln, 1) < 0)
        call = "listen";
    if (call) {
        failure = failure_text(network_context("listen", reply_address, call), errno);
        close(ln);
        return -1;
    }
    return ln;
}

// Prints the prefix and the reply up to and including its first line feed,
// as the bytes arrive, so that a reply of any length needs no more memory
// than the buffer. The prefix waits for the first byte or the end of the
// stream.
void print_reply(int con)
{
    char buffer[reply_prefix.size() + buffer_size];
    reply_prefix.copy(buffer, reply_prefix.size());
    size_t held = reply_prefix.size();
    for (;;) {
        ssize_t n = read_some(con, buffer + held, buffer_size);
        if (n <= 0)
            break;
        const char *received = buffer + held;
        const void *lf = std::memchr(received, '\n', static_cast<size_t>(n));
        size_t end = lf ? static_cast<size_t>(static_cast<const char *>(lf) - buffer) + 1
                        : held + static_cast<size_t>(n);
        write_all(STDOUT_FILENO, std::string_view(buffer, end));
        held = 0;
        if (lf)
            return;
    }
    write_all(STDOUT_FILENO, std::string_view(buffer, held));
}

} // namespace

void create_transaction(std::string trans)
{
    int conn = dial_server();
    if (conn >= 0)
        send_line(conn, std::move(trans));
}

void rate(std::string trans)
{
    int conn = dial_server();
    if (conn < 0)
        return;
    // The server may connect back as soon as it has read the line, so the
    // listener has to exist before the line is written.
    std::string failure;
    int ln = open_listener(failure);
    send_line(conn, std::move(trans));
    if (ln < 0) {
        print_line(STDOUT_FILENO, failure);
        return;
    }
    int con = accept(ln, nullptr, nullptr);
    if (con < 0) {
        print_failure(network_context("accept", reply_address, "accept"), errno);
    } else {
        print_reply(con);
        close(con);
    }
    close(ln);
}

void client()
{
    // A server that goes away while the line is written must give a failed
    // write, not a process killed by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    print_line(STDERR_FILENO, "Create your transaction: ");
    Input in;
    std::string message;
    append_answer(in, "ID of transaction:", message);
    for (std::string_view prompt : {"Sender:", "Receiver:", "Amount:"}) {
        message += ' ';
        append_answer(in, prompt, message);
    }

    char fake = ask_letter(in, "Is it fake?(Y/N):", "type Y or N:", "YN");
    if (fake == 0)
        return;
    message += fake == 'N' ? " true" : " false";

    char operation = ask_letter(
        in, "What do you want to do with it? creantTrans or Rate?(C/R):", "type C or R:", "CR");
    if (operation == 'C')
        create_transaction("M" + std::move(message));
    else if (operation == 'R')
        rate("N" + std::move(message));
}
