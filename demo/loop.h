// The demo server's loop: one wait for everything it serves (the listener,
// each request being read, the answer being delivered, the log), then
// whatever has become ready, and every deadline, on each turn.
#pragma once

#include "log.h"
#include "protocol.h"
#include "replies.h"

#include <signal.h>

#include <chrono>
#include <list>
#include <optional>
#include <string>

// A request connection being read.
struct RequestConnection {
    int fd = -1;
    Clock::time_point born; // when it was accepted
    Clock::time_point deadline;
    std::string line;
};

// Everything the loop serves.
struct Service {
    int ln = -1;
    std::chrono::milliseconds limit{2000};
    std::list<RequestConnection> requests; // oldest first
    // The answer being delivered: only the newest rating's, as its client
    // alone holds port 9000.
    std::optional<Reply> reply;
    Memory memory;
    Log log;
    int acceptError = 0;
    Clock::time_point acceptAgain;
};

// Waits until something is ready or a deadline has come, with the signals
// of `waiting` let in, then serves what is ready and what is due.
void serve_once(Service &s, const sigset_t &waiting);
