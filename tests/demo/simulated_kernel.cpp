// The simulated kernel's calls; see simulated_kernel.h.
#include "simulated_kernel.h"

#include "socket_owner.h"
#include "system.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Zero means no failure is pending; the count reaches zero on the allocation that throws, so later
// ones succeed again.
size_t failing_allocation = 0; // counted down to the one that fails
// A count and not a flag, because marked calls nest: close_descriptor can call breaks, whose end
// must not end the outer call's exemption.
int in_kernel = 0;             // calls of the kernel's under way

} // namespace

void fail_allocation(size_t n)
{
    failing_allocation = n;
}

// With failing_allocation at 3, two allocations succeed (3 to 2, 2 to 1) and the third throws.
// Testing in_kernel first keeps the kernel's own allocations from being counted, and the test for
// 0 keeps the unsigned count from wrapping round.
void *operator new(size_t size)
{
    if (in_kernel == 0 && failing_allocation != 0 && --failing_allocation == 0)
        throw std::bad_alloc();
    // malloc may return null for a size of 0, which would look like exhausted memory here, so one
    // byte is asked for.
    if (void *memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

// Memory comes from malloc in the operator new above, so both forms of delete must give it back
// with free.
void operator delete(void *memory) noexcept
{
    std::free(memory);
}

void operator delete(void *memory, size_t /*size*/) noexcept
{
    std::free(memory);
}

namespace {

// Marks a call of the kernel's while it lasts.
struct InKernel {
    InKernel() { ++in_kernel; }
    ~InKernel() { --in_kernel; }
    // A copy would not raise the count, yet its destructor would lower it.
    InKernel(const InKernel &) = delete;
    InKernel &operator=(const InKernel &) = delete;
};

// The pointer stays good while other descriptors are opened, as map entries do not move, but not
// past the erasing of its own entry.
SimDescriptor *find(int fd)
{
    auto d = kernel().open.find(fd);
    return d == kernel().open.end() ? nullptr : &d->second;
}

// Fails the call with `error`.
int fails(int error)
{
    errno = error;
    return -1;
}

bool readable(const SimDescriptor &d)
{
    const SimKernel &k = kernel();
    switch (d.kind) {
    case SimDescriptor::listener:
        // A failing accept also makes the listener readable, so that the server is woken to meet
        // the error even with an empty queue.
        return !k.queued.empty() || k.acceptFails != 0;
    case SimDescriptor::request: {
        const SimClient &c = k.clients[d.client];
        // True just when read_bytes would give something other than EAGAIN. With 4 of 10 bytes
        // arrived and all 4 taken it is false, even if the client ends, since the end comes after
        // the tenth byte.
        return c.arrived > c.taken || (c.arrived == c.bytes.size() && (c.ends || c.resets));
    }
    case SimDescriptor::answer:
        return d.endedByClient || d.sendFailed;
    default:
        return false;
    }
}

bool writable(const SimDescriptor &d)
{
    const SimKernel &k = kernel();
    switch (d.kind) {
    case SimDescriptor::answer:
        // A connection under way becomes writable once its outcome is decided, refusal included;
        // the server learns which by calling connect_to again.
        return d.connect == SimDescriptor::connecting ? k.connecting != Connecting::later
                                                      : !k.sendBlocked;
    case SimDescriptor::log:
        return k.reader != LogReader::stalled && !k.logBlocked;
    default:
        return false;
    }
}

// Settles a connection under way once its client has chosen.
void settle(SimDescriptor &d)
{
    const SimKernel &k = kernel();
    if (d.connect != SimDescriptor::connecting || k.connecting == Connecting::later)
        return;
    // A connection reaches the listener it was opened to, or none.
    if (k.connecting != Connecting::refused && k.listening && k.listenerCookie == d.reaching) {
        d.connect = SimDescriptor::connected;
        // Copied at the moment of connecting, so that check_answer judges the listener reached
        // even if another user's has taken the port since.
        d.listenerUser = k.listenerUser;
        d.listenerKnown = true;
    } else {
        // Reached on an outright refusal, with nobody listening, or when the listener was replaced
        // after connect_to noted its cookie.
        d.connect = SimDescriptor::refused;
    }
}

// The answer's connection has reached a listener: it must be its rating's.
void check_connect()
{
    // connect_to runs this as a connection is opened, before its outcome is known. The deadline
    // itself is already too late: an answer due by 400 ms may connect at 399 but not at 400.
    const SimKernel &k = kernel();
    if (k.service && k.service->reply && k.now >= k.service->reply->deadline)
        breaks("an answer connected after its deadline");
}

// A whole answer line has reached its client: it goes to the listener of
// its rating's own user.
void check_answer(const SimDescriptor &d)
{
    const SimKernel &k = kernel();
    std::string line = d.received.substr(0, d.received.find('\n'));
    auto rating = std::find_if(k.clients.begin(), k.clients.end(), [&](const SimClient &c) {
        // The space or colon after the id keeps a rating "a1" from matching an answer about "a12".
        // Clients with no id sent no rating and are passed over.
        return !c.id.empty() && (line.find("transaction " + c.id + " ") != std::string::npos ||
                                 line.find("transaction " + c.id + ":") != std::string::npos);
    });
    if (rating == k.clients.end()) {
        // A line that names no known rating is accepted only as an "invalid: " answer, and then
        // there is no user to compare.
        if (line.rfind("invalid: ", 0) != 0)
            breaks("an answer for no rating sent: " + line);
        return;
    }
    if (k.diagnostics && d.listenerKnown && d.listenerUser != rating->user)
        breaks("the answer of user " + std::to_string(rating->user) + "'s rating went to user " +
               std::to_string(d.listenerUser) + "'s listener");
}

} // namespace

SimKernel &kernel()
{
    static SimKernel k;
    return k;
}

void breaks(const std::string &what)
{
    // Storing the text may allocate, and that must not use up the failure meant for the service,
    // whoever calls this.
    InKernel inside;
    if (kernel().broken.empty())
        kernel().broken = what;
}

int open_descriptor(SimDescriptor::Kind kind)
{
    SimKernel &k = kernel();
    // Numbers 0 to 2 are left to the standard streams. With 3, 4 and 6 open, the next is 5, so a
    // closed number is soon used again.
    int fd = 3;
    while (k.open.count(fd) != 0)
        ++fd;
    SimDescriptor &d = k.open[fd];
    d.kind = kind;
    d.opened = k.now;
    return fd;
}

void close_descriptor(int fd)
{
    InKernel inside;
    SimKernel &k = kernel();
    SimDescriptor *d = find(fd);
    if (!d)
        return breaks("descriptor " + std::to_string(fd) + " closed, but not open");
    // Closing is no breach while the connection is still under way, after a failed send, or once
    // the client has closed its end.
    if (d->kind == SimDescriptor::answer && d->connect == SimDescriptor::connected &&
        d->received.empty() && !d->sendFailed && !d->endedByClient)
        breaks("an answer's connection closed with nothing sent");
    k.open.erase(fd);
}

Clock::time_point clock_now()
{
    return kernel().now;
}

// Stands in for poll, and is the one call here that moves the clock. If something is ready, no
// time passes; otherwise the clock jumps by the whole timeout. With no timeout and nothing ready
// it returns 0 at once, where the real call would block.
int wait_for(pollfd *fds, size_t count, const timespec *timeout, const sigset_t & /*mask*/)
{
    InKernel inside;
    SimKernel &k = kernel();
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        SimDescriptor *d = find(fds[i].fd);
        if (!d) {
            breaks("waited for descriptor " + std::to_string(fds[i].fd) + ", not open");
            continue;
        }
        if ((fds[i].events & POLLIN) && readable(*d))
            fds[i].revents |= POLLIN;
        if ((fds[i].events & POLLOUT) && writable(*d))
            fds[i].revents |= POLLOUT;
        // Counts descriptors, not events, as poll does: one both readable and writable adds 1.
        ready += fds[i].revents != 0;
    }
    if (ready > 0 || !timeout) {
        k.emptyWaits = 0;
        return ready;
    }
    auto wait = std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec);
    if (k.trace) {
        std::string waited;
        for (size_t i = 0; i < count; ++i)
            waited += " " + std::to_string(fds[i].fd);
        if (k.service && k.service->reply) {
            const Reply &r = *k.service->reply;
            auto ms = [&](Clock::time_point t) {
                return std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(t - k.now).count());
            };
            waited += "; answer " + std::to_string(r.fd.get()) + " retry " + ms(r.retry) +
                      " deadline " + ms(r.deadline) + " sent " + std::to_string(r.sent);
        }
        if (k.service)
            waited += "; requests " + std::to_string(k.service->requests.size()) + " log " +
                      std::to_string(k.service->log.marks.size());
        static size_t told = 0;
        // The log may have been emptied since the last trace; a start beyond its end would make
        // substr throw.
        told = std::min(told, k.logged.size());
        (void)std::fprintf(stderr, "%s", k.logged.substr(told).c_str());
        told = k.logged.size();
        (void)std::fprintf(
            stderr, "at %lld ms: waits %lld ns for%s\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(k.now.time_since_epoch())
                    .count()),
            static_cast<long long>(wait.count()), waited.c_str());
    }
    // Nothing ready and due at once: a few turns in a row at one time can
    // each be due (a deadline, then the answer, then its next source
    // address), but no more.
    if (wait.count() == 0) {
        // Waits count as in a row only at one clock time. Eight empty ones at the same moment pass
        // and the ninth is noted; anything ready, or a wait that takes time, starts the count
        // afresh.
        k.emptyWaits = k.now == k.emptyWaitAt ? k.emptyWaits + 1 : 1;
        k.emptyWaitAt = k.now;
        if (k.emptyWaits > 8)
            breaks("busy: a wait due at once with nothing ready, turn after turn");
    } else {
        k.emptyWaits = 0;
    }
    k.now += std::chrono::duration_cast<Clock::duration>(wait);
    return 0;
}

