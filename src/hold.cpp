// What a rating does with each event of its wait; see hold.h.
#include "hold.h"

namespace {

Action with_nothing_held(Hold &hold, Event event, int64_t now)
{
    switch (event) {
    case Event::trusted:
    case Event::cannot_tell:
        // As without the check, a line that cannot be told is taken.
        return Action::take;
    case Event::sender_gone:
        hold = {true, now + hold_ms};
        return Action::hold;
    case Event::other_user:
        return Action::refuse;
    case Event::hold_over:
        return Action::wait;
    case Event::request_reset:
    case Event::accept_failed:
        return Action::fail;
    }
    return Action::wait;
}

Action with_a_line_held(Hold &hold, Event event, int64_t now)
{
    switch (event) {
    case Event::trusted:
        hold = {};
        return Action::refuse_held_take;
    case Event::cannot_tell:
        // The held line came first, and neither can be told: the first is
        // taken, as without the check.
        hold = {};
        return Action::refuse_take_held;
    case Event::sender_gone:
    case Event::other_user:
        return Action::refuse;
    case Event::hold_over:
        if (now < hold.until)
            return Action::wait;
        hold = {};
        return Action::take_held;
    case Event::request_reset:
        // The server may have answered before it reset: the hold goes on.
        return Action::wait;
    case Event::accept_failed:
        // The held line may be the server's answer, and then the rating
        // has one.
        hold = {};
        return Action::take_held;
    }
    return Action::wait;
}

} // namespace

Action next_action(Hold &hold, Event event, int64_t now)
{
    return hold.held ? with_a_line_held(hold, event, now) : with_nothing_held(hold, event, now);
}
