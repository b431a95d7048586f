// Whom a rating's answer may go to; see binding.h.
#include "binding.h"

#include <arpa/inet.h>

namespace {

// The other side of the wire spells its addresses itself.
constexpr in_port_t request_port = 8000;
constexpr in_port_t reply_port = 9000;

sockaddr_in loopback(in_port_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

Binding bind_answer(Owner sender, Owner listener, SocketCookie cookie)
{
    if (sender.kind == Owner::unknown || listener.kind == Owner::unknown)
        return {Binding::anyone};
    if (listener.kind == Owner::gone)
        return {Binding::nowhere, 0, "nothing listens on 127.0.0.1:9000"};
    if (sender.kind == Owner::gone)
        return {Binding::nowhere, 0,
                "its client had closed its request connection before it could be told whose "
                "it is"};
    // Users that this user namespace does not map all look the same: one of
    // them cannot be told from another, but from a mapped user it can.
    bool sameUser = sender.kind == listener.kind &&
                    (sender.kind == Owner::unmapped || sender.uid == listener.uid);
    if (!sameUser)
        return {Binding::nowhere, 0,
                "127.0.0.1:9000 is held by another user's program than the rating's"};
    return {Binding::listener, cookie};
}

Binding bind_rating(OwnerLookup &lookup, sockaddr_in peer)
{
    if (lookup.fd < 0)
        return {Binding::anyone};
    Owner sender = socket_owner(lookup, peer, loopback(request_port));
    SocketCookie cookie = 0;
    Owner listener = listener_owner(lookup, loopback(reply_port), &cookie);
    return bind_answer(sender, listener, cookie);
}

bool same_listener(const Binding &a, const Binding &b)
{
    return a.kind == b.kind && a.cookie == b.cookie;
}

const char *binding_broken(OwnerLookup &lookup, const Binding &binding)
{
    if (binding.kind != Binding::listener)
        return nullptr;
    SocketCookie cookie = 0;
    Owner now = listener_owner(lookup, loopback(reply_port), &cookie);
    if (now.kind == Owner::unknown || cookie == binding.cookie)
        return nullptr;
    if (now.kind == Owner::gone)
        return "its client no longer listens on 127.0.0.1:9000";
    return "the listener on 127.0.0.1:9000 is no longer the one its client had";
}
