// Delivering an answer: connect to the client's listener without waiting,
// send the line as the connection takes it, try again while the listener
// is refused, and give up at the deadline.
#include "replies.h"

#include "system.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The other side of the wire spells the address itself, on purpose: a
// constant shared with the client would let a wrong one go unseen.
constexpr in_port_t reply_port = 9000;
constexpr auto reply_retry = std::chrono::milliseconds(50); // while the listener is refused
constexpr uint8_t max_source = 254; // connects from 127.0.0.1, or up to 127.0.0.254

sockaddr_in loopback(in_port_t port, uint8_t host)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + host);
    return address;
}

// Opens the connection of `r` without waiting. Gives 0, EINPROGRESS, or the
// error that stopped it.
int dial(Reply &r)
{
    r.fd = Descriptor(open_stream_socket());
    if (!r.fd)
        return errno;
    // The port is chosen at connect, for the whole address pair.
    if (r.source != 1 && bind_source(r.fd.get(), loopback(0, r.source)) < 0)
        return errno;
    if (connect_to(r.fd.get(), loopback(reply_port, 1)) == 0) {
        r.connected = true;
        return 0;
    }
    return errno;
}

// Whether the connection of `r` has been made. Gives 0, EINPROGRESS, or
// the error that stopped it. Once the socket is ready, the outcome is asked
// by connecting again, which gives it as a call's error: the error that
// SO_ERROR gives is a number that an emulator may pass on unchanged from
// another architecture (qemu on MIPS gives x86's 111 for "connection
// refused"), whereas a call's error it translates.
int connection_of(Reply &r)
{
    if (!writable_now(r.fd.get()))
        return EINPROGRESS;
    if (connect_to(r.fd.get(), loopback(reply_port, 1)) == 0 || errno == EISCONN) {
        r.connected = true;
        return 0;
    }
    return errno == EALREADY ? EINPROGRESS : errno;
}

// Moves `r` on. Gives 0 once it has been delivered, EINPROGRESS while it
// goes on, or the error that stopped it.
int advance(Reply &r)
{
    int error = r.fd ? 0 : dial(r);
    if (error == 0 && !r.connected)
        error = connection_of(r);
    while (error == 0 && r.sent < r.line.size()) {
        ssize_t n = send_bytes(r.fd.get(), r.line.data() + r.sent, r.line.size() - r.sent, false);
        if (n < 0)
            error = errno == EAGAIN || errno == EINTR ? EINPROGRESS : errno;
        else
            r.sent += static_cast<size_t>(n);
    }
    return error;
}

void close_connection(Reply &r)
{
    r.fd = Descriptor();
    r.connected = false;
    r.sent = 0;
}

} // namespace

Reply new_reply(std::string text, uint64_t order, Binding binding, Clock::time_point now,
                std::chrono::milliseconds limit)
{
    Reply r;
    r.order = order;
    r.binding = binding;
    r.deadline = now + limit;
    r.retry = now;
    r.line = std::move(text) + "\n";
    return r;
}

void hand_connection(Reply &older, Reply &newer)
{
    if (!older.fd)
        return;
    // The connection lives no longer than its limit from when it was
    // opened, whichever answers it carries, so that a stream of newer
    // ratings cannot keep one connecting for ever.
    newer.deadline = std::min(newer.deadline, older.deadline);
    newer.fd = std::move(older.fd);
    newer.source = older.source;
    newer.connected = older.connected;
    older.connected = false;
}

bool reply_connecting(const Reply &r)
{
    return static_cast<bool>(r.fd);
}

std::optional<std::string> serve_reply(Reply &r, OwnerLookup &lookup, Clock::time_point now)
{
    if (!r.fd && now < r.retry)
        return {};
    // An answer out of time opens no connection: its client would find it
    // closed before any line came.
    if (!r.fd && now >= r.deadline)
        return drop_reply(r, std::strerror(ETIMEDOUT));
    // Another user cannot bind the port while the rating's listener holds
    // it, so a listener found the same right before the connect is the one
    // the connection reaches.
    if (!r.fd)
        if (const char *why = binding_broken(lookup, r.binding))
            return drop_reply(r, why);
    int error = advance(r);
    if (error == EINPROGRESS && now < r.deadline)
        return {};
    if (error == 0)
        return "  replied: " + r.line.substr(0, r.line.size() - 1);
    close_connection(r);
    if (error == ECONNREFUSED && now + reply_retry < r.deadline) {
        // The client may not listen yet: a new connection, in a while.
        r.retry = now + reply_retry;
        return {};
    }
    if (error == EADDRNOTAVAIL && r.source < max_source) {
        // Every local port is taken for connections to the client's port, by
        // another program perhaps: all of 127.0.0.0/8 is the loopback, and
        // from another address every port is free again.
        ++r.source;
        r.retry = now;
        return {};
    }
    return "  reply not delivered: " +
           std::string(std::strerror(error == EINPROGRESS ? ETIMEDOUT : error));
}

std::string drop_reply(Reply &r, const char *why)
{
    close_connection(r);
    return "  reply not delivered: " + std::string(why);
}
