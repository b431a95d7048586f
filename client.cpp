#include "client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr in_port_t request_port = 8000;
constexpr in_port_t reply_port = 9000;
constexpr std::string_view reply_prefix = "Message from server: ";
constexpr size_t buffer_size = 1 << 16; // 64 KiB

// Standard input, read through one buffer for the whole dialogue: a pipe or a
// paste may deliver several answers in one read, and each belongs to its own
// prompt. The buffer holds what a pipe holds, so that a long answer takes few
// reads; a terminal delivers one line per read whatever the size.
struct Input {
    char buffer[buffer_size];
    size_t start = 0;
    size_t end = 0;
};

// A system call that failed, and its errno.
struct SystemError {
    const char *call = "";
    int error = 0;
};

// A socket that a step opened, or the call that failed.
struct Socket {
    int fd = -1;
    SystemError failure;
};

// What one read of standard input brought.
enum class Fill { data, end, error };

// The outcome of reading a letter answer: its first byte, the end of input,
// or a failed read with its errno.
struct Letter {
    Fill outcome = Fill::data;
    unsigned char byte = 0;
    int error = 0;
};

// Waits until `fd`, which another program may have left non-blocking, is
// ready for `events`. Gives false, with errno set, if it cannot wait.
bool wait_until_ready(int fd, short events)
{
    pollfd ready{fd, events, 0};
    int n;
    do
        n = poll(&ready, 1, -1);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

// Reads what `fd` has, up to `size` bytes, as a blocking read would. Gives
// the byte count, 0 at the end of the stream, or -1 with errno set.
ssize_t read_some(int fd, char *buffer, size_t size)
{
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0)
            return n;
        if (errno == EAGAIN) {
            if (!wait_until_ready(fd, POLLIN))
                return -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

// Writes all of `bytes` to `fd`, over short writes, interrupted ones and a
// stream left non-blocking. Gives 0 once every byte is written, or the errno
// of the write that failed; a write that takes nothing sets no errno and
// counts as an I/O error.
int write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return EIO;
        int error = errno;
        if (error == EAGAIN) {
            if (!wait_until_ready(fd, POLLOUT))
                return errno;
        } else if (error != EINTR) {
            return error;
        }
    }
    return 0;
}

// Writes `text` and a line feed to `fd` in one write, so that lines on
// standard output and standard error keep the order of the steps. A line
// that cannot be printed has nowhere else to go.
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

// Prints the failure line "<words>: <error text>" on standard output, as in
// "read /dev/stdin: is a directory".
void print_failure(std::string_view words, int error)
{
    std::string line(words);
    line += ": ";
    line += error_text(error);
    print_line(STDOUT_FILENO, line);
}

// The same with the system call that failed after the words, as in
// "dial tcp 127.0.0.1:8000: connect: connection refused".
void print_failure(std::string_view words, SystemError failure)
{
    std::string line(words);
    line += ": ";
    line += failure.call;
    print_failure(line, failure.error);
}

// Refills the empty buffer from standard input.
Fill refill(Input &in)
{
    ssize_t n = read_some(STDIN_FILENO, in.buffer, sizeof in.buffer);
    in.start = 0;
    in.end = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0 ? Fill::data : n == 0 ? Fill::end : Fill::error;
}

// Consumes input up to and including the next line feed, or to the end of
// input or a failed read, appending what it consumes to `line` when given.
// Gives whether it ended at a line feed.
bool take_line(Input &in, std::string *line)
{
    for (;;) {
        if (in.start == in.end && refill(in) != Fill::data)
            return false;
        const char *begin = in.buffer + in.start;
        size_t size = in.end - in.start;
        const void *lf = std::memchr(begin, '\n', size);
        size_t taken = lf ? static_cast<size_t>(static_cast<const char *>(lf) - begin) + 1 : size;
        if (line) {
            // Growing four times over, not twice, copies a long answer fewer
            // times and touches fewer fresh pages, which is where its time goes.
            if (line->capacity() - line->size() < taken)
                line->reserve(4 * (line->size() + taken));
            line->append(begin, taken);
        }
        in.start += taken;
        if (lf)
            return true;
    }
}

