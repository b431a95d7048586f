// The reply of a rating: the listener on 127.0.0.1:9000, the request
// written in pieces with what comes before its last byte refused, then each
// connection taken or refused by whose it provably is, and the reply
// printed. Port 9000 is open to every user of the machine.
#pragma once

#include "io.h"
#include "owner.h"
#include "request.h"

#include <netinet/in.h>

#include <string_view>

struct Refusals;

// Opens the reply listener on 127.0.0.1:9000, non-blocking so that what has
// come can be taken without waiting. Its queue is as long as the system
// allows, so that connections it turns away one by one do not keep the
// server's out.
Opened open_listener();

// Writes the rating request `line` to `conn`, refusing what comes to `ln`
// before its last piece, and closes the connection.
Failure send_rating(int conn, int ln, std::string_view line, Refusals &refusals);

// Who the transaction server is, as far as a rating knows: the owner of the
// listener that the dial reached, looked up before it, and the near end of
// the request connection, by whose far end the owner is asked again before a
// reply is refused. Neither changes if the server stops listening or another
// program takes the port after the dial.
struct Server {
    Owner owner;
    sockaddr_in request;
    bool farEndAsked;
};

// Port 9000 is open to every user of the machine: accepts connections on
// `ln` until one comes from a sender that may answer for `server`, and prints
// its reply. A connection provably from another user's program is closed
// unread and told, and the wait goes on.
void take_reply(int ln, OwnerLookup &lookup, Server server, Refusals &refusals);
