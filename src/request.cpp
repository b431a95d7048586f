// The request; see request.h.
#include "request.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// Takes the port in host order, such as 9000, and stores it in network order, as bind, connect and
// the owner lookup need.
sockaddr_in loopback(in_port_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

Opened dial_server()
{
    constexpr std::string_view words = "dial tcp 127.0.0.1:8000";
    int conn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn < 0)
        return {-1, {words, "socket", errno}};
    sockaddr_in address = loopback(request_port);
    if (connect(conn, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        // Saved first, as close may overwrite errno.
        int error = errno;
        close(conn);
        return {-1, {words, "connect", error}};
    }
    return {conn, {}};
}

Failure write_request(int conn, std::string_view bytes)
{
    // The words are filled in even on success: send_rating goes by the error alone, 0 meaning
    // written.
    return {"write tcp 127.0.0.1:8000", "write", write_all(conn, bytes)};
}

// The kernel picks this port during connect, so ask afterwards; a failure gives an all-zero
// address.
sockaddr_in own_address(int conn)
{
    sockaddr_in own{};
    socklen_t size = sizeof own;
    if (getsockname(conn, reinterpret_cast<sockaddr *>(&own), &size) < 0)
        return {};
    return own;
}
