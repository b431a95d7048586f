// The demo server's calls on the kernel and its clock, as the system calls
// they stand for.
//
// Debian 12's C library (2.36) has its fortified ppoll call the ppoll of
// 32-bit time even where time_t has been asked to have 64 bits, which reads
// the timeout wrong on every machine whose C library has 32-bit time by
// default (i386, armel, armhf, mipsel), as wide as a long on each of them:
// the server waits with the plain ppoll there. It must be said before the
// first header.
#if __SIZEOF_LONG__ == 4
#undef _FORTIFY_SOURCE
#endif

#include "system.h"

#include <sys/socket.h>
#include <unistd.h>

Clock::time_point clock_now()
{
    return Clock::now();
}

int wait_for(pollfd *fds, size_t count, const timespec *timeout, const sigset_t &mask)
{
    return ppoll(fds, count, timeout, &mask);
}

bool writable_now(int fd)
{
    pollfd out{fd, POLLOUT, 0};
    return poll(&out, 1, 0) > 0;
}

int accept_connection(int listener, sockaddr_in &peer)
{
    socklen_t size = sizeof peer;
    return accept4(listener, reinterpret_cast<sockaddr *>(&peer), &size,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
}

ssize_t read_bytes(int fd, char *buffer, size_t size)
{
    return read(fd, buffer, size);
}

int open_stream_socket()
{
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int bind_source(int fd, const sockaddr_in &source)
{
    int on = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) < 0)
        return -1;
    return bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof source);
}

int connect_to(int fd, const sockaddr_in &address)
{
    return connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

ssize_t send_bytes(int fd, const char *bytes, size_t size, bool dontWait)
{
    return send(fd, bytes, size, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
}

ssize_t write_bytes(int fd, const char *bytes, size_t size)
{
    return write(fd, bytes, size);
}