// Reads a letter answer and gives its first byte, discarding the rest of its
// line. Only ASCII letters are ever accepted, and no byte of a multi-byte
// UTF-8 character is ASCII, so the first byte decides.
Letter read_letter(Input &in)
{
    if (in.start == in.end) {
        Fill outcome = refill(in);
        if (outcome == Fill::error)
            return {outcome, 0, errno};
        if (outcome == Fill::end)
            return {outcome};
    }
    Letter letter{Fill::data, static_cast<unsigned char>(in.buffer[in.start])};
    take_line(in, nullptr);
    return letter;
}

// Prints `prompt` and appends the answer line, without its line feed, to
// `message`; the end of input or a failed read ends the answer with what came
// before it. Appending in place keeps a long answer from being copied.
void append_answer(Input &in, std::string_view prompt, std::string &message)
{
    print_line(STDERR_FILENO, prompt);
    if (take_line(in, &message))
        message.pop_back();
}

// Asks for the four fields and joins them in `message` with single blanks.
// It also makes room for the flag, the operation letter and the line feed, so
// that nothing after the answers needs more memory. Gives false if the
// answers do not fit in memory.
bool read_fields(Input &in, std::string &message)
{
    try {
        append_answer(in, "ID of transaction:", message);
        for (std::string_view prompt : {"Sender:", "Receiver:", "Amount:"}) {
            message += ' ';
            append_answer(in, prompt, message);
        }
        message.reserve(message.size() + std::string_view(" false").size() + 2);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Asks `question` until the answer starts with one of the `accepted` letters
// and gives that letter. After Ctrl-D on a terminal the user may go on, so it
// asks again; input that has ended otherwise never brings an answer, and a
// read that fails would fail again, so then it prints the failure line and
// gives 0.
char ask_letter(Input &in, std::string_view question, std::string_view hint,
                std::string_view accepted)
{
    for (;;) {
        print_line(STDERR_FILENO, question);
        Letter letter = read_letter(in);
        if (letter.outcome == Fill::error) {
            print_failure("read /dev/stdin", letter.error);
            return 0;
        }
        if (letter.outcome == Fill::end) {
            print_line(STDOUT_FILENO, "EOF");
            if (!isatty(STDIN_FILENO))
                return 0;
        }
        bool goodInput = letter.outcome == Fill::data &&
                         accepted.find(static_cast<char>(letter.byte)) != std::string_view::npos;
        if (goodInput)
            return static_cast<char>(letter.byte);
        print_line(STDERR_FILENO, hint);
    }
}

// Opens /dev/null on standard output and standard error if they are closed,
// so that no socket takes their numbers and is written to as one of them.
void fill_closed_output_streams()
{
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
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

// Connects to the transaction server.
Socket dial_server()
{
    int conn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn < 0)
        return {-1, {"socket", errno}};
    sockaddr_in address = loopback(request_port);
    if (connect(conn, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        int error = errno;
        close(conn);
        return {-1, {"connect", error}};
    }
    return {conn, {}};
}

// Writes `trans` and a line feed to `conn` and closes it. Gives 0 once the
// system has taken the whole line, or the errno of the write that failed. A
// failed close is not reported: the line has gone by then.
int send_request(int conn, std::string trans)
{
    trans += '\n';
    int error = write_all(conn, trans);
    close(conn);
    return error;
}

// Opens the reply listener on 127.0.0.1:9000.
Socket open_listener()
{
    int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ln < 0)
        return {-1, {"socket", errno}};
    // The client closes each reply connection first, so its end lingers on
    // port 9000 in TIME_WAIT for a minute; without address reuse the next
    // rating could not listen there until it has gone.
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
        int error = errno;
        close(ln);
        return {-1, {call, error}};
    }
    return {ln, {}};
}

// The owner of the socket at the other end of the connection `fd`.
std::optional<uid_t> peer_owner(int fd)
{
    sockaddr_in own{};
    sockaddr_in peer{};
    socklen_t ownSize = sizeof own;
    socklen_t peerSize = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &ownSize) < 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize) < 0)
        return std::nullopt;
    return socket_owner(peer, own);
}

// Whether a reply connection whose sender belongs to `owner` may be taken:
// it must come from the transaction server's user, the client's own user or
// root. A sender whose owner cannot be told is taken, as without the check:
// refusing would leave every rating waiting for ever where the system does
// not tell owners.
bool trusted(std::optional<uid_t> owner, std::optional<uid_t> serverOwner)
{
    return !owner || *owner == 0 || *owner == geteuid() || owner == serverOwner;
}

