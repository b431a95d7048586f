// The plan of one turn of the demo server's loop; see turn.h.
#include "turn.h"

#include <algorithm>

size_t accept_room(size_t open, size_t bound)
{
    // With a bound of 64, 60 open leave room for 4; 64 open give 1, and the subtraction never
    // wraps below zero.
    return open < bound ? bound - open : 1;
}

void plan_turn(const Service &s, const Woken &woken, Clock::time_point now, std::vector<Step> &plan)
{
    plan.clear();
    for (const RequestConnection &r : s.requests) {
        if (std::find(woken.requests.begin(), woken.requests.end(), r.order) !=
            woken.requests.end())
            plan.push_back({Step::read, r.order});
        // Not an else: a request both ready and late gets both steps, its read first.
        if (now >= r.deadline)
            plan.push_back({Step::expire, r.order});
    }
    if (woken.delivered)
        plan.push_back({Step::end_delivered});
    if (woken.listener)
        plan.push_back({Step::accept, 0, accept_room(s.requests.size(), s.bound)});
    if (s.reply)
        plan.push_back({Step::answer});
    plan.push_back({Step::write_log});
}

void reserve_turn(TurnRoom &room, size_t bound)
{
    room.polled.reserve(bound + 4);
    room.woken.requests.reserve(bound);
    // At a bound of 64 that is 132 steps, so plan_turn's push_back need not allocate while the
    // requests stay within the bound.
    room.plan.reserve(2 * bound + 4);
}
