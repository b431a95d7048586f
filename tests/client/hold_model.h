// The hold rule of a rating's wait driven through sequences of events, with
// what a rating promises checked after every step: a line that provably
// comes from another user is never printed; the server's line, when it
// comes, is printed; every connection refused is told; one line is printed
// in all, and none after a failure line; a failure line never while a line
// is held; the hold is bounded; a held line printed says that its sender
// could not be told. For the table, the seeded explorer and the fuzz target.
#pragma once

#include "hold.h"

#include <cstdint>
#include <string>
#include <vector>

struct HoldModel {
    Hold hold;
    int64_t now = 0;
    int connections = 0;         // come so far, numbered from 0
    std::vector<Event> verdicts; // of each connection
    std::vector<bool> told;      // refused and told
    int held = -1;               // the connection held, if any
    int64_t heldAt = 0;
    int printed = -1;       // the connection whose line was printed
    bool heldWords = false; // printed as a held line, whose sender could not be told
    bool failed = false;    // a failure line was printed
    std::vector<Action> actions;
    std::string broken; // the first promise broken, if any

    bool ended() const { return printed >= 0 || failed; }
};

inline bool is_connection(Event event)
{
    return event == Event::trusted || event == Event::other_user || event == Event::sender_gone ||
           event == Event::cannot_tell;
}

inline const char *event_name(Event event)
{
    switch (event) {
    case Event::trusted:
        return "trusted";
    case Event::other_user:
        return "other_user";
    case Event::sender_gone:
        return "sender_gone";
    case Event::cannot_tell:
        return "cannot_tell";
    case Event::hold_over:
        return "hold_over";
    case Event::request_reset:
        return "request_reset";
    case Event::accept_failed:
        return "accept_failed";
    }
    return "?";
}

// Breaks off with the promise `what`, once.
inline void broke(HoldModel &m, const std::string &what)
{
    if (m.broken.empty())
        m.broken = what;
}

// Carries `action` out as the wait does, for the connection `con` (-1 where
// the event was none).
inline void carry_out(HoldModel &m, Action action, int con)
{
    auto refuse = [&](int c) {
        if (c < 0)
            return broke(m, "refused a connection that is not there");
        m.told[static_cast<size_t>(c)] = true;
    };
    auto print = [&](int c, bool heldWords) {
        if (c < 0)
            return broke(m, "printed a connection that is not there");
        if (m.printed >= 0)
            return broke(m, "printed a second line");
        m.printed = c;
        m.heldWords = heldWords;
    };
    switch (action) {
    case Action::take:
        print(con, false);
        break;
    case Action::refuse_held_take:
        refuse(m.held);
        m.held = -1;
        print(con, false);
        break;
    case Action::hold:
        if (con < 0 || m.held >= 0)
            broke(m, "held a line over another, or none");
        m.held = con;
        m.heldAt = m.now;
        break;
    case Action::refuse:
        refuse(con);
        break;
    case Action::refuse_take_held:
        refuse(con);
        print(m.held, true);
        m.held = -1;
        break;
    case Action::take_held:
        print(m.held, true);
        m.held = -1;
        break;
    case Action::wait:
        break;
    case Action::fail:
        m.failed = true;
        break;
    }
}

// Checks every promise after a step for the connection `con`, whose event
// was `event`.
inline void check(HoldModel &m, Event event, int con, bool heldBefore)
{
    if (m.printed >= 0 && m.verdicts[static_cast<size_t>(m.printed)] == Event::other_user)
        broke(m, "printed a line of another user's");
    if (event == Event::trusted && m.printed != con)
        broke(m, "did not print the server's line");
    if (event == Event::cannot_tell && !heldBefore && m.printed != con)
        broke(m, "did not take a line that cannot be told, with none held");
    if (m.failed && heldBefore)
        broke(m, "printed a failure line while a line was held");
    if (m.failed && m.printed >= 0)
        broke(m, "printed a line and a failure line");
    if (m.printed >= 0 && m.verdicts[static_cast<size_t>(m.printed)] == Event::sender_gone &&
        !m.heldWords)
        broke(m, "printed a held line without saying its sender could not be told");
    if (m.held >= 0 && m.hold.until > m.heldAt + hold_ms)
        broke(m, "held a line for longer than the hold");
    if (m.held >= 0 && !m.hold.held)
        broke(m, "holds a line that the rule does not know of");
    for (int c = 0; c < m.connections; ++c) {
        bool isPrinted = c == m.printed;
        bool isHeld = c == m.held;
        bool isTold = m.told[static_cast<size_t>(c)];
        if (int(isPrinted) + int(isHeld) + int(isTold) != 1)
            broke(m, "connection " + std::to_string(c) +
                         (isPrinted + isHeld + isTold == 0 ? " neither printed, held nor told"
                                                           : " both printed and told"));
    }
    if (m.ended() && m.held >= 0)
        broke(m, "ended with a line still held");
}

// Delivers `event` at `now`, as the wait does: where a line is held and its
// time has come by then, the wait wakes for the hold's end first.
inline void deliver(HoldModel &m, Event event, int64_t now)
{
    if (m.ended() || !m.broken.empty())
        return;
    if (m.hold.held && now >= m.hold.until && event != Event::hold_over)
        deliver(m, Event::hold_over, m.hold.until);
    if (m.ended())
        return;
    m.now = std::max(m.now, now);
    int con = -1;
    if (is_connection(event)) {
        con = m.connections++;
        m.verdicts.push_back(event);
        m.told.push_back(false);
    }
    bool heldBefore = m.held >= 0;
    Action action = next_action(m.hold, event, m.now);
    m.actions.push_back(action);
    carry_out(m, action, con);
    check(m, event, con, heldBefore);
}

// Ends the run as the wait would, with nothing more coming: the hold's end,
// where a line is held.
inline void finish(HoldModel &m)
{
    if (!m.ended() && m.hold.held)
        deliver(m, Event::hold_over, m.hold.until);
    if (m.broken.empty() && m.hold.held)
        broke(m, "the hold did not end at its time");
}
