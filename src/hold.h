// What a rating does with each connection that comes to its listener, with
// the end of a hold, and with a request the server did not take: a pure
// rule, the time passed in. A line whose sender had gone before the client
// could look may be the server's, whose closed socket the kernel forgot, or
// a forger's that wrote and left at once: it is held, unread, for a while,
// in case the server's own comes.
#pragma once

#include <cstdint>

// How long a line whose sender had gone is held for one whose sender is
// told, in milliseconds. The server's own answer, sent as soon as it has
// read the request, comes well within it even on a busy machine, and a
// server whose closed socket the kernel forgets at once is slowed by no
// more than it.
constexpr int64_t hold_ms = 50;

// What happened, as the wait saw it.
enum class Event {
    trusted,       // a connection from the server's user, root or the client's own
    other_user,    // a connection provably from another user's program
    sender_gone,   // a connection whose sender had gone before the client looked
    cannot_tell,   // a connection whose sender cannot be told
    hold_over,     // the held line's time has come
    request_reset, // the server reset the request connection: it did not take the request
    accept_failed, // the listener could not accept
};

// What to do about it.
enum class Action {
    take,             // print the new connection's reply: the rating ends
    refuse_held_take, // refuse the held line, told, and print the new one's
    hold,             // hold the new connection, unread
    refuse,           // refuse the new connection, told, and wait on
    refuse_take_held, // refuse the new connection, told, and print the held line
    take_held,        // print the held line, telling that its sender could not be told
    wait,             // nothing yet
    fail,             // print the failure line of what failed: the rating ends
};

// The held line, if any, and until when.
struct Hold {
    bool held = false;
    int64_t until = 0;
};

// The action for `event` at `now`, beside `hold`, which it updates.
Action next_action(Hold &hold, Event event, int64_t now);
