// Whether a rating may take a reply, from the owners of the socket that
// sent it and of the transaction server.
#pragma once

#include "socket_owner.h"

#include <sys/types.h>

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
