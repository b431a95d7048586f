// Whom a rating's answer may go to: the listener on 127.0.0.1:9000 of the
// rating's own user, as the kernel's socket diagnostics tell it, so that no
// other user's program can take an answer, or have its own rating answered
// to another user's client. The rule is pure; the asking is apart from it.
#pragma once

#include "socket_owner.h"

#include <netinet/in.h>

// Where an answer may go.
struct Binding {
    enum Kind {
        listener, // to the listener whose cookie is `cookie`, and no other
        anyone,   // to whoever listens: the kernel cannot tell whose it is
        nowhere,  // to nobody, for the reason `why`
    };
    Kind kind = anyone;
    SocketCookie cookie = 0;
    const char *why = "";
};

// The rule: from the owner of the socket that sent the rating, and of the
// listener on port 9000 with its cookie. Root is a user like any other here:
// root's rating goes to root's listener only, and another user's rating
// never to root's.
Binding bind_answer(Owner sender, Owner listener, SocketCookie cookie);

// Asks the kernel, by `lookup`, who sent the rating whose request
// connection came from `peer`, and who listens on port 9000, and applies
// the rule. Where there are no socket diagnostics, anyone.
Binding bind_rating(OwnerLookup &lookup, sockaddr_in peer);

// Whether two answers go to the same listener.
bool same_listener(const Binding &a, const Binding &b);

// Asked again right before an answer connects: nothing where `binding`
// still holds, or why its listener is no longer the one it was bound to.
const char *binding_broken(OwnerLookup &lookup, const Binding &binding);
