// Descriptor I/O and printing; see io.h.
#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

namespace {

// Waits until `fd`, which another program may have left non-blocking, is
// ready for `events`. Gives false, with errno set, if it cannot wait.
bool wait_until_ready(int fd, short events)
{
    pollfd ready{fd, events, 0};
    int n;
    do
        n = poll(&ready, 1, -1);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

// Moves `parts` past the `n` bytes written and past any part left empty.
void skip_written(iovec *&parts, size_t &count, size_t n)
{
    while (count > 0 && n >= parts->iov_len) {
        n -= parts->iov_len;
        ++parts;
        --count;
    }
    if (count > 0) {
        parts->iov_base = static_cast<char *>(parts->iov_base) + n;
        parts->iov_len -= n;
    }
}

// The system's description of `error`, from either form of strerror_r: the
// GNU one gives the text, the POSIX one fills the buffer and gives 0.
[[maybe_unused]] const char *error_text(const char *text, const char * /*buffer*/)
{
    return text;
}

[[maybe_unused]] const char *error_text(int result, const char *buffer)
{
    return result == 0 ? buffer : "unknown error";
}

// Something for a closed output stream to write to that no socket can be
// mistaken for: /dev/null, or where there is none the writing end of a pipe
// whose reading end is closed, whose writes fail quietly as SIGPIPE is
// ignored. Gives -1 if neither can be had.
int open_sink()
{
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
        return null;
    int ends[2];
    if (pipe(ends) < 0)
        return -1;
    close(ends[0]);
    return ends[1];
}

} // namespace

ssize_t read_some(int fd, char *buffer, size_t size)
{
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0)
            return n;
        if (errno == EAGAIN) {
            if (!wait_until_ready(fd, POLLIN))
                return -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

// Over short writes, interrupted ones and a stream left non-blocking; a
// write that takes nothing sets no errno and counts as an I/O error.
int write_all(int fd, iovec *parts, size_t count)
{
    for (skip_written(parts, count, 0); count > 0;) {
        ssize_t n = writev(fd, parts, static_cast<int>(std::min<size_t>(count, IOV_MAX)));
        if (n > 0) {
            skip_written(parts, count, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return EIO;
        int error = errno;
        if (error == EAGAIN) {
            if (!wait_until_ready(fd, POLLOUT))
                return errno;
        } else if (error != EINTR) {
            return error;
        }
    }
    return 0;
}

int write_all(int fd, std::string_view bytes)
{
    iovec part = as_part(bytes);
    return write_all(fd, &part, 1);
}

// The error text is the system's, with only its first letter lowered, so
// "I/O" stays as it is.
void print_failure(Failure failure, int fd)
{
    char buffer[256];
    std::string_view text = error_text(strerror_r(failure.error, buffer, sizeof buffer), buffer);
    char first = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    text.remove_prefix(1);
    std::string_view separator = failure.call.empty() ? "" : ": ";
    print_line(fd, failure.words, ": ", failure.call, separator, std::string_view(&first, 1), text);
}

bool fill_if_closed(int fd)
{
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
        return true;
    int sink = open_sink();
    if (sink < 0)
        return false;
    if (sink == fd)
        return true;
    bool filled = dup2(sink, fd) >= 0;
    close(sink);
    return filled;
}
