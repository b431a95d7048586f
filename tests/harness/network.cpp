// The harness's private network and its sockets; see harness.h.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

// Moves the test process into a network namespace of its own or, where none can be had, makes test
// processes take turns on the machine's loopback through a file lock. That has to happen before
// the first socket is made, since a socket stays in the namespace it was created in. The listening
// and connecting helpers get their sockets from socket_of, which can give them to another user,
// and return an empty Fd on failure. Sending and reading carry on over interruptions and short
// transfers, so callers deal in whole strings.
bool bring_loopback_up()
{
    Fd sock(socket(AF_INET, SOCK_DGRAM, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!sock || ioctl(sock.get(), SIOCGIFFLAGS, &request) < 0)
        return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    return ioctl(sock.get(), SIOCSIFFLAGS, &request) == 0;
}

sockaddr_in loopback(in_port_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

std::string enter_private_network()
{
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && bring_loopback_up())
        return "a network namespace of its own";
    // A new user namespace brings the rights that raising the interface needs, so this can work
    // without root where the kernel permits it.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 && bring_loopback_up())
        return "a user and network namespace of its own";
    // Built before the lock file is opened, since open and flock may change the errno that the
    // message reports.
    std::string mode = system_error("no network namespace (unshare") +
                       "); the machine's loopback, one test process at a time";
    // Held until the process ends, which releases it.
    int lock = open("/tmp/txclient-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0)
        flock(lock, LOCK_EX);
    // cppcheck-suppress resourceLeak
    return mode;
}

bool real_server_answers()
{
    return connect_to(request_port) || connect_to(reply_port);
}

Fd listen_on(in_port_t port, std::optional<uid_t> owner)
{
    Fd sock = socket_of(owner);
    sockaddr_in address = loopback(port);
    int on = 1;
    // SO_REUSEADDR lets the bind succeed while connections of an earlier test still linger in
    // TIME_WAIT on the port.
    if (!sock || setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        bind(sock.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        listen(sock.get(), 16) < 0)
        return Fd();
    return sock;
}

int connect_loopback(int fd, in_port_t port)
{
    // Stays IPv4 if the query below fails.
    int family = AF_INET;
    socklen_t size = sizeof family;
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size);
    if (family != AF_INET6) {
        sockaddr_in address = loopback(port);
        return connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    // The v4-mapped form makes an IPv6 socket reach the same IPv4 listener as the branch above.
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    return connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
}

Fd connect_to(in_port_t port, std::optional<uid_t> owner)
{
    Fd sock = socket_of(owner);
    if (!sock || connect_loopback(sock.get(), port) < 0)
        return Fd();
    return sock;
}

bool send_all(int fd, const std::string &bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        // With MSG_NOSIGNAL a peer that has closed gives EPIPE, and so false, instead of a signal.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            sent += static_cast<size_t>(n);
    }
    return true;
}

std::string read_to_end(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // An error ends the reading just as the end of the stream does; what came before it is
        // still returned.
        if (n <= 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(n));
    }
}
