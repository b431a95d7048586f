// The kernel that the demo server's simulation runs the service over: its
// descriptors, its clock, the clients on port 8000, the listener on port
// 9000 and the log's reader, each a plain state that the simulation's
// events change. The server's calls on the kernel (system.h), the closing
// of its descriptors and the socket diagnostics are defined here over that
// state, in place of the system calls, and each notes a promise broken the
// moment it is broken.
#pragma once

#include "schedule.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

// A client's request connection to port 8000, from its far side.
struct SimClient {
    uid_t user = 0;
    std::string bytes;   // all that it sends
    size_t arrived = 0;  // how much of it has come, for the server to read
    size_t taken = 0;    // how much of it the server has read
    bool ends = false;   // its end of the stream comes once all has arrived
    bool resets = false; // a reset comes in its place
    bool gone = false;   // the kernel tells no owner for it: its client closed first
    in_port_t port = 0;  // its far end's port, by which its owner is asked
    std::string id;      // the rating's transaction, where it is one
    Clock::time_point acceptedAt;
};

// What a descriptor of the server is.
struct SimDescriptor {
    enum Kind { listener, request, answer, log, lookup };
    Kind kind = request;
    Clock::time_point opened;
    size_t client = 0; // a request's client
    // An answer's connection.
    enum Connect { closed, connecting, connected, refused };
    Connect connect = closed;
    SocketCookie reaching = 0; // the listener its connection was opened to
    uid_t listenerUser = 0;    // whose listener it reached
    bool listenerKnown = false;
    bool otherSource = false; // bound to a source address of its own
    std::string received;     // what its client has taken
    bool sendFailed = false;
    bool endedByClient = false; // its client has closed it
};

// How the log's reader takes writes.
enum class LogReader { takes, takesPart, wouldBlock, stalled, full, tooBig, gone };
// How an answer's client takes a connection and its line.
// (noAddress: every port of the first source address is taken.)
enum class Connecting { atOnce, later, refused, noAddress };
enum class Sending { all, part, wouldBlock, reset };

struct SimKernel {
    Clock::time_point now{};
    std::map<int, SimDescriptor> open;
    std::vector<SimClient> clients;
    std::deque<size_t> queued; // clients waiting to be accepted, oldest first
    bool listening = false;    // a listener on port 9000
    uid_t listenerUser = 0;
    SocketCookie listenerCookie = 0;
    bool diagnostics = true; // the kernel can tell who owns a socket
    LogReader reader = LogReader::takes;
    std::string logged;      // all that the log's reader has taken
    bool logBlocked = false; // a write would wait: the log is not writable until the reader changes
    Connecting connecting = Connecting::atOnce;
    Sending sending = Sending::all;
    bool sendBlocked = false; // likewise for the answer's connection
    int acceptFails = 0;      // the error every accept gives, where not 0
    size_t acceptedThisTurn = 0;
    size_t allocationToFail = 0; // of the next turn, as fail_allocation counts them
    int emptyWaits = 0;          // waits in a row that found nothing, due at once, at one time
    Clock::time_point emptyWaitAt;
    const Service *service{}; // the service served, looked at by the checks
    std::string broken;       // the first promise broken, where one was
    bool trace = false;       // each wait told on standard error
};

// The one kernel the calls act on.
SimKernel &kernel();

// Makes the `n`th allocation of the service's own from now on fail, none
// where `n` is 0. The kernel's own allocations, inside its calls, never do.
void fail_allocation(size_t n);

// Notes a promise broken, the first one only.
void breaks(const std::string &what);

// Opens a descriptor of `kind` on the lowest number free, as the kernel
// does.
int open_descriptor(SimDescriptor::Kind kind);
