// The reply of a rating: the listener on 127.0.0.1:9000, the request
// written in pieces with what comes before its last byte refused, then each
// connection taken or refused by whose it provably is, and the reply
// printed. Port 9000 is open to every user of the machine.
#pragma once

#include "io.h"
#include "request.h"
#include "verdict.h"

#include <netinet/in.h>

#include <string_view>

struct Refusals;

// Opens the reply listener on 127.0.0.1:9000, non-blocking so that what has
// come can be taken without waiting. Its queue is as long as the system
// allows, so that connections it turns away one by one do not keep the
// server's out.
Opened open_listener();

// Writes the rating request `line` to `conn`, refusing what comes to `ln`
// before its last piece.
Failure send_rating(int conn, int ln, std::string_view line, Refusals &refusals);

// Who the transaction server is, as far as a rating knows: the owner of the
// listener that the dial reached, looked up before it, and the far end of
// the request connection, as it was while the client still held its own
// end: its owner then and its cookie, by which the same socket is asked
// again, accepted meanwhile perhaps, before a reply is refused. None of it
// changes if the server stops listening, or if another program takes the
// port, or the address pair once the client has let it go.
struct Server {
    Owner owner;
    sockaddr_in request;
    Owner farEnd;
    SocketCookie farCookie;
    bool farEndAsked;
};

// Learns the far end of the request connection `conn`, which the client
// still holds, where the server's owner can be told at all.
void note_far_end(OwnerLookup &lookup, Server &server);

// Port 9000 is open to every user of the machine: accepts connections on
// `ln` until one comes from a sender that may answer for `server`, and prints
// its reply. A connection provably from another user's program is closed
// unread and told, and the wait goes on. The request connection `conn`,
// ended for writing and still held, is watched meanwhile: a reset says the
// server did not take the request, which ends the wait with the failed
// write's line.
void take_reply(int ln, int conn, OwnerLookup &lookup, Server server, Refusals &refusals);
