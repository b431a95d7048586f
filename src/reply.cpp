// The reply of a rating; see reply.h.
#include "reply.h"

#include "hold.h"
#include "io.h"
#include "refusals.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr in_port_t reply_port = 9000;
constexpr std::string_view reply_prefix = "Message from server: ";
constexpr size_t buffer_size = 1 << 16; // 64 KiB, as a pipe holds

constexpr std::string_view listen_words = "listen tcp 127.0.0.1:9000";
constexpr std::string_view accept_words = "accept tcp 127.0.0.1:9000";
constexpr std::string_view request_words = "write tcp 127.0.0.1:8000";

// The monotonic clock in milliseconds, in 64 bits: a 32-bit long, as on
// i386, would overflow once the machine has been up 25 days. The wait reads
// it once per turn and hands it to what it tells.
int64_t now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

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

// Waits for the first byte of the reply on `con`, or its end, telling the
// wait if it falls due meanwhile: never after the first byte. `now` is
// the time the wait last read.
void wait_for_the_first_byte(int con, Refusals &refusals, int64_t now)
{
    for (;;) {
        pollfd ready{con, POLLIN, 0};
        int n = poll(&ready, 1, next_line_due_in(refusals, now));
        if (n != 0 && !(n < 0 && errno == EINTR))
            return;
        now = now_ms();
        tell_what_is_due(refusals, now);
    }
}

// Prints the prefix and the reply up to and including its first line feed,
// as the bytes arrive, so that a reply of any length needs no more memory
// than the buffer. The prefix waits for the first byte or the end of the
// stream. A failed read ends the reply with what came before it. Where
// standard output fails, a file past its size limit or a full disk,
// standard error says so, as the reply is lost; not where nothing reads it,
// as for a standard output closed at the start.
void print_reply(int con, Refusals &refusals, int64_t now)
{
    static char buffer[reply_prefix.size() + buffer_size];
    reply_prefix.copy(buffer, reply_prefix.size());
    size_t held = reply_prefix.size();
    int error = 0;
    wait_for_the_first_byte(con, refusals, now);
    for (;;) {
        ssize_t n = read_some(con, buffer + held, buffer_size);
        if (n <= 0)
            break;
        const char *received = buffer + held;
        const void *lf = std::memchr(received, '\n', static_cast<size_t>(n));
        size_t end = lf ? static_cast<size_t>(static_cast<const char *>(lf) - buffer) + 1
                        : held + static_cast<size_t>(n);
        error = error ? error : write_all(STDOUT_FILENO, std::string_view(buffer, end));
        held = 0;
        if (lf)
            break;
    }
    if (!error && held > 0)
        error = write_all(STDOUT_FILENO, std::string_view(buffer, held));
    if (error && error != EPIPE)
        print_failure({"write /dev/stdout", "", error}, STDERR_FILENO);
}

// Refuses every connection already waiting on `ln`. It was made before the
// request's last byte was written, so it cannot carry the server's answer to
// it, whoever made it: a forger that writes and closes while a long request
// is sent, or the late answer to an earlier run.
Failure refuse_waiting(int ln, Refusals &refusals)
{
    int64_t now = now_ms();
    for (;;) {
        sockaddr_in sender{};
        int con = accept_waiting(ln, sender);
        if (con < 0)
            return {accept_words, "accept", errno == EAGAIN ? 0 : errno};
        close(con);
        tell_refusal(refusals, nullptr, now);
    }
}

// What the wait found: a connection and its sender's address, the hold's
// end, the request reset, or a failure of the listener.
struct Found {
    Event event = Event::hold_over; // hold_over, request_reset, accept_failed or, for a
                                    // connection, trusted until judged
    int con = -1;
    sockaddr_in sender{};
    Failure failure;
};

// The request connection, which the client holds while it waits: watched
// for a reset, which says that the server did not take the request. Its
// end of the stream says nothing yet, as a server may close before the
// request has come, and then resets once it comes: the watch goes on until
// the connection has closed both ways. Done with where `fd` is -1.
struct RequestWatch {
    int fd = -1;
    bool ended = false;  // the server's end of the stream has come
    int lookAgainMs = 1; // once it has, when it is looked at again
};

// A connection whose end has come is looked at again after 1 ms, and then
// after twice as long each time, up to a second: on the loopback it has
// closed at the first look, and one left half-open costs a wake-up a
// second at most.
constexpr int closing_looked_at_most_ms = 1000;

