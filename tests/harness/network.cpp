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
#include <string>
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

// Whether the test process has a network of its own, whose settings are
// its own to change.
bool network_is_private = false;

// Writes `text` to the file at `path`; false if it cannot be written whole.
bool write_file(const char *path, const std::string &text)
{
    Fd file(open(path, O_WRONLY | O_CLOEXEC));
    return file && write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Maps the test's own user and group to themselves in the user namespace it
// has just entered, so that programs it runs, strace among them, may change
// to them as they do outside.
bool map_own_user(uid_t uid, gid_t gid)
{
    return write_file("/proc/self/uid_map",
                      std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

} // namespace

Network enter_private_network()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0 && unshare(CLONE_NEWNET) == 0 && bring_loopback_up()) {
        network_is_private = true;
        return {"a network namespace of its own", ""};
    }
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 && map_own_user(uid, gid) &&
        bring_loopback_up()) {
        network_is_private = true;
        return {"a user and network namespace of its own", ""};
    }
    Network shared{system_error("no network namespace (unshare") +
                       "); the machine's loopback, one test process at a time",
                   ""};
    // Shared by every user's tests, so made readable by all: a lock needs
    // no more. Held until the process ends, which releases it. Where it
    // cannot be had, as where another user made it unreadable, the tests
    // would meet others' on the ports, so they do not run.
    const char *path = "/tmp/txclient-tests.lock";
    int lock = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) < 0)
        shared.unusable = system_error((std::string("the lock ") + path).c_str()) +
                          ", which makes the tests on the machine's loopback run one at a time";
    // cppcheck-suppress resourceLeak
    return shared;
}

sockaddr_in loopback_address(in_port_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool use_small_socket_buffers()
{
    const char *sizes = "4096 16384 65536";
    return network_is_private && write_file("/proc/sys/net/ipv4/tcp_wmem", sizes) &&
           write_file("/proc/sys/net/ipv4/tcp_rmem", sizes);
}

size_t more_than_the_socket_buffers_hold()
{
    return use_small_socket_buffers() ? size_t{1} << 20 : size_t{16} << 20;
}

bool real_server_answers()
{
    return connect_to(request_port) || connect_to(reply_port);
}

Fd listen_on(in_port_t port, std::optional<uid_t> owner)
{
    Fd sock = socket_of(owner);
    sockaddr_in address = loopback_address(port);
    int on = 1;
    if (!sock || setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        bind(sock.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        listen(sock.get(), 16) < 0)
        return Fd();
    return sock;
}

int connect_loopback(int fd, in_port_t port)
{
    int family = AF_INET;
    socklen_t size = sizeof family;
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size);
    if (family != AF_INET6) {
        sockaddr_in address = loopback_address(port);
        return connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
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

std::string read_file(const std::string &path)
{
    Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return file ? read_to_end(file.get()) : "";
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
