// The demo server's answers to ratings: each delivered on a connection of
// its own to its rating's listener on 127.0.0.1:9000, asked again right
// before each connect, tried again while that is refused, within a time
// limit.
#pragma once

#include "binding.h"
#include "descriptor.h"
#include "system.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct Reply {
    Descriptor fd;      // the connection, once one is opened
    uint8_t source = 1; // connects from 127.0.0.<source>
    uint64_t order = 0; // its request's place in the order they were accepted
    Binding binding;    // the listener it goes to
    Clock::time_point deadline;
    Clock::time_point retry; // when to open a connection again
    std::string line;        // the answer and its line feed, as sent
    size_t sent = 0;         // bytes of the line sent
    bool connected = false;
};

// An answer to the request accepted `order`th, to deliver to `binding`
// from `now` on, within `limit`.
Reply new_reply(std::string text, uint64_t order, Binding binding, Clock::time_point now,
                std::chrono::milliseconds limit);

// Hands the connection of `older`, on which nothing has been sent, to
// `newer`, whose line it then carries within the older one's time.
void hand_connection(Reply &older, Reply &newer);

// Whether `r` has a connection under way, to wait for.
bool reply_connecting(const Reply &r);

// Moves `r` on as far as it can go now, asking `lookup` whether its
// listener is still the one it is bound to before each connect. Gives
// nothing while it goes on, or once it is done with (delivered, or given
// up) the line to log. Once delivered, `r` still holds its connection, for
// the caller to keep open; given up, it holds none, also where the line to
// log could not be made for want of memory.
std::optional<std::string> serve_reply(Reply &r, OwnerLookup &lookup, Clock::time_point now);

// Gives up `r`, for the reason given, and gives the line to log. Its
// connection is closed before the line is made, so that a line that
// memory cannot hold leaves no connection behind.
std::string drop_reply(Reply &r, const char *why);
