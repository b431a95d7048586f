// Who owns the sockets at either end of a loopback connection, as the
// kernel's socket diagnostics tell it, and whose reply a rating may take.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

// The owner of a socket, as far as the kernel tells it.
struct Owner {
    enum Kind {
        user,     // `uid`, a user of this process's user namespace
        unmapped, // a user that this user namespace does not map: all such look the same
        gone,     // no socket, or one that has left its program (TIME_WAIT)
        unknown,  // the kernel could not be asked
    };
    Kind kind = unknown;
    uid_t uid = 0;
};

// Opens the connection to the kernel's socket diagnostics that the lookups
// below take. Gives -1, with errno set, where the system has none; the
// lookups then give unknown.
int open_owner_lookup();

// The owner of the TCP listener on 127.0.0.1:`port`, whatever device it is
// bound to; unknown if there is none.
Owner listener_owner(int diag, in_port_t port);

// The owner of the TCP socket whose own end is `local` and whose peer is
// `remote`, be it IPv4 or IPv6 (in the v4-mapped form), bound to a device or
// not. A socket that is still closing keeps its owner.
Owner socket_owner(int diag, sockaddr_in local, sockaddr_in remote);

// Whether the owner of the transaction server's listener can be told: not
// where it is unknown, unmapped, or root, which may hand its socket to any
// user. Where it cannot, every reply is taken, and the sender's owner need
// not be looked up.
bool server_owner_told(Owner server);

// Whether to take a reply whose sending socket belongs to `sender`, given the
// owner of the transaction server's listener and the client's own user. The
// reply is taken from root, the client's user and the server's user. Where
// the server's owner cannot be told (unknown, unmapped, or root, which may
// hand its socket to any user) every reply is taken, as without the check;
// otherwise a sender that cannot be told, having gone, is refused.
bool reply_trusted(Owner sender, Owner server, uid_t self);
