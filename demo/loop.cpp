// The demo server's loop: accepting and reading requests, handing them to
// the protocol, delivering the answer, and writing the log, each connection
// within its own time limit and all of them within one bound.
//
// Debian 12's C library (2.36) has its fortified ppoll call the ppoll of
// 32-bit time even where time_t has been asked to have 64 bits, which reads
// the timeout wrong on every machine whose C library has 32-bit time by
// default (i386, armel, armhf, mipsel), as wide as a long on each of them:
// the loop waits with the plain ppoll there. It must be said before the
// first header.
#if __SIZEOF_LONG__ == 4
#undef _FORTIFY_SOURCE
#endif

#include "loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

std::string oldest_dropped(const Service &s)
{
    return "dropped as the oldest of " + std::to_string(s.bound) + " connections";
}

const char *const newer_came_first = "a newer rating came first, whose client holds port 9000";

// Makes `newer` the answer being delivered, unless the one under way is of
// a newer rating to the same listener or is being sent already. An answer
// whose connection has been opened and has had nothing sent hands it on to
// a newer one for the same listener, so that the client there gets the
// newest answer, never an empty one. `logged` is the rating's own line,
// which follows the line of an answer dropped for it.
void take_answer(Service &s, Reply newer, const std::string &logged)
{
    Succession next =
        s.reply ? succession(*s.reply, newer.order, newer.binding) : Succession::replaces;
    if (next == Succession::replaces && s.reply)
        log_line(s.log, "  reply not delivered: " + std::string(newer_came_first));
    log_line(s.log, logged);
    if (next == Succession::isOlder)
        log_line(s.log, "  reply not delivered: " + std::string(newer_came_first));
    if (next == Succession::sendsOnFirst)
        log_line(s.log, "  reply not delivered: an older answer was being sent to port 9000");
    if (next != Succession::replaces)
        return;
    if (s.reply && same_listener(s.reply->binding, newer.binding))
        hand_connection(*s.reply, newer);
    s.reply = std::move(newer);
}

// Ends reading `r`, closing it, and handles what came; `problem` says
// why, if it did not end with a whole line. Running out of memory costs
// the request, never the server.
void finish(Service &s, RequestConnection &r, const std::string &problem, Clock::time_point now)
{
    try {
        Outcome outcome = handle_request(r.line, problem, s.memory);
        if (!outcome.answer) {
            r.fd.reset();
            return log_line(s.log, outcome.logged);
        }
        // Asked while the server still holds its end, so that the address
        // pair is the rating's own and no other's.
        Binding binding = bind_rating(s.lookup, r.peer);
        r.fd.reset();
        if (binding.kind == Binding::nowhere) {
            log_line(s.log, outcome.logged);
            return log_line(s.log, "  reply not delivered: " + std::string(binding.why));
        }
        take_answer(s, new_reply(std::move(*outcome.answer), r.order, binding, now, s.limit),
                    outcome.logged);
    } catch (const std::bad_alloc &) {
        r.fd.reset();
        log_memory_failure(s.log, "dropped: not enough memory to handle a request");
    }
}