// Prints the prefix and the reply up to and including its first line feed,
// as the bytes arrive, so that a reply of any length needs no more memory
// than the buffer. The prefix waits for the first byte or the end of the
// stream. A failed read ends the reply with what came before it.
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

std::optional<uid_t> socket_owner(sockaddr_in local, sockaddr_in remote)
{
    int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return std::nullopt;
    // Without NLM_F_DUMP the kernel looks up the one socket with exactly
    // these addresses and answers at once, with it or with an error.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    query.request.id.idiag_sport = local.sin_port;
    query.request.id.idiag_dport = remote.sin_port;
    query.request.id.idiag_src[0] = local.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    alignas(nlmsghdr) char answer[1024];
    ssize_t n = -1;
    if (send(diag, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query))
        n = recv(diag, answer, sizeof answer, MSG_DONTWAIT);
    close(diag);
    const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
    if (n < 0 || !NLMSG_OK(header, static_cast<size_t>(n)) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
    // Where no connected socket matches, the kernel gives a listener on the
    // same local address instead: that is not the socket asked for.
    if (found->id.idiag_dport != remote.sin_port ||
        found->id.idiag_dst[0] != remote.sin_addr.s_addr)
        return std::nullopt;
    // A socket in TIME_WAIT has left its program and shows neither inode nor
    // owner: uid 0 there means nobody, not root.
    if (found->idiag_inode == 0 && found->idiag_uid == 0)
        return std::nullopt;
    return found->idiag_uid;
}

void create_transaction(std::string trans)
{
    Socket conn = dial_server();
    if (conn.fd < 0)
        return print_failure("dial tcp 127.0.0.1:8000", conn.failure);
    if (int error = send_request(conn.fd, std::move(trans)))
        print_failure("write tcp 127.0.0.1:8000: write", error);
}

void rate(std::string trans)
{
    Socket conn = dial_server();
    if (conn.fd < 0)
        return print_failure("dial tcp 127.0.0.1:8000", conn.failure);
    // Asked before the line goes out: once the server has closed its side,
    // that side no longer shows its owner.
    std::optional<uid_t> serverOwner = peer_owner(conn.fd);

    // The server may connect back as soon as it has read the line, so the
    // listener has to exist before the line is written. A rating with nowhere
    // to take its answer is not sent at all: its answer would go to whoever
    // holds the port.
    Socket ln = open_listener();
    if (ln.fd < 0) {
        close(conn.fd);
        return print_failure("listen tcp 127.0.0.1:9000", ln.failure);
    }
    if (int error = send_request(conn.fd, std::move(trans))) {
        close(ln.fd);
        return print_failure("write tcp 127.0.0.1:8000: write", error);
    }

    // Port 9000 is open to every user of the machine: a connection from a
    // user the client does not trust is closed unread, and the wait goes on.
    for (;;) {
        int con = accept4(ln.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (con < 0) {
            print_failure("accept tcp 127.0.0.1:9000", {"accept", errno});
            break;
        }
        if (!trusted(peer_owner(con), serverOwner)) {
            close(con);
            continue;
        }
        print_reply(con);
        close(con);
        break;
    }
    close(ln.fd);
}

void client()
{
    fill_closed_output_streams();
    // A server that goes away while the line is written must give a failed
    // write, not a process killed by SIGPIPE. Ignoring a valid signal cannot
    // fail.
    (void)signal(SIGPIPE, SIG_IGN);

    // The prompts are the system's own texts, spelling included
    // ("creantTrans"): users and scripts rely on them as they are.
    print_line(STDERR_FILENO, "Create your transaction: ");
    Input in;
    std::string message;
    if (!read_fields(in, message))
        return print_failure("read /dev/stdin", ENOMEM);

    char fake = ask_letter(in, "Is it fake?(Y/N):", "type Y or N:", "YN");
    if (fake == 0)
        return;
    // The flag says whether the transaction is genuine: "true" when it is
    // not fake.
    message += fake == 'N' ? " true" : " false";

    char operation = ask_letter(
        in, "What do you want to do with it? creantTrans or Rate?(C/R):", "type C or R:", "CR");
    if (operation == 'C')
        create_transaction("M" + std::move(message));
    else if (operation == 'R')
        rate("N" + std::move(message));
}
