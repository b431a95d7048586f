// The demo server's loop: the wait, and the steps of each turn's plan
// carried out: reading requests and handing them to the protocol, ending
// those out of time, accepting, delivering the answer, and writing the log.
#include "loop.h"

#include "system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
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
void take_answer(Service &s, Reply newer, const std::string &logged, Clock::time_point now)
{
    Succession next =
        s.reply ? succession(*s.reply, newer.order, newer.binding) : Succession::replaces;
    if (next == Succession::replaces && s.reply)
        log_line(s.log, "  reply not delivered: " + std::string(newer_came_first), now);
    log_line(s.log, logged, now);
    if (next == Succession::isOlder)
        log_line(s.log, "  reply not delivered: " + std::string(newer_came_first), now);
    if (next == Succession::sendsOnFirst)
        log_line(s.log, "  reply not delivered: an older answer was being sent to port 9000", now);
    if (next != Succession::replaces)
        return;
    if (s.reply && same_listener(s.reply->binding, newer.binding))
        hand_connection(*s.reply, newer);
    s.reply = std::move(newer);
}

// Handles what came on `r`, whose reading has ended; `problem` says why, if
// it did not end with a whole line. Its caller then closes it. Running out
// of memory costs the request, never the server.
void finish(Service &s, RequestConnection &r, const std::string &problem, Clock::time_point now)
{
    try {
        Outcome outcome = handle_request(r.line, problem, s.memory);
        if (!outcome.answer)
            return log_line(s.log, outcome.logged, now);
        // Asked while the server still holds its end, so that the address
        // pair is the rating's own and no other's.
        Binding binding = bind_rating(s.lookup, r.peer);
        if (binding.kind == Binding::nowhere) {
            log_line(s.log, outcome.logged, now);
            return log_line(s.log, "  reply not delivered: " + std::string(binding.why), now);
        }
        take_answer(s, new_reply(std::move(*outcome.answer), r.order, binding, now, s.limit),
                    outcome.logged, now);
    } catch (const std::bad_alloc &) {
        log_line(s.log, "dropped: not enough memory to handle a request", now);
    }
}

// Reads what has come on `r`. Gives true once its reading has ended, with
// `problem` set if it did not end with a whole line.
bool read_request(RequestConnection &r, std::string &problem)
{
    char buffer[65536];
    ssize_t n = read_bytes(r.fd.get(), buffer, sizeof buffer);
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

// Reads `r` and, once its reading has ended, handles it. Gives true if it
// has ended, for its caller to close it. A request that memory cannot hold
// has ended too.
bool read_and_handle(Service &s, RequestConnection &r, Clock::time_point now)
{
    try {
        std::string problem;
        if (!read_request(r, problem))
            return false;
        finish(s, r, problem, now);
    } catch (const std::bad_alloc &) {
        log_line(s.log, "dropped: not enough memory to read a request", now);
    }
    return true;
}

// Ends `r` as out of time.
void expire(Service &s, RequestConnection &r, Clock::time_point now)
{
    try {
        finish(s, r, "no whole request within " + std::to_string(s.limit.count()) + " ms", now);
    } catch (const std::bad_alloc &) {
        log_line(s.log, "dropped: not enough memory to handle a request", now);
    }
}

std::list<RequestConnection>::iterator find_request(Service &s, uint64_t order)
{
    return std::find_if(s.requests.begin(), s.requests.end(),
                        [order](const RequestConnection &r) { return r.order == order; });
}

// Holds `r` while its reading goes on; one that memory cannot hold is
// closed, as it goes.
void hold(Service &s, RequestConnection r, Clock::time_point now)
{
    try {
        s.requests.push_back(std::move(r));
    } catch (const std::bad_alloc &) {
        log_line(s.log, "dropped: not enough memory to hold a connection", now);
    }
}

// Makes room for one more connection: the oldest request is dropped. The
// answer is not among them: it has a descriptor of its own.
void drop_oldest(Service &s, Clock::time_point now)
{
    try {
        finish(s, s.requests.front(), oldest_dropped(s), now);
    } catch (const std::bad_alloc &) {
        log_line(s.log, "dropped: not enough memory to handle a request", now);
    }
    s.requests.pop_front();
}

// Accepts at most `count` connections of those the listener has waiting,
// dropping the oldest request for each beyond the bound, so that slow
// clients cannot keep others out and the server cannot run out of
// descriptors by design. Each is read at once, as its line has often come
// with it. When accept fails for want of descriptors or memory, it logs why
// once and waits a little before trying again, rather than spinning.
void accept_connections(Service &s, size_t count, Clock::time_point now)
{
    for (size_t accepted = 0; accepted < count; ++accepted) {
        sockaddr_in peer{};
        Descriptor fd(accept_connection(s.ln.get(), peer));
        if (!fd) {
            int error = errno;
            if (error == EAGAIN || error == EINTR || error == ECONNABORTED)
                return;
            if (note_accept_failed(s, error, now))
                log_line(s.log,
                         "accept failed: " + std::string(std::strerror(error)) + "; trying again",
                         now);
            return;
        }
        note_accepted(s);
        if (s.requests.size() >= s.bound && !s.requests.empty())
            drop_oldest(s, now);
        RequestConnection r{std::move(fd), ++s.accepted, now, now + s.limit, {}, peer};
        if (!read_and_handle(s, r, now))
            hold(s, std::move(r), now);
    }
}

// Serves the answer. One whose line to log memory cannot hold is done with
// all the same.
void serve_answer(Service &s, Clock::time_point now)
{
    try {
        std::optional<std::string> done = serve_reply(*s.reply, s.lookup, now);
        if (!done)
            return;
        log_line(s.log, *done, now);
    } catch (const std::bad_alloc &) {
        log_line(s.log, "  reply: not enough memory to log it", now);
    }
    if (s.reply->fd)
        s.delivered = std::move(s.reply->fd);
    s.reply.reset();
}

void carry_out(Service &s, const Step &step, Clock::time_point now)
{
    switch (step.kind) {
    case Step::read:
        if (auto r = find_request(s, step.order); r != s.requests.end())
            if (read_and_handle(s, *r, now))
                s.requests.erase(r);
        break;
    case Step::expire:
        if (auto r = find_request(s, step.order); r != s.requests.end()) {
            expire(s, *r, now);
            s.requests.erase(r);
        }
        break;
    case Step::end_delivered:
        // A client sends nothing on it, so whatever comes, its end or
        // anything else, ends it, never a loop that reads on.
        s.delivered = Descriptor();
        break;
    case Step::accept:
        accept_connections(s, step.count, now);
        break;
    case Step::answer:
        if (s.reply)
            serve_answer(s, now);
        break;
    case Step::write_log:
        write_log(s.log, now);
        break;
    }
}

// The time until `when`, for the wait.
timespec time_until(Clock::time_point when, Clock::time_point now)
{
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - now);
    left = std::max(left, std::chrono::nanoseconds(0));
    return {static_cast<time_t>(left.count() / 1000000000),
            static_cast<long>(left.count() % 1000000000)};
}

