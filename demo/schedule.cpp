// The demo server's loop rules, pure: the bound on connections, which
// answer is delivered and when, when accepting waits, and what is due
// next, each from the state and the time its caller read.
#include "schedule.h"

#include <algorithm>

size_t connection_bound(rlim_t openFiles, size_t openNow)
{
    // The answer's connection, the last one's kept open, and the one being
    // accepted.
    constexpr size_t reserved = 3;
    if (openFiles == RLIM_INFINITY || openFiles > openNow + reserved + max_connections)
        return max_connections;
    size_t room = openFiles - std::min<size_t>(openFiles, openNow + reserved);
    return std::max<size_t>(room, 1);
}

Succession succession(const Reply &current, uint64_t newer, const Binding &binding)
{
    if (!same_listener(current.binding, binding))
        return Succession::replaces;
    if (newer < current.order)
        return Succession::isOlder;
    if (current.sent > 0)
        return Succession::sendsOnFirst;
    return Succession::replaces;
}

Clock::time_point answer_due(const Service &s, Clock::time_point now)
{
    if (reply_connecting(*s.reply))
        return s.reply->deadline;
    return std::max(s.reply->retry, now);
}

bool accept_paused(const Service &s, Clock::time_point now)
{
    return s.acceptError != 0 && now < s.acceptAgain;
}

bool note_accept_failed(Service &s, int error, Clock::time_point now)
{
    bool told = error == s.acceptError;
    s.acceptError = error;
    s.acceptAgain = now + accept_backoff;
    return !told;
}

void note_accepted(Service &s)
{
    s.acceptError = 0;
}

std::optional<Clock::time_point> next_due(const Service &s, Clock::time_point now)
{
    std::optional<Clock::time_point> next;
    auto due = [&next](Clock::time_point when) { next = next ? std::min(*next, when) : when; };
    if (accept_paused(s, now))
        due(s.acceptAgain);
    for (const RequestConnection &r : s.requests)
        due(r.deadline);
    if (s.reply)
        due(answer_due(s, now));
    if (std::optional<Clock::time_point> log = log_due(s.log))
        due(*log);
    return next;
}