bool writable_now(int fd)
{
    SimDescriptor *d = find(fd);
    return d && writable(*d);
}

int accept_connection(int /*listener*/, sockaddr_in &peer)
{
    InKernel inside;
    SimKernel &k = kernel();
    // Tested before the queue, in step with readable. Errors other than ECONNABORTED repeat on
    // each call until acceptFails is changed, and the queued clients stay queued.
    if (k.acceptFails != 0) {
        int error = k.acceptFails;
        // A connection aborted in the queue is gone once told.
        if (error == ECONNABORTED)
            k.acceptFails = 0;
        return fails(error);
    }
    if (k.queued.empty())
        return fails(EAGAIN);
    size_t client = k.queued.front();
    k.queued.pop_front();
    int fd = open_descriptor(SimDescriptor::request);
    k.open[fd].client = client;
    k.clients[client].acceptedAt = k.now;
    peer = {};
    peer.sin_family = AF_INET;
    // socket_owner finds the client by this port, so it must be the one recorded for the client.
    peer.sin_port = htons(k.clients[client].port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ++k.acceptedThisTurn;
    return fd;
}

ssize_t read_bytes(int fd, char *buffer, size_t size)
{
    SimDescriptor *d = find(fd);
    if (!d || d->kind != SimDescriptor::request)
        return fails(EBADF);
    SimClient &c = kernel().clients[d->client];
    // Relies on taken never passing arrived, as the unsigned difference would wrap. Bytes that
    // have arrived are handed over before any reset or end: 5 bytes read 3 at a time give 3, then
    // 2, then the end.
    size_t n = std::min(size, c.arrived - c.taken);
    if (n > 0) {
        std::copy_n(c.bytes.data() + c.taken, n, buffer);
        c.taken += n;
        return static_cast<ssize_t>(n);
    }
    if (c.arrived == c.bytes.size() && c.resets)
        return fails(ECONNRESET);
    if (c.arrived == c.bytes.size() && c.ends)
        return 0;
    return fails(EAGAIN);
}

int open_stream_socket()
{
    InKernel inside;
    return open_descriptor(SimDescriptor::answer);
}

int bind_source(int fd, const sockaddr_in & /*source*/)
{
    SimDescriptor *d = find(fd);
    if (!d)
        return fails(EBADF);
    // The address itself is not kept; that one was bound is enough to get past
    // Connecting::noAddress in connect_to.
    d->otherSource = true;
    return 0;
}

// The first call opens the connection and later ones ask how it went. With Connecting::later the
// first gives EINPROGRESS and repeats give EALREADY; once the client has chosen, the next gives
// EISCONN for success or ECONNREFUSED.
int connect_to(int fd, const sockaddr_in & /*address*/)
{
    InKernel inside;
    const SimKernel &k = kernel();
    SimDescriptor *d = find(fd);
    if (!d || d->kind != SimDescriptor::answer)
        return fails(EBADF);
    switch (d->connect) {
    case SimDescriptor::closed:
        check_connect();
        // Returns before the state changes, so the same descriptor can still be bound to another
        // source and tried again.
        if (k.connecting == Connecting::noAddress && !d->otherSource)
            return fails(EADDRNOTAVAIL);
        d->connect = SimDescriptor::connecting;
        d->reaching = k.listenerCookie;
        settle(*d);
        if (d->connect == SimDescriptor::connected)
            return 0;
        if (d->connect == SimDescriptor::refused)
            return fails(ECONNREFUSED);
        return fails(EINPROGRESS);
    case SimDescriptor::connecting:
        settle(*d);
        if (d->connect == SimDescriptor::connecting)
            return fails(EALREADY);
        return d->connect == SimDescriptor::connected ? fails(EISCONN) : fails(ECONNREFUSED);
    case SimDescriptor::connected:
        return fails(EISCONN);
    case SimDescriptor::refused:
        return fails(ECONNREFUSED);
    }
    return fails(EBADF);
}

ssize_t send_bytes(int fd, const char *bytes, size_t size, bool /*dontWait*/)
{
    InKernel inside;
    SimKernel &k = kernel();
    SimDescriptor *d = find(fd);
    if (!d || d->kind != SimDescriptor::answer)
        return fails(EBADF);
    if (d->connect != SimDescriptor::connected)
        return fails(ENOTCONN);
    if (d->endedByClient || k.sending == Sending::reset) {
        // Makes the descriptor readable from now on and lets close_descriptor accept that nothing
        // was sent.
        d->sendFailed = true;
        return fails(EPIPE);
    }
    // A connection just made has room for a line: only after its first
    // bytes can a client that does not read hold the rest back.
    bool first = d->received.empty();
    if (k.sending == Sending::wouldBlock && !first) {
        // Without this, wait_for would go on calling the descriptor writable and the server would
        // spin on EAGAIN.
        k.sendBlocked = true;
        return fails(EAGAIN);
    }
    size_t n = k.sending == Sending::part ? std::min<size_t>(size, 3) : size;
    // True while no newline has been received, so the check runs once, on the send that completes
    // the first line, even when it arrives three bytes at a time.
    bool whole = d->received.find('\n') == std::string::npos;
    d->received.append(bytes, n);
    if (whole && d->received.find('\n') != std::string::npos)
        check_answer(*d);
    return static_cast<ssize_t>(n);
}

ssize_t write_bytes(int fd, const char *bytes, size_t size)
{
    InKernel inside;
    SimKernel &k = kernel();
    SimDescriptor *d = find(fd);
    if (!d || d->kind != SimDescriptor::log)
        return fails(EBADF);
    switch (k.reader) {
    case LogReader::takes:
        k.logged.append(bytes, size);
        return static_cast<ssize_t>(size);
    case LogReader::takesPart: {
        size_t n = std::min<size_t>(size, 7);
        k.logged.append(bytes, n);
        return static_cast<ssize_t>(n);
    }
    case LogReader::wouldBlock:
        k.logBlocked = true;
        return fails(EAGAIN);
    case LogReader::stalled:
        return fails(EAGAIN);
    // For this error and the two below the log stays writable, so wait_for reports it ready each
    // time it is asked about, though each write fails.
    case LogReader::full:
        return fails(ENOSPC);
    case LogReader::tooBig:
        return fails(EFBIG);
    case LogReader::gone:
        return fails(EPIPE);
    }
    return fails(EBADF);
}

Owner socket_owner(OwnerLookup & /*lookup*/, sockaddr_in local, sockaddr_in /*remote*/,
                   SocketCookie * /*cookie*/)
{
    const SimKernel &k = kernel();
    if (!k.diagnostics)
        return Owner(Owner::unknown);
    // The caller passes the client's end as local, so its port is matched against the clients'
    // own, kept in host order.
    in_port_t port = ntohs(local.sin_port);
    auto c = std::find_if(k.clients.begin(), k.clients.end(),
                          [port](const SimClient &client) { return client.port == port; });
    if (c == k.clients.end() || c->gone)
        return Owner(Owner::gone);
    return Owner(Owner::user, c->user);
}

Owner listener_owner(OwnerLookup & /*lookup*/, sockaddr_in /*local*/, SocketCookie *cookie)
{
    const SimKernel &k = kernel();
    if (!k.diagnostics)
        return Owner(Owner::unknown);
    if (!k.listening)
        return Owner(Owner::gone);
    // Set only when an owner is found; for unknown or gone the caller's value is left as it was.
    // It is the cookie that settle compares to tell whether the listener has been replaced.
    if (cookie)
        *cookie = k.listenerCookie;
    return Owner(Owner::user, k.listenerUser);
}