// The descriptors to wait for: only those that exist, so that the set never
// passes the limit on open files.
void fill_poll_set(const Service &s, std::vector<pollfd> &polled, bool acceptPaused)
{
    polled.clear();
    if (!acceptPaused)
        polled.push_back({s.ln.get(), POLLIN, 0});
    if (log_waiting(s.log))
        polled.push_back({s.log.fd, POLLOUT, 0});
    std::transform(s.requests.begin(), s.requests.end(), std::back_inserter(polled),
                   [](const RequestConnection &r) {
                       return pollfd{r.fd.get(), POLLIN, 0};
                   });
    if (s.reply && reply_connecting(*s.reply))
        polled.push_back({s.reply->fd.get(), POLLOUT, 0});
    if (s.delivered)
        polled.push_back({s.delivered.get(), POLLIN, 0});
}

// What the wait found ready, as the plan asks it.
void note_woken(const Service &s, const std::vector<pollfd> &polled, Woken &woken)
{
    auto ready = [&polled](int fd) {
        return fd >= 0 && std::any_of(polled.begin(), polled.end(), [fd](const pollfd &p) {
                   return p.fd == fd && p.revents != 0;
               });
    };
    woken.listener = ready(s.ln.get());
    woken.delivered = ready(s.delivered.get());
    woken.requests.clear();
    for (const RequestConnection &r : s.requests)
        if (ready(r.fd.get()))
            woken.requests.push_back(r.order);
}

} // namespace

void serve_once(Service &s, TurnRoom &room, const sigset_t &waiting)
{
    Clock::time_point now = clock_now();
    fill_poll_set(s, room.polled, accept_paused(s, now));
    // With nothing due, it waits for what comes, however long.
    std::optional<Clock::time_point> next = next_due(s, now);
    timespec timeout = next ? time_until(*next, now) : timespec{};
    // A wait that fails serves nothing ready, but every deadline still.
    if (wait_for(room.polled.data(), room.polled.size(), next ? &timeout : nullptr, waiting) < 0)
        for (pollfd &fd : room.polled)
            fd.revents = 0;
    now = clock_now();
    // A log whose pause has run out takes this turn's lines.
    resume_log(s.log, now);
    note_woken(s, room.polled, room.woken);
    plan_turn(s, room.woken, now, room.plan);
    // A step that memory fails costs that step alone: the rest of the turn,
    // its deadlines and its answer, goes on.
    for (const Step &step : room.plan) {
        try {
            carry_out(s, step, now);
        } catch (const std::bad_alloc &) {
            log_line(s.log, "dropped: not enough memory to serve", now);
        }
    }
}
