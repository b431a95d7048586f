// The demo server's loop: accepting and reading requests, handing them to
// the protocol, delivering the answer, and writing the log, each connection
// within its own time limit and all of them within one bound.
// Debian 12's C library (2.36) has its fortified ppoll call the ppoll of
// 32-bit time even where time_t has 64 bits, which reads the timeout wrong
// on 32-bit machines: the loop waits with the plain one there.
#if defined(__ILP32__)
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
#include <vector>

namespace {

constexpr size_t max_connections = 64; // requests read and answers delivered at once
constexpr auto accept_backoff = std::chrono::milliseconds(100); // while accept fails

std::string oldest_dropped()
{
    return "dropped as the oldest of " + std::to_string(max_connections) + " connections";
}

// Drops the answer under way for a newer rating, which its line then
// follows in the log. That answer could only reach the wrong client: the
// client sends its rating only while it holds port 9000, so that port is
// the newer rating's now.
void drop_older_answer(Service &s)
{
    if (s.reply)
        log_line(s.log,
                 drop_reply(*s.reply, "a newer rating came first, whose client holds port 9000"));
    s.reply.reset();
}

// Ends reading `r` and handles what came; `problem` says why, if it did
// not end with a whole line. Running out of memory costs the request,
// never the server.
void finish(Service &s, const RequestConnection &r, const std::string &problem,
            Clock::time_point now)
{
    close(r.fd);
    try {
        Outcome outcome = handle_request(r.line, problem, s.memory);
        if (outcome.answer)
            drop_older_answer(s);
        log_line(s.log, outcome.logged);
        if (outcome.answer)
            s.reply = new_reply(std::move(*outcome.answer), now, s.limit);
    } catch (const std::bad_alloc &) {
        log_memory_failure(s.log, "dropped: not enough memory to handle a request");
    }
}

// Reads what has come on `r`. Gives true once its reading has ended, with
// `problem` set if it did not end with a whole line.
bool read_request(RequestConnection &r, std::string &problem)
{
    char buffer[65536];
    ssize_t n = read(r.fd, buffer, sizeof buffer);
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
// is up. Gives true if it has ended.
bool serve_request(Service &s, RequestConnection &r, bool ready, Clock::time_point now)
{
    std::string problem;
    bool ended = ready && read_request(r, problem);
    if (!ended && now >= r.deadline) {
        problem = "no whole request within " + std::to_string(s.limit.count()) + " ms";
        ended = true;
    }
    if (ended)
        finish(s, r, problem, now);
    return ended;
}

// Makes room for one more connection: the oldest of the requests and the
// answer is dropped, so that slow clients cannot keep others out and the
// server cannot run out of descriptors by design.
void drop_oldest(Service &s, Clock::time_point now)
{
    if (s.reply && (s.requests.empty() || s.reply->born <= s.requests.front().born)) {
        log_line(s.log, drop_reply(*s.reply, oldest_dropped()));
        s.reply.reset();
        return;
    }
    if (s.requests.empty())
        return;
    finish(s, s.requests.front(), oldest_dropped(), now);
    s.requests.pop_front();
}

size_t connections(const Service &s)
{
    return s.requests.size() + (s.reply ? 1 : 0);
}

// Accepts what the listener has waiting, as many as there is room for
// beside the `open` connections the turn began with, so that those
// accepted are read before more come in; with no room left, one, for which
// the oldest is dropped. Each is read at once, as its line
// has often come with it. When accept fails for want of descriptors or
// memory, it logs why once and waits a little before trying again, rather
// than spinning.
void accept_connections(Service &s, size_t open, Clock::time_point now)
{
    size_t room = open < max_connections ? max_connections - open : 1;
    for (size_t accepted = 0; accepted < room; ++accepted) {
        int fd = accept4(s.ln, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int error = errno;
            if (error == EAGAIN || error == EINTR || error == ECONNABORTED)
                return;
            if (error != s.acceptError)
                log_line(s.log,
                         "accept failed: " + std::string(std::strerror(error)) + "; trying again");
            s.acceptError = error;
            s.acceptAgain = now + accept_backoff;
            return;
        }
        s.acceptError = 0;
        if (connections(s) >= max_connections)
            drop_oldest(s, now);
        RequestConnection r{fd, now, now + s.limit, {}};
        if (!serve_request(s, r, true, now))
            s.requests.push_back(std::move(r));
    }
}

// Whether the answer waits for a request that came after it and may yet
// prove to be a rating: until it does not, the answer opens no connection,
// which would reach that rating's client.
bool answer_held(const Service &s)
{
    return s.reply && !reply_connecting(*s.reply) &&
           std::any_of(s.requests.begin(), s.requests.end(), [&](const RequestConnection &r) {
               return r.born >= s.reply->born && (r.line.empty() || r.line[0] == 'N');
           });
}

// When the answer is next due to be served.
Clock::time_point answer_due(const Service &s, Clock::time_point now)
{
    if (reply_connecting(*s.reply) || answer_held(s))
        return s.reply->deadline;
    return std::max(s.reply->retry, now);
}

// Serves the answer, which `held` says was held as the turn began: a
// request that held it and is dropped unread in the turn, its time up,
// proved nothing.
void serve_answer(Service &s, bool held, Clock::time_point now)
{
    if (!s.reply)
        return;
    if (held || answer_held(s)) {
        // Held to its end: it is given up, not tried where it may mislead.
        if (now >= s.reply->deadline) {
            log_line(s.log, drop_reply(*s.reply, "its time was up while a later request might "
                                                 "yet prove a rating"));
            s.reply.reset();
        }
        return;
    }
    if (std::optional<std::string> done = serve_reply(*s.reply, now)) {
        log_line(s.log, *done);
        s.reply.reset();
    }
}

// The time until `when`, for ppoll.
timespec time_until(Clock::time_point when, Clock::time_point now)
{
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - now);
    left = std::max(left, std::chrono::nanoseconds(0));
    return {static_cast<time_t>(left.count() / 1000000000),
            static_cast<long>(left.count() % 1000000000)};
}

} // namespace

