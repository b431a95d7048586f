// The request: the connection to the transaction server on 127.0.0.1:8000
// and the writing of a request line to it, with the loopback address that
// both of the client's ports are on.
#pragma once

#include "io.h"

#include <netinet/in.h>

#include <string_view>

constexpr in_port_t request_port = 8000;

// A descriptor that a step opened, or why it could not.
struct Opened {
    int fd = -1;
    Failure failure;
};

// 127.0.0.1:`port`.
sockaddr_in loopback(in_port_t port);

// Connects to the transaction server.
Opened dial_server();

// Writes `bytes` to the request connection `conn`.
Failure write_request(int conn, std::string_view bytes);

// The error that the connection `conn` holds once it has closed: as
// ECONNRESET for a reset, or EPIPE where it ended cleanly; 0 where it has
// not closed.
int closed_connection_error(int conn);

// Ends the writing side of the request connection `conn`, which the client
// holds on: a server that reads to the end of the stream takes that as the
// request's end. A connection that the server has reset already gives the
// failed write.
Failure end_request(int conn);

// The address of this end of the request connection `conn`; none if it
// cannot be told.
sockaddr_in own_address(int conn);