// Reads what has come on `r`. Gives true once its reading has ended, with
// `problem` set if it did not end with a whole line.
bool read_request(RequestConnection &r, std::string &problem)
{
    char buffer[65536];
    ssize_t n = read(r.fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    if (n < 0) {
        problem = "read failed: " + std::string(std::strerror(errno));
        return true;
    }
    if (n == 0) {
        problem = r.line.empty() ? "connection closed without a request"
                                 : "no line feed before the end of the stream: " + excerpt(r.line);
        return true;
    }
    size_t searched = r.line.size();
    r.line.append(buffer, static_cast<size_t>(n));
    size_t lf = r.line.find('\n', searched);
    if (lf == std::string::npos ? r.line.size() > max_line : lf > max_line) {
        problem = "request longer than " + std::to_string(max_line) + " bytes";
        return true;
    }
    if (lf == std::string::npos)
        return false;
    r.line.resize(lf);
    return true;
}

// Reads `r` if `ready`, and ends it once its reading has ended or its time
// is up. Gives true if it has ended. A request that memory cannot hold is
// closed at once.
bool serve_request(Service &s, RequestConnection &r, bool ready, Clock::time_point now)
{
    try {
        std::string problem;
        bool ended = ready && read_request(r, problem);
        if (!ended && now >= r.deadline) {
            problem = "no whole request within " + std::to_string(s.limit.count()) + " ms";
            ended = true;
        }
        if (ended)
            finish(s, r, problem, now);
        return ended;
    } catch (const std::bad_alloc &) {
        r.fd.reset();
        log_memory_failure(s.log, "dropped: not enough memory to read a request");
        return true;
    }
}

// Makes room for one more connection: the oldest request is dropped, so
// that slow clients cannot keep others out and the server cannot run out of
// descriptors by design. The answer is not among them: it has a descriptor
// of its own.
void drop_oldest(Service &s, Clock::time_point now)
{
    if (s.requests.empty())
        return;
    finish(s, s.requests.front(), oldest_dropped(s), now);
    s.requests.pop_front();
}

// Holds `r` while its reading goes on; one that memory cannot hold is
// closed, as it goes.
void hold(Service &s, RequestConnection r)
{
    try {
        s.requests.push_back(std::move(r));
    } catch (const std::bad_alloc &) {
        log_memory_failure(s.log, "dropped: not enough memory to hold a connection");
    }
}

// Accepts what the listener has waiting, as many as there is room for
// beside the `open` connections the turn began with, so that those
// accepted are read before more come in; with no room left, one, for which
// the oldest is dropped. Each is read at once, as its line has often come
// with it. When accept fails for want of descriptors or memory, it logs why
// once and waits a little before trying again, rather than spinning.
void accept_connections(Service &s, size_t open, Clock::time_point now)
{
    size_t room = open < s.bound ? s.bound - open : 1;
    for (size_t accepted = 0; accepted < room; ++accepted) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        Descriptor fd(accept4(s.ln.get(), reinterpret_cast<sockaddr *>(&peer), &size,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            int error = errno;
            if (error == EAGAIN || error == EINTR || error == ECONNABORTED)
                return;
            if (note_accept_failed(s, error, now))
                log_line(s.log,
                         "accept failed: " + std::string(std::strerror(error)) + "; trying again");
            return;
        }
        note_accepted(s);
        if (s.requests.size() >= s.bound)
            drop_oldest(s, now);
        RequestConnection r{std::move(fd), ++s.accepted, now, now + s.limit, {}, peer};
        if (!serve_request(s, r, true, now))
            hold(s, std::move(r));
    }
}

// Serves the answer. One whose line to log memory cannot hold is done with
// all the same.
void serve_answer(Service &s, Clock::time_point now)
{
    if (!s.reply)
        return;
    try {
        std::optional<std::string> done = serve_reply(*s.reply, s.lookup, now);
        if (!done)
            return;
        log_line(s.log, *done);
    } catch (const std::bad_alloc &) {
        log_memory_failure(s.log, "  reply: not enough memory to log it");
    }
    if (s.reply->fd)
        s.delivered = std::move(s.reply->fd);
    s.reply.reset();
}

// Closes the last answer's connection once its client has closed it. A
// client sends nothing on it, so whatever comes, its end or anything else,
// ends it, never a loop that reads on.
void serve_delivered(Service &s, bool ready)
{
    if (ready)
        s.delivered.reset();
}

// The time until `when`, for ppoll.
timespec time_until(Clock::time_point when, Clock::time_point now)
{
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - now);
    left = std::max(left, std::chrono::nanoseconds(0));
    return {static_cast<time_t>(left.count() / 1000000000),
            static_cast<long>(left.count() % 1000000000)};
}

// The descriptors to wait for: only those that exist, so that the set never
// passes the limit on open files. Its room is kept from turn to turn, so
// that a wait needs no memory.
void fill_poll_set(Service &s, bool acceptPaused)
{
    s.polled.clear();
    if (!acceptPaused)
        s.polled.push_back({s.ln.get(), POLLIN, 0});
    if (log_waiting(s.log))
        s.polled.push_back({s.log.fd, POLLOUT, 0});
    for (const RequestConnection &r : s.requests)
        s.polled.push_back({r.fd.get(), POLLIN, 0});
    if (s.reply && reply_connecting(*s.reply))
        s.polled.push_back({s.reply->fd.get(), POLLOUT, 0});
    if (s.delivered)
        s.polled.push_back({s.delivered.get(), POLLIN, 0});
}

} // namespace

void serve_once(Service &s, const sigset_t &waiting)
{
    Clock::time_point now = Clock::now();
    bool acceptPaused = accept_paused(s, now);
    fill_poll_set(s, acceptPaused);
    // With nothing due, it waits for what comes, however long.
    std::optional<Clock::time_point> next = next_due(s, now);
    timespec timeout = next ? time_until(*next, now) : timespec{};
    // A wait that fails serves nothing ready, but every deadline still.
    if (ppoll(s.polled.data(), s.polled.size(), next ? &timeout : nullptr, &waiting) < 0)
        for (pollfd &fd : s.polled)
            fd.revents = 0;
    now = Clock::now();
    // A log whose pause has run out takes this turn's lines.
    resume_log(s.log, now);

    auto ready = [&](int fd) {
        return std::any_of(s.polled.begin(), s.polled.end(),
                           [fd](const pollfd &p) { return p.fd == fd && p.revents != 0; });
    };
    // Requests are handled in the order they came, those accepted before
    // first; new ones get the room the turn began with, so that a turn
    // handles at most one request for each connection of the bound. All are
    // read before the answer is tried again.
    size_t open = s.requests.size();
    for (auto r = s.requests.begin(); r != s.requests.end();)
        r = serve_request(s, *r, ready(r->fd.get()), now) ? s.requests.erase(r) : std::next(r);
    serve_delivered(s, ready(s.delivered.get()));
    if (!acceptPaused && ready(s.ln.get()))
        accept_connections(s, open, now);
    serve_answer(s, now);
    // The turn's lines go out with it, so that a stop after the turn finds
    // no earlier line waiting.
    write_log(s.log, now);
}