void serve_once(Service &s, const sigset_t &waiting)
{
    // Only descriptors that exist are polled, so that the set never passes
    // the limit on open files.
    Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    auto due = [&next](Clock::time_point when) { next = next ? std::min(*next, when) : when; };
    std::vector<pollfd> fds;
    bool acceptPaused = s.acceptError != 0 && now < s.acceptAgain;
    if (!acceptPaused)
        fds.push_back({s.ln, POLLIN, 0});
    else
        due(s.acceptAgain);
    if (log_waiting(s.log))
        fds.push_back({s.log.fd, POLLOUT, 0});
    for (const RequestConnection &r : s.requests) {
        fds.push_back({r.fd, POLLIN, 0});
        due(r.deadline);
    }
    if (s.reply && reply_connecting(*s.reply))
        fds.push_back({s.reply->fd, POLLOUT, 0});
    if (s.reply)
        due(answer_due(s, now));
    // With nothing due, it waits for what comes, however long.
    timespec timeout = next ? time_until(*next, now) : timespec{};
    // A wait that fails serves nothing ready, but every deadline still.
    if (ppoll(fds.data(), fds.size(), next ? &timeout : nullptr, &waiting) < 0)
        for (pollfd &fd : fds)
            fd.revents = 0;
    now = Clock::now();

    auto ready = [&](int fd) {
        return std::any_of(fds.begin(), fds.end(),
                           [fd](const pollfd &p) { return p.fd == fd && p.revents != 0; });
    };
    // Requests are handled in the order they came, those accepted before
    // first; new ones get the room the turn began with, so that a turn
    // handles at most one request for each connection of the bound. All are
    // read before an older answer is tried again.
    size_t open = connections(s);
    bool held = answer_held(s);
    for (auto r = s.requests.begin(); r != s.requests.end();)
        r = serve_request(s, *r, ready(r->fd), now) ? s.requests.erase(r) : std::next(r);
    if (!acceptPaused && ready(s.ln))
        accept_connections(s, open, now);
    serve_answer(s, held, now);
    // The turn's lines go out with it, so that a stop after the turn finds
    // no earlier line waiting.
    write_log(s.log);
}