// The error that the request connection shows where the server did not take
// the request: a reset, as from a server that closed it unread; 0 where it
// shows none yet, or the connection has closed cleanly, which ends the
// watch. Bytes on it are no answer: one read a turn, so that a server that
// writes on and on there keeps the wait from nothing.
int request_failure(RequestWatch &watch)
{
    if (!watch.ended) {
        char bytes[512];
        ssize_t n = recv(watch.fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN)))
            return 0;
        if (n < 0) {
            watch.fd = -1;
            return errno;
        }
        watch.ended = true;
    }
    // Where the state cannot be read, as under some emulators, the end of
    // the stream is taken as the end.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(watch.fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        info.tcpi_state != TCP_CLOSE) {
        watch.lookAgainMs = std::min(2 * watch.lookAgainMs, closing_looked_at_most_ms);
        return 0;
    }
    int error = closed_connection_error(watch.fd);
    watch.fd = -1;
    return error == EPIPE ? 0 : error;
}

// The earlier of two timeouts for poll, where -1 is none.
int earlier(int timeout, int64_t left)
{
    int capped = static_cast<int>(std::max<int64_t>(0, left));
    return timeout < 0 ? capped : std::min(timeout, capped);
}

// Waits for the next connection on `ln`, watching the request connection,
// telling the refusals that fall due meanwhile, until `until` where it is
// not -1. `now` is the time the wait last read, and then the time it read as
// what it found came. A connection waiting is taken before a reset seen in
// the same turn: it may be the answer.
Found wait_for_next(int ln, RequestWatch &watch, Refusals &refusals, int64_t &now, int64_t until)
{
    for (;;) {
        int timeout = next_line_due_in(refusals, now);
        if (until >= 0)
            timeout = earlier(timeout, until - now);
        if (watch.fd >= 0 && watch.ended)
            timeout = earlier(timeout, watch.lookAgainMs);
        bool polled = watch.fd >= 0 && !watch.ended;
        pollfd ready[2] = {{ln, POLLIN, 0}, {watch.fd, POLLIN, 0}};
        int n = poll(ready, polled ? 2 : 1, timeout);
        now = now_ms();
        // Due whatever comes meanwhile, so not only when the wait times out.
        tell_what_is_due(refusals, now);
        if (n < 0 && errno != EINTR)
            return {Event::accept_failed, -1, {}, {accept_words, "poll", errno}};
        if (n == 0 && until >= 0 && now >= until)
            return {Event::hold_over, -1, {}, {}};
        if (n > 0 && ready[0].revents) {
            Found found{Event::trusted, -1, {}, {}};
            found.con = accept_waiting(ln, found.sender);
            if (found.con >= 0)
                return found;
            if (errno != EAGAIN)
                return {Event::accept_failed, -1, {}, {accept_words, "accept", errno}};
        }
        // A connection whose end has come is looked at on every turn, the
        // wait then being bounded, until it has closed.
        bool look = watch.fd >= 0 && (watch.ended || (polled && n > 0 && ready[1].revents));
        int error = look ? request_failure(watch) : 0;
        if (error)
            return {Event::request_reset, -1, {}, {request_words, "write", error}};
    }
}

// What to make of a reply from `sender`. The far end of the request
// connection, where the kernel shows its owner, tells whose the server is
// even if the port changed hands between the lookup and the dial. It is
// asked again before a refusal, for a server that accepted after the
// client let go, but only as the same socket: once both ends have closed,
// anyone may make the address pair again.
Verdict judge_sender(OwnerLookup &lookup, Owner sender, Server &server)
{
    Verdict verdict = judge_reply(sender, server.owner, geteuid());
    if (verdict != Verdict::other_user || server.farEndAsked)
        return verdict;
    server.farEndAsked = true;
    SocketCookie cookie = 0;
    Owner far = socket_owner(lookup, loopback(request_port), server.request, &cookie);
    if (server.farCookie == 0 || cookie != server.farCookie)
        far = server.farEnd;
    if (far.kind == Owner::user || far.kind == Owner::unmapped)
        server.owner = far;
    return judge_reply(sender, server.owner, geteuid());
}

