// What the demo server serves, and its loop's rules as pure functions of
// that state and the time passed in: how many connections it may hold,
// which answer is delivered, when accepting waits, and when the loop is next
// due. No descriptor is touched here.
#pragma once

#include "descriptor.h"
#include "log.h"
#include "protocol.h"
#include "replies.h"

#include <netinet/in.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

// The most connections it holds at once, however many descriptors it has.
constexpr size_t max_connections = 64;
// How long accepting waits after accept failed for want of descriptors or
// memory.
constexpr auto accept_backoff = std::chrono::milliseconds(100);

// A request connection being read.
struct RequestConnection {
    Descriptor fd;
    uint64_t order = 0;     // its place in the order they were accepted
    Clock::time_point born; // when it was accepted
    Clock::time_point deadline;
    std::string line;
    sockaddr_in peer{}; // the far end, by which its sender is asked for
};

// Everything the loop serves.
struct Service {
    Descriptor ln;
    std::chrono::milliseconds limit{2000};
    size_t bound = max_connections;        // request connections held at once
    uint64_t accepted = 0;                 // connections accepted so far
    std::list<RequestConnection> requests; // oldest first
    // The answer being delivered: only the newest rating's, as its client
    // alone holds port 9000.
    std::optional<Reply> reply;
    // The connection of the last answer sent, kept open until its client
    // closes it or a newer answer takes its place, so that a client that
    // asks whose the connection is finds the server's own socket, not one
    // already closed, however long it was stopped.
    Descriptor delivered;
    // Who sent a rating and who listens on port 9000, asked of the kernel;
    // its descriptor -1 where there are no socket diagnostics.
    Descriptor lookupFd;
    OwnerLookup lookup{-1, 0};
    Memory memory;
    Log log;
    int acceptError = 0;
    Clock::time_point acceptAgain;
};

// How many request connections it may hold under a limit of `openFiles`
// descriptors, `openNow` of them open already: room is left for the
// answer's connection, the last answer's kept open, and for one more being
// accepted, so that the oldest is dropped before accept can fail. At least
// one.
size_t connection_bound(rlim_t openFiles, size_t openNow);

// What becomes of the answer under way, `current`, when the rating accepted
// `newer`th, bound to `binding`, has been read. Only one listener holds
// port 9000 at a time, so an answer bound to another than the current one's
// is for a client that listens now, where the current one's has gone.
enum class Succession {
    replaces,    // the newer answer is delivered in its place (on its connection, if it has one
                 // and goes to the same listener)
    isOlder,     // the rating came before the answer's own: its answer is dropped
    sendsOnFirst // the answer is being sent, and goes on: the newer one is dropped
};
Succession succession(const Reply &current, uint64_t newer, const Binding &binding);

// When the answer is next due to be served.
Clock::time_point answer_due(const Service &s, Clock::time_point now);

// Whether accepting waits after a failed accept.
bool accept_paused(const Service &s, Clock::time_point now);

// Notes that accept failed with `error`: accepting waits a while. Gives
// whether to log it: not the same error again.
bool note_accept_failed(Service &s, int error, Clock::time_point now);

// Notes that accept gave a connection: a later failure is logged again.
void note_accepted(Service &s);

// When the loop is next due, whatever comes meanwhile: the earliest
// deadline of its requests, its answer, its accepting and its log. None
// where nothing is due.
std::optional<Clock::time_point> next_due(const Service &s, Clock::time_point now);
