// Who owns the sockets at either end of a loopback connection, and which
// socket listens on an address, as the kernel's socket diagnostics tell it.
// The client asks it whose a reply is, the demo server whose a rating is and
// whose the listener it would answer.
#pragma once

#include <linux/types.h>
#include <sys/types.h>

struct sockaddr_in;

// The owner of a socket, as far as the kernel tells it. There is no default:
// every lookup says which of these it found.
struct Owner {
    enum Kind {
        user,     // `uid`, a user of this process's user namespace
        unmapped, // a user that this user namespace does not map: all such look the same
        gone,     // no socket, or one the kernel no longer shows an owner for
        unknown,  // the kernel could not be asked
    };
    explicit Owner(Kind kind, uid_t uid = 0) : kind(kind), uid(uid) {}
    Kind kind;
    uid_t uid;
};

// The connection to the kernel's socket diagnostics, and the number of the
// next question asked on it, by which its answer is known.
struct OwnerLookup {
    int fd;
    __u32 sequence;
};

// Opens the lookup. Its descriptor is -1, with errno set, where the system
// has no socket diagnostics; every lookup then gives unknown.
OwnerLookup open_owner_lookup();

// The kernel's identity of a socket, its cookie, which no other socket has
// while the system runs; 0 where none was found.
using SocketCookie = __u64;

// The owner of the TCP listener that a connection to `local` would reach,
// whatever device it is bound to; gone if there is none. Where `cookie` is
// given, the listener's cookie.
Owner listener_owner(OwnerLookup &lookup, sockaddr_in local, SocketCookie *cookie = nullptr);

// The owner of the TCP socket whose own end is `local` and whose peer is
// `remote`, be it IPv4 or IPv6 (in the v4-mapped form), bound to a device or
// not, accepted yet or not; and, where `cookie` is given, its cookie.
Owner socket_owner(OwnerLookup &lookup, sockaddr_in local, sockaddr_in remote,
                   SocketCookie *cookie = nullptr);
