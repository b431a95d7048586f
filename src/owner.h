// Who owns the sockets at either end of a loopback connection, as the
// kernel's socket diagnostics tell it, and whether a rating may take a reply.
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

// The owner of the TCP listener on `local`, whatever device it is bound to;
// unknown if there is none.
Owner listener_owner(OwnerLookup &lookup, sockaddr_in local);

// The kernel's identity of a socket, its cookie, which no other socket has
// while the system runs; 0 where none was found.
using SocketCookie = __u64;

// The owner of the TCP socket whose own end is `local` and whose peer is
// `remote`, be it IPv4 or IPv6 (in the v4-mapped form), bound to a device or
// not, accepted yet or not; and, where `cookie` is given, its cookie.
Owner socket_owner(OwnerLookup &lookup, sockaddr_in local, sockaddr_in remote,
                   SocketCookie *cookie = nullptr);

// Whether the owner of the transaction server can be told: not where it is
// unknown, unmapped, or root. Where it cannot, no sender need be looked up.
bool server_owner_told(Owner server);

// What a rating makes of a reply, given the owners of its sending socket and
// of the transaction server, and the client's own user.
enum class Verdict {
    trusted,     // from root, the client's user or the server's
    cannot_tell, // the server's owner or the sender's cannot be told: taken, as without the check
    sender_gone, // the server's owner is told, but the sender's socket had gone: it may be either
    other_user,  // provably from another user's program: refused
};

// Root may hand its socket to a program of any user, so root's server tells
// nothing, and neither does a sender that is unmapped or unknown. A sender
// that had gone may have been the server's, which the kernel forgot as it
// closed, or a forger's that wrote and reset at once.
Verdict judge_reply(Owner sender, Owner server, uid_t self);
