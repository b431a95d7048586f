// One turn of the demo server's loop, planned as a pure function: from what
// it serves, what its wait found ready and the time, the steps of the turn
// in their order. The loop only carries them out.
#pragma once

#include "schedule.h"

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// What the wait found ready.
struct Woken {
    bool listener = false;          // connections wait to be accepted
    bool delivered = false;         // the last answer's kept connection has something
    std::vector<uint64_t> requests; // the requests with something to read, by their order
};

struct Step {
    enum Kind {
        read,          // read the request `order`, ending it if its reading has ended
        expire,        // end the request `order` as out of time, unless its reading has ended
        end_delivered, // close the last answer's kept connection: its client has ended it
        accept,        // accept at most `count` connections, each read at once
        answer,        // move the answer on
        write_log,     // write what the log's reader takes
    };
    Kind kind = read;
    uint64_t order = 0;
    size_t count = 0;
};

// The steps of a turn, into `plan`. Requests come first, oldest first, each
// read if it is ready and ended if its time is up, whether or not it was
// ready; then the kept connection, then new connections, as many as the
// bound left room for when the turn began (one where it left none, for
// which the oldest is dropped), so that a turn handles at most one request
// for each connection of the bound; then the answer, then the log, so that
// the turn's lines go out with it.
void plan_turn(const Service &s, const Woken &woken, Clock::time_point now,
               std::vector<Step> &plan);

// What a turn works in: the wait's set, what it found, and the plan, their
// room kept from turn to turn, so that a turn needs no memory of its own.
struct TurnRoom {
    std::vector<pollfd> polled;
    Woken woken;
    std::vector<Step> plan;
};

// Gives `room` what the fullest turn under `bound` needs: the listener,
// the log, every request, the answer and the kept connection to wait for,
// and two steps for each request and four more.
void reserve_turn(TurnRoom &room, size_t bound);

// How many connections a turn may accept beside the `open` requests it
// began with, under `bound`.
size_t accept_room(size_t open, size_t bound);