// A rating request is written in pieces, and before each, what has come to
// the reply port meanwhile is refused, so that the listener's queue never
// fills however fast connections come. The last piece is small, so that the
// moment after which a connection may carry the answer is known closely.
constexpr size_t piece_size = 1 << 20;
constexpr size_t last_piece = 1 << 16;

// Prints the reply on `con`, after the refusals not yet told, and closes it.
void take(int con, Refusals &refusals, int64_t now)
{
    tell_untold_before_the_answer(refusals, now);
    print_reply(con, refusals, now);
    close(con);
}

// What the verdict on a connection is, as an event of the wait.
Event event_of(Verdict verdict)
{
    switch (verdict) {
    case Verdict::trusted:
        return Event::trusted;
    case Verdict::other_user:
        return Event::other_user;
    case Verdict::sender_gone:
        return Event::sender_gone;
    case Verdict::cannot_tell:
        break;
    }
    return Event::cannot_tell;
}

// Carries out `action` for what the wait `found`, whose sender is `owner`,
// beside the line held on `held`. Gives true once the rating has ended.
bool carry_out(Action action, const Found &found, Owner owner, int &held, Refusals &refusals,
               int64_t now)
{
    Owner gone{Owner::gone};
    switch (action) {
    case Action::take:
        take(found.con, refusals, now);
        return true;
    case Action::refuse_held_take:
        close(std::exchange(held, -1));
        tell_refusal_before_the_answer(refusals, &gone, now);
        take(found.con, refusals, now);
        return true;
    case Action::hold:
        held = found.con;
        return false;
    case Action::refuse:
        close(found.con);
        tell_refusal(refusals, &owner, now);
        return false;
    case Action::refuse_take_held:
        close(found.con);
        tell_refusal_before_the_held(refusals, &owner, now);
        take(std::exchange(held, -1), refusals, now);
        return true;
    case Action::take_held:
        tell_untold_before_the_held(refusals, now);
        take(std::exchange(held, -1), refusals, now);
        return true;
    case Action::wait:
        return false;
    case Action::fail:
        print_failure(found.failure);
        return true;
    }
    return false;
}

// The descriptors a wait may need at once, beside those open: a line held,
// a connection just accepted, and a file of the kernel's read to judge its
// sender.
constexpr int needed_while_waiting = 3;

// Whether the wait on the listener `ln`, the highest descriptor the rating
// opens, will have the descriptors it needs, so that a rating that could
// not take its answer is not sent. Where the limit leaves room above `ln`
// that is certain; else the descriptors are tried.
Failure room_to_wait(int ln)
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
        (files.rlim_cur == RLIM_INFINITY ||
         static_cast<rlim_t>(ln) + needed_while_waiting < files.rlim_cur))
        return {};
    int tried[needed_while_waiting];
    int error = 0;
    int made = 0;
    for (; made < needed_while_waiting && !error; ++made) {
        tried[made] = fcntl(ln, F_DUPFD_CLOEXEC, 0);
        error = tried[made] < 0 ? errno : 0;
    }
    for (int i = 0; i < made; ++i)
        if (tried[i] >= 0)
            close(tried[i]);
    return {listen_words, "fcntl", error};
}

} // namespace

Opened open_listener()
{
    int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (ln < 0)
        return {-1, {listen_words, "socket", errno}};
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
        return {-1, {listen_words, call, error}};
    }
    Failure room = room_to_wait(ln);
    if (room.error) {
        close(ln);
        return {-1, room};
    }
    return {ln, {}};
}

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
    return failure;
}

void note_far_end(OwnerLookup &lookup, Server &server)
{
    if (server_owner_told(server.owner))
        server.farEnd =
            socket_owner(lookup, loopback(request_port), server.request, &server.farCookie);
}

void take_reply(int ln, int conn, OwnerLookup &lookup, Server server, Refusals &refusals)
{
    int64_t now = now_ms();
    start_waiting(refusals, now);
    Hold hold;
    int held = -1;
    RequestWatch watch{conn, false, 1};
    for (;;) {
        Found found = wait_for_next(ln, watch, refusals, now, hold.held ? hold.until : -1);
        Owner owner{Owner::unknown};
        if (found.con >= 0) {
            if (server_owner_told(server.owner))
                owner = socket_owner(lookup, found.sender, loopback(reply_port));
            found.event = event_of(judge_sender(lookup, owner, server));
        }
        if (carry_out(next_action(hold, found.event, now), found, owner, held, refusals, now))
            return;
    }
}
