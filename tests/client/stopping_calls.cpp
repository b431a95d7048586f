// Preloaded into the client by the reply check's tests, to hold it at the
// points that a test acts between: right after each call of the functions
// named in TXCLIENT_STOP_AFTER (any of connect, recv and close, separated
// by commas), it appends the function's name, a blank, the descriptor it
// was given and a line feed to the file TXCLIENT_STOP_REPORT, then stops
// itself with SIGSTOP, until the test continues it. Each stop is reported before it is made, so
// that a test that reads one line per stop acts at each in turn.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int report = -1;

// Whether calls of `name` stop the program.
bool stops_after(const char *name)
{
    const char *names = std::getenv("TXCLIENT_STOP_AFTER");
    size_t size = std::strlen(name);
    for (const char *at = names; at && *at;
         at = std::strchr(at, ',') ? std::strchr(at, ',') + 1 : "")
        if (std::strncmp(at, name, size) == 0 && (at[size] == ',' || at[size] == '\0'))
            return true;
    return false;
}

// Reports a call of `name` on `fd` and stops, keeping errno as the call
// left it.
void stop_after(const char *name, int fd)
{
    if (!stops_after(name))
        return;
    int error = errno;
    if (report < 0 && std::getenv("TXCLIENT_STOP_REPORT"))
        report = open(std::getenv("TXCLIENT_STOP_REPORT"),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    char line[64];
    int size = std::snprintf(line, sizeof line, "%s %d\n", name, fd);
    if (report >= 0 && size > 0 && write(report, line, static_cast<size_t>(size)) == size)
        (void)raise(SIGSTOP);
    errno = error;
}

template <class Function> Function *next(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int connect(int fd, const sockaddr *address, socklen_t size)
{
    static auto *real = next<int(int, const sockaddr *, socklen_t)>("connect");
    int result = real(fd, address, size);
    stop_after("connect", fd);
    return result;
}

ssize_t recv(int fd, void *buffer, size_t size, int flags)
{
    static auto *real = next<ssize_t(int, void *, size_t, int)>("recv");
    ssize_t result = real(fd, buffer, size, flags);
    stop_after("recv", fd);
    return result;
}

// The fortified form, which a build that knows the buffer's size calls.
ssize_t __recv_chk(int fd, void *buffer, size_t size, size_t room, int flags)
{
    static auto *real = next<ssize_t(int, void *, size_t, size_t, int)>("__recv_chk");
    ssize_t result = real(fd, buffer, size, room, flags);
    stop_after("recv", fd);
    return result;
}

int close(int fd)
{
    static auto *real = next<int(int)>("close");
    // The report's own descriptor, where one is open, is never closed
    // through here.
    int result = fd >= 0 && fd == report ? 0 : real(fd);
    stop_after("close", fd);
    return result;
}
}
