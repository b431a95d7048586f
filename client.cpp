// The console client. How its helpers fail, in two shapes only: those that
// wrap one system call answer as the call does (-1, or false, with errno;
// write_all gives the errno itself), and the steps an operation takes give a
// Failure, the failure line's words with the call and its errno, or an
// Opened descriptor with one. Standard input's outcomes are their own small
// enums, as the end of input is not a failure.
#include "client.h"

#include "owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

constexpr in_port_t request_port = 8000;
constexpr in_port_t reply_port = 9000;
constexpr std::string_view reply_prefix = "Message from server: ";
constexpr size_t buffer_size = 1 << 16; // 64 KiB

// ---- Descriptor I/O ---------------------------------------------------------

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

iovec as_part(std::string_view bytes)
{
    return {const_cast<char *>(bytes.data()), bytes.size()};
}

// Moves `parts` past the `n` bytes written and past any part left empty.
void skip_written(iovec *&parts, size_t &count, size_t n)
{
    while (count > 0 && n >= parts->iov_len) {
        n -= parts->iov_len;
        ++parts;
        --count;
    }
    if (count > 0) {
        parts->iov_base = static_cast<char *>(parts->iov_base) + n;
        parts->iov_len -= n;
    }
}

// Writes all of `parts` to `fd` in as few writes as the stream allows, over
// short writes, interrupted ones and a stream left non-blocking. Gives 0 once
// every byte is written, or the errno of the write that failed; a write that
// takes nothing sets no errno and counts as an I/O error.
int write_all(int fd, iovec *parts, size_t count)
{
    for (skip_written(parts, count, 0); count > 0;) {
        ssize_t n = writev(fd, parts, static_cast<int>(std::min<size_t>(count, IOV_MAX)));
        if (n > 0) {
            skip_written(parts, count, static_cast<size_t>(n));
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

int write_all(int fd, std::string_view bytes)
{
    iovec part = as_part(bytes);
    return write_all(fd, &part, 1);
}

// ---- Printing ---------------------------------------------------------------

// Writes `parts` and a line feed to `fd` in one write where the stream takes
// it whole, so that lines on standard output and standard error keep the
// order of the steps and a pipe's reader never sees half a line. Printing
// needs no memory that could run out. A line that cannot be printed has
// nowhere else to go.
template <class... Parts> void print_line(int fd, Parts... parts)
{
    iovec line[] = {as_part(parts)..., as_part("\n")};
    write_all(fd, line, std::size(line));
}

// The system's description of `error`, from either form of strerror_r: the
// GNU one gives the text, the POSIX one fills the buffer and gives 0.
[[maybe_unused]] const char *error_text(const char *text, const char * /*buffer*/)
{
    return text;
}

[[maybe_unused]] const char *error_text(int result, const char *buffer)
{
    return result == 0 ? buffer : "unknown error";
}

// A step that failed: the words its failure line starts with, the system
// call that failed and its errno. No error where nothing failed.
struct Failure {
    std::string_view words;
    std::string_view call;
    int error = 0;
};

// Prints the failure line "<words>: <call>: <error text>" on standard output,
// as in "dial tcp 127.0.0.1:8000: connect: connection refused", or without
// the call, as in "read /dev/stdin: is a directory". The error text is the
// system's, with only its first letter lowered, so "I/O" stays as it is.
void print_failure(Failure failure)
{
    char buffer[256];
    std::string_view text = error_text(strerror_r(failure.error, buffer, sizeof buffer), buffer);
    char first = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    text.remove_prefix(1);
    std::string_view separator = failure.call.empty() ? "" : ": ";
    print_line(STDOUT_FILENO, failure.words, ": ", failure.call, separator,
               std::string_view(&first, 1), text);
}

// ---- The record -------------------------------------------------------------

// The record is all that grows. While small it lives in memory from
// realloc; once it needs 128 KiB, where the C library would start mapping
// memory of its own and leave the smaller blocks behind, it moves, once, to
// an anonymous mapping, which mremap then grows in place or moves without
// copying a byte, so a record of N bytes takes about N bytes of memory
// however long it grows. Its room doubles, as pages not yet written cost
// nothing; where address space is short it takes only what it needs. No step
// of this can throw.
constexpr size_t mapped_size = 128 << 10;
constexpr size_t room_step = 1 << 16; // a whole number of pages on every system

bool is_mapped(const Text &text)
{
    return text.capacity >= mapped_size;
}

// Gives `text` room for `capacity` bytes in all; false if memory is short.
bool move_to(Text &text, size_t capacity)
{
    if (capacity < mapped_size) {
        void *bytes = std::realloc(text.bytes, capacity);
        if (!bytes)
            return false;
        text.bytes = static_cast<char *>(bytes);
    } else if (is_mapped(text)) {
        void *bytes = mremap(text.bytes, text.capacity, capacity, MREMAP_MAYMOVE);
        if (bytes == MAP_FAILED)
            return false;
        text.bytes = static_cast<char *>(bytes);
    } else {
        int anonymous = MAP_PRIVATE | MAP_ANONYMOUS;
        // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes no file
        void *bytes = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, anonymous, -1, 0);
        if (bytes == MAP_FAILED)
            return false;
        if (text.size > 0)
            std::memcpy(bytes, text.bytes, text.size);
        std::free(text.bytes);
        text.bytes = static_cast<char *>(bytes);
    }
    text.capacity = capacity;
    return true;
}

// Room for `needed` bytes, as a mapping takes it: whole steps.
size_t mapped_room(size_t needed)
{
    return (needed + room_step - 1) / room_step * room_step;
}

// Gives `text` room for `more` bytes beyond its size; false if memory is
// short.
bool grow(Text &text, size_t more)
{
    if (text.capacity - text.size >= more)
        return true;
    if (more > (SIZE_MAX - room_step) / 2 - text.size)
        return false;
    size_t needed = text.size + more;
    size_t doubled = std::max<size_t>(2 * needed, 64);
    if (doubled >= mapped_size)
        doubled = mapped_room(doubled);
    size_t exact = needed < mapped_size ? needed : mapped_room(needed);
    return move_to(text, doubled) || move_to(text, exact);
}

// The pages of a mapping cost more when each is faulted in by the first
// write than the write itself: the steps that `more` bytes after the size
// of a mapped `text` will write are asked for at once. Where the kernel
// cannot (before Linux 5.14), the write faults them in as before.
void populate(const Text &text, size_t more)
{
    size_t start = text.size / room_step * room_step;
    size_t end = std::min(text.capacity, mapped_room(text.size + more));
    (void)madvise(text.bytes + start, end - start, MADV_POPULATE_WRITE);
}

// Makes room in `text` for `more` bytes, ready to be written; false if
// memory is short.
bool make_room(Text &text, size_t more)
{
    if (!grow(text, more))
        return false;
    if (is_mapped(text))
        populate(text, more);
    return true;
}

// Appends `bytes`, for which room has been made.
void append(Text &text, std::string_view bytes)
{
    bytes.copy(text.bytes + text.size, bytes.size());
    text.size += bytes.size();
}

std::string_view view(const Text &text)
{
    return {text.bytes, text.size};
}

void release(Text &text)
{
    if (is_mapped(text))
        munmap(text.bytes, text.capacity);
    else
        std::free(text.bytes);
    text = {};
}

// ---- Standard input ---------------------------------------------------------

// Standard input, read through one buffer for the whole dialogue: a pipe or a
// paste may deliver several answers in one read, and each belongs to its own
// prompt. The buffer holds what a pipe holds, so that a long answer takes few
// reads; a terminal delivers one line per read whatever the size. Its bytes
// start zeroed, so that the dialogue's static Input is made before the
// program starts and needs no guard, which would bring in the C++ runtime's
// exceptions.
struct Input {
    char buffer[buffer_size]{};
    size_t start = 0;
    size_t end = 0;
};

// What a read of standard input brought.
enum class ReadOutcome { data, end, error };

// The outcome of reading a letter answer: its first byte, the end of input,
// or a failed read with its errno.
struct Letter {
    ReadOutcome outcome = ReadOutcome::data;
    unsigned char byte = 0;
    int error = 0;
};

// A letter question: its prompt, the hint after a wrong answer, and the
// letters it accepts. The texts are the system's own, spelling included
// ("creantTrans"): users and scripts rely on them as they are.
struct Question {
    std::string_view prompt;
    std::string_view hint;
    std::string_view accepted;
};

constexpr Question fake_question{"Is it fake?(Y/N):", "type Y or N:", "YN"};
constexpr Question operation_question{
    "What do you want to do with it? creantTrans or Rate?(C/R):", "type C or R:", "CR"};

// Refills the empty buffer from standard input.
ReadOutcome refill(Input &in)
{
    ssize_t n = read_some(STDIN_FILENO, in.buffer, sizeof in.buffer);
    in.start = 0;
    in.end = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0 ? ReadOutcome::data : n == 0 ? ReadOutcome::end : ReadOutcome::error;
}

// The buffered bytes up to and including the next line feed, or all of them
// if none is buffered; refills the buffer first if it is empty. Gives nothing
// at the end of input or after a failed read.
std::string_view next_piece(Input &in)
{
    if (in.start == in.end && refill(in) != ReadOutcome::data)
        return {};
    const char *begin = in.buffer + in.start;
    size_t size = in.end - in.start;
    const void *lf = std::memchr(begin, '\n', size);
    return {begin, lf ? static_cast<size_t>(static_cast<const char *>(lf) - begin) + 1 : size};
}

// How a line answer ended.
enum class Answer { line, end, no_memory };

// Consumes input up to and including the next line feed, or to the end of
// input or a failed read, appending it to `trans`. Gives whether it ended at a
// line feed, or that the line does not fit in memory.
Answer take_line(Input &in, Text &trans)
{
    for (std::string_view piece; !(piece = next_piece(in)).empty();) {
        if (!make_room(trans, piece.size()))
            return Answer::no_memory;
        append(trans, piece);
        in.start += piece.size();
        if (piece.back() == '\n')
            return Answer::line;
    }
    return Answer::end;
}

// Consumes input up to and including the next line feed, or to the end of
// input or a failed read.
void skip_line(Input &in)
{
    for (std::string_view piece; !(piece = next_piece(in)).empty();) {
        in.start += piece.size();
        if (piece.back() == '\n')
            return;
    }
}

// Reads a letter answer and gives its first byte, discarding the rest of its
// line. Only ASCII letters are ever accepted, and no byte of a multi-byte
// UTF-8 character is ASCII, so the first byte decides.
Letter read_letter(Input &in)
{
    if (in.start == in.end) {
        ReadOutcome outcome = refill(in);
        if (outcome == ReadOutcome::error)
            return {outcome, 0, errno};
        if (outcome == ReadOutcome::end)
            return {outcome};
    }
    Letter letter{ReadOutcome::data, static_cast<unsigned char>(in.buffer[in.start])};
    skip_line(in);
    return letter;
}

// ---- The dialogue -----------------------------------------------------------

// Prints `prompt` and appends the answer line, without its line feed, to
// `trans`; the end of input or a failed read ends the answer with what came
// before it. Gives false if the answer does not fit in memory.
bool append_answer(Input &in, std::string_view prompt, Text &trans)
{
    print_line(STDERR_FILENO, prompt);
    Answer answer = take_line(in, trans);
    if (answer == Answer::line)
        --trans.size;
    return answer != Answer::no_memory;
}

// Asks for the four fields and appends them to `trans`, joined with single
// blanks. It also makes room for the flag and the line feed, so that nothing
// after the answers needs more memory. Gives false if the answers do not fit
// in memory.
bool read_fields(Input &in, Text &trans)
{
    if (!append_answer(in, "ID of transaction:", trans))
        return false;
    for (std::string_view prompt : {"Sender:", "Receiver:", "Amount:"}) {
        if (!make_room(trans, 1))
            return false;
        append(trans, " ");
        if (!append_answer(in, prompt, trans))
            return false;
    }
    return make_room(trans, std::string_view(" false\n").size());
}

// Asks `question` until the answer starts with one of its letters and gives
// that letter. After Ctrl-D on a terminal the user may go on, so it asks
// again; input that has ended otherwise never brings an answer, and a read
// that fails would fail again, so then it prints the failure line and gives 0.
char ask_letter(Input &in, const Question &question)
{
    for (;;) {
        print_line(STDERR_FILENO, question.prompt);
        Letter letter = read_letter(in);
        if (letter.outcome == ReadOutcome::error) {
            print_failure({"read /dev/stdin", "", letter.error});
            return 0;
        }
        if (letter.outcome == ReadOutcome::end) {
            print_line(STDOUT_FILENO, "EOF");
            if (!isatty(STDIN_FILENO))
                return 0;
        }
        bool goodInput =
            letter.outcome == ReadOutcome::data &&
            question.accepted.find(static_cast<char>(letter.byte)) != std::string_view::npos;
        if (goodInput)
            return static_cast<char>(letter.byte);
        print_line(STDERR_FILENO, question.hint);
    }
}

// Runs the dialogue: appends the four answers and the genuine flag to
// `trans` and gives the chosen operation, 'C' or 'R', or 0 if the dialogue
// ended without one. Its input buffer, like the reply's, is static, so that
// neither needs more stack than the system gives at the start: where address
// space is short, more might not come.
char run_dialogue(Text &trans)
{
    print_line(STDERR_FILENO, "Create your transaction: ");
    static Input in;
    if (!read_fields(in, trans)) {
        print_failure({"read /dev/stdin", "", ENOMEM});
        return 0;
    }
    char fake = ask_letter(in, fake_question);
    if (fake == 0)
        return 0;
    // The flag says whether the transaction is genuine: "true" when it is
    // not fake.
    append(trans, fake == 'N' ? " true" : " false");
    return ask_letter(in, operation_question);
}

// ---- Sockets ----------------------------------------------------------------

// A descriptor that a step opened, or why it could not.
struct Opened {
    int fd = -1;
    Failure failure;
};

// Something for a closed output stream to write to that no socket can be
// mistaken for: /dev/null, or where there is none the writing end of a pipe
// whose reading end is closed, whose writes fail quietly as SIGPIPE is
// ignored. Gives -1 if neither can be had.
int open_sink()
{
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
        return null;
    int ends[2];
    if (pipe(ends) < 0)
        return -1;
    close(ends[0]);
    return ends[1];
}

// Gives output stream `fd` something to write to if it is closed, so that no
// socket takes its number and is written to as that stream. Gives false if
// that cannot be done.
bool fill_if_closed(int fd)
{
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
        return true;
    int sink = open_sink();
    if (sink < 0)
        return false;
    if (sink == fd)
        return true;
    bool filled = dup2(sink, fd) >= 0;
    close(sink);
    return filled;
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
Opened dial_server()
{
    constexpr std::string_view words = "dial tcp 127.0.0.1:8000";
    int conn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn < 0)
        return {-1, {words, "socket", errno}};
    sockaddr_in address = loopback(request_port);
    if (connect(conn, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        int error = errno;
        close(conn);
        return {-1, {words, "connect", error}};
    }
    return {conn, {}};
}

// Writes `bytes` to the request connection `conn`.
Failure write_request(int conn, std::string_view bytes)
{
    return {"write tcp 127.0.0.1:8000", "write", write_all(conn, bytes)};
}

// Opens the reply listener on 127.0.0.1:9000, non-blocking so that what has
// come can be taken without waiting. Its queue is as long as the system
// allows, so that connections it turns away one by one do not keep the
// server's out.
Opened open_listener()
{
    constexpr std::string_view words = "listen tcp 127.0.0.1:9000";
    int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (ln < 0)
        return {-1, {words, "socket", errno}};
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
    else if (listen(ln, SOMAXCONN) < 0)
        call = "listen";
    if (call) {
        int error = errno;
        close(ln);
        return {-1, {words, call, error}};
    }
    return {ln, {}};
}

constexpr std::string_view accept_words = "accept tcp 127.0.0.1:9000";

// Takes the next connection waiting on the non-blocking listener `ln`, and
// its sender's address. Gives -1 with errno EAGAIN when none is waiting.
int accept_waiting(int ln, sockaddr_in &sender)
{
    for (;;) {
        socklen_t size = sizeof sender;
        int con = accept4(ln, reinterpret_cast<sockaddr *>(&sender), &size, SOCK_CLOEXEC);
        // A connection reset while it waited is simply gone.
        if (con >= 0 || (errno != EINTR && errno != ECONNABORTED))
            return con;
    }
}

// Prints the prefix and the reply up to and including its first line feed,
// as the bytes arrive, so that a reply of any length needs no more memory
// than the buffer. The prefix waits for the first byte or the end of the
// stream. A failed read ends the reply with what came before it.
void print_reply(int con)
{
    static char buffer[reply_prefix.size() + buffer_size];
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

// ---- Refusals ---------------------------------------------------------------

// A rating tells every connection it refuses, on standard error where the
// prompts go, so that a user knows why it waits on. The first few each get a
// line; past those, a flood is counted and told in one line at most once a
// second, and once more when the answer comes, so that its lines stay few.
constexpr int told_one_by_one = 5;
constexpr long summary_interval_ms = 1000;
constexpr size_t users_named = 4;

constexpr std::string_view still_waiting = "; still waiting for the server";
constexpr std::string_view before_the_answer = "; then took the reply that followed";

// How many connections were refused for one reason: from `uid` or, for the
// others, before the request's last byte was written, or from users past
// those named.
struct Count {
    uid_t uid = 0;
    unsigned long n = 0;
};

struct Refusals {
    int told = 0;             // told one line each
    unsigned long untold = 0; // refused since the last line
    Count users[users_named]; // of those, from each of the first users
    size_t usersSeen = 0;
    Count otherUsers; // from users past those
    Count early;      // came before the request's last byte
    long toldAt = 0;  // when the last line was printed, in ms
};

long now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The count that a refusal of `sender` adds to: a sender's owner, or none
// for a connection that came too early.
Count &count_for(Refusals &refusals, const Owner *sender)
{
    if (!sender)
        return refusals.early;
    for (size_t i = 0; i < refusals.usersSeen; ++i)
        if (refusals.users[i].uid == sender->uid)
            return refusals.users[i];
    if (refusals.usersSeen == users_named)
        return refusals.otherUsers;
    Count &count = refusals.users[refusals.usersSeen++];
    count.uid = sender->uid;
    return count;
}

// The decimal digits of `n`, written into `digits`.
std::string_view decimal(unsigned long n, char (&digits)[24])
{
    return {digits, static_cast<size_t>(std::to_chars(digits, std::end(digits), n).ptr - digits)};
}

// Tells the refusals not yet told in one line, ending it with `ending`, as
// in "refused 120 more replies: 100 from uid 1234, 20 that came before the
// request was sent; still waiting for the server".
void tell_untold(Refusals &refusals, std::string_view ending)
{
    if (refusals.untold == 0)
        return;
    constexpr size_t counts = users_named + 2;
    char digits[1 + 2 * counts][24];
    iovec parts[3 + 4 * counts + 2];
    size_t used = 0;
    size_t written = 0;
    auto add = [&](std::string_view part) { parts[used++] = as_part(part); };
    add("refused ");
    add(decimal(refusals.untold, digits[written++]));
    add(refusals.untold == 1 ? " more reply: " : " more replies: ");
    std::string_view separator;
    auto add_count = [&](const Count &count, std::string_view what, bool named) {
        if (count.n == 0)
            return;
        add(separator);
        separator = ", ";
        add(decimal(count.n, digits[written++]));
        add(what);
        if (named)
            add(decimal(count.uid, digits[written++]));
    };
    for (size_t i = 0; i < refusals.usersSeen; ++i)
        add_count(refusals.users[i], " from uid ", true);
    add_count(refusals.otherUsers, " from other users", false);
    add_count(refusals.early, " that came before the request was sent", false);
    add(ending);
    add("\n");
    write_all(STDERR_FILENO, parts, used);
    refusals = {refusals.told, 0, {}, 0, {}, {}, now_ms()};
}

// Tells the refusal of a connection from `sender`, or of one that came too
// early where there is none.
void tell_refusal(Refusals &refusals, const Owner *sender)
{
    if (refusals.told < told_one_by_one) {
        ++refusals.told;
        refusals.toldAt = now_ms();
        if (!sender)
            return print_line(STDERR_FILENO,
                              "refused a reply that came before the request was sent",
                              still_waiting);
        char digits[24] = {};
        return print_line(STDERR_FILENO, "refused a reply from uid ", decimal(sender->uid, digits),
                          still_waiting);
    }
    ++refusals.untold;
    ++count_for(refusals, sender).n;
    if (now_ms() - refusals.toldAt >= summary_interval_ms)
        tell_untold(refusals, still_waiting);
}

// How long a wait may last before the untold refusals are due: for ever
// (-1) where there are none.
int summary_due_in(const Refusals &refusals)
{
    if (refusals.untold == 0)
        return -1;
    return static_cast<int>(std::max(0L, refusals.toldAt + summary_interval_ms - now_ms()));
}

// ---- The reply --------------------------------------------------------------

// Refuses every connection already waiting on `ln`. It was made before the
// request's last byte was written, so it cannot carry the server's answer to
// it, whoever made it: a forger that writes and closes while a long request
// is sent, or the late answer to an earlier run.
Failure refuse_waiting(int ln, Refusals &refusals)
{
    for (;;) {
        sockaddr_in sender{};
        int con = accept_waiting(ln, sender);
        if (con < 0)
            return {accept_words, "accept", errno == EAGAIN ? 0 : errno};
        close(con);
        tell_refusal(refusals, nullptr);
    }
}

// Waits for the next connection on `ln`, telling the refusals that fall due
// meanwhile.
Opened accept_next(int ln, Refusals &refusals, sockaddr_in &sender)
{
    for (;;) {
        pollfd ready{ln, POLLIN, 0};
        int n = poll(&ready, 1, summary_due_in(refusals));
        if (n == 0)
            tell_untold(refusals, still_waiting);
        if (n < 0 && errno != EINTR)
            return {-1, {accept_words, "poll", errno}};
        if (n <= 0)
            continue;
        int con = accept_waiting(ln, sender);
        if (con >= 0)
            return {con, {}};
        if (errno != EAGAIN)
            return {-1, {accept_words, "accept", errno}};
    }
}

// Who the transaction server is, as far as a rating knows: the owner of the
// listener that the dial reached, looked up before it, and the near end of
// the request connection, by whose far end the owner is asked again before a
// reply is refused. Neither changes if the server stops listening or another
// program takes the port after the dial.
struct Server {
    Owner owner;
    sockaddr_in request;
    bool farEndAsked;
};

// The address of this end of `conn`; none if it cannot be told.
sockaddr_in own_address(int conn)
{
    sockaddr_in own{};
    socklen_t size = sizeof own;
    if (getsockname(conn, reinterpret_cast<sockaddr *>(&own), &size) < 0)
        return {};
    return own;
}

// What to make of a reply from `sender`. The far end of the request
// connection, where the kernel shows its owner, tells whose the server is
// even if the port changed hands between the lookup and the dial; asking it
// only before a refusal keeps the lookup out of every other rating.
Verdict judge_sender(OwnerLookup &lookup, Owner sender, Server &server)
{
    Verdict verdict = judge_reply(sender, server.owner, geteuid());
    if (verdict != Verdict::other_user || server.farEndAsked)
        return verdict;
    server.farEndAsked = true;
    Owner far = socket_owner(lookup, loopback(request_port), server.request);
    if (far.kind == Owner::user || far.kind == Owner::unmapped)
        server.owner = far;
    return judge_reply(sender, server.owner, geteuid());
}

// Port 9000 is open to every user of the machine: accepts connections on
// `ln` until one comes from a sender that may answer for `server`, and prints
// its reply. A connection provably from another user's program is closed
// unread and told, and the wait goes on.
void take_reply(int ln, OwnerLookup &lookup, Server server, Refusals &refusals)
{
    for (;;) {
        sockaddr_in sender{};
        Opened con = accept_next(ln, refusals, sender);
        if (con.fd < 0)
            return print_failure(con.failure);
        Owner owner = server_owner_told(server.owner)
                          ? socket_owner(lookup, sender, loopback(reply_port))
                          : Owner{Owner::unknown};
        switch (judge_sender(lookup, owner, server)) {
        case Verdict::trusted:
        case Verdict::cannot_tell:
            tell_untold(refusals, before_the_answer);
            print_reply(con.fd);
            close(con.fd);
            return;
        case Verdict::other_user:
            close(con.fd);
            tell_refusal(refusals, &owner);
            break;
        }
    }
}

// A rating request is written in pieces, and before each, what has come to
// the reply port meanwhile is refused, so that the listener's queue never
// fills however fast connections come. The last piece is small, so that the
// moment after which a connection may carry the answer is known closely.
constexpr size_t piece_size = 1 << 20;
constexpr size_t last_piece = 1 << 16;

// Writes the rating request `line` to `conn`, refusing what comes to `ln`
// before its last piece, and closes the connection.
Failure send_rating(int conn, int ln, std::string_view line, Refusals &refusals)
{
    Failure failure{};
    while (!failure.error && !line.empty()) {
        size_t piece = line.size() <= last_piece ? line.size()
                                                 : std::min(line.size() - last_piece, piece_size);
        failure = refuse_waiting(ln, refusals);
        if (!failure.error)
            failure = write_request(conn, line.substr(0, piece));
        line.remove_prefix(piece);
    }
    close(conn);
    return failure;
}

void close_lookup(OwnerLookup lookup)
{
    if (lookup.fd >= 0)
        close(lookup.fd);
}

// ---- The operations ---------------------------------------------------------

// Rates the request line `trans`: what `rate` does with its text.
void rate_line(std::string_view trans)
{
    // The lookup is opened first, so that a descriptor limit with no room for
    // it leaves none for the request either, rather than turning the check
    // off unseen. Whose the server is gets learned before the request is
    // dialled, so that a server that stops listening, or a program that takes
    // the port meanwhile, cannot change it.
    OwnerLookup lookup = open_owner_lookup();
    Owner listener = listener_owner(lookup, loopback(request_port));
    Opened conn = dial_server();
    if (conn.fd < 0) {
        close_lookup(lookup);
        return print_failure(conn.failure);
    }
    sockaddr_in own = own_address(conn.fd);

    // The server may connect back as soon as it has read the line, so the
    // listener has to exist before the line is written. A rating with nowhere
    // to take its answer is not sent at all: its answer would go to whoever
    // holds the port.
    Opened ln = open_listener();
    if (ln.fd < 0) {
        close(conn.fd);
        close_lookup(lookup);
        return print_failure(ln.failure);
    }
    Refusals refusals{};
    Failure failure = send_rating(conn.fd, ln.fd, trans, refusals);
    if (failure.error)
        print_failure(failure);
    else
        take_reply(ln.fd, lookup, {listener, own, false}, refusals);
    close(ln.fd);
    close_lookup(lookup);
}

} // namespace

void create_transaction(Text trans)
{
    Opened conn = dial_server();
    if (conn.fd >= 0) {
        append(trans, "\n");
        Failure failure = write_request(conn.fd, view(trans));
        close(conn.fd);
        if (failure.error)
            print_failure(failure);
    } else {
        print_failure(conn.failure);
    }
    release(trans);
}

void rate(Text trans)
{
    append(trans, "\n");
    rate_line(view(trans));
    release(trans);
}

void client()
{
    // A server that goes away while the line is written must give a failed
    // write, not a process killed by SIGPIPE. Ignoring a valid signal cannot
    // fail.
    (void)signal(SIGPIPE, SIG_IGN);
    // With nothing to write to, nothing can be printed, and a socket would
    // take the place of a closed stream.
    if (!fill_if_closed(STDOUT_FILENO) || !fill_if_closed(STDERR_FILENO))
        return;

    // The operation letter's place, then the record. The letter is asked for
    // last; keeping its place from the start saves moving the whole record.
    Text trans{};
    if (!make_room(trans, 1)) {
        print_failure({"read /dev/stdin", "", ENOMEM});
        return;
    }
    append(trans, " ");
    char operation = run_dialogue(trans);
    if (operation == 'C') {
        trans.bytes[0] = 'M';
        create_transaction(trans);
    } else if (operation == 'R') {
        trans.bytes[0] = 'N';
        rate(trans);
    } else {
        release(trans);
    }
}
