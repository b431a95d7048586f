// The demo server's log: a queue of lines on standard output, bounded
// where a reader that stops reading could make it grow, with the count of
// the lines dropped told once the reader takes lines again.
#include "log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr size_t max_log = 1 << 20; // bytes of log waiting for a slow reader

size_t waiting(const Log &log)
{
    return log.text.size() - log.written;
}

void queue(Log &log, std::string_view line)
{
    log.text.append(line);
    log.text += '\n';
}

// Says how many lines were dropped, once there is room for it again.
void tell_dropped(Log &log)
{
    if (log.gone || log.dropped == 0 || waiting(log) >= max_log / 2)
        return;
    queue(log, "txserver-demo: " + std::to_string(log.dropped) +
                   " log lines dropped while the log was not taking them");
    log.dropped = 0;
}

// Drops what waits after a write that failed for good; a reader that has
// gone is written to no more.
void drop_waiting(Log &log, int error)
{
    const char *rest = log.text.data() + log.written;
    log.dropped += static_cast<size_t>(std::count(rest, rest + waiting(log), '\n'));
    log.text.clear();
    log.written = 0;
    log.gone = log.gone || error == EPIPE;
}

} // namespace

void open_log(Log &log)
{
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) < 0)
        return;
    if (S_ISSOCK(out.st_mode)) {
        log.isSocket = true;
    } else if (S_ISCHR(out.st_mode) || S_ISFIFO(out.st_mode)) {
        // A terminal's write may wait even after poll said it could be
        // written, so the log writes through a description of its own that
        // does not block. Where none can be had, poll alone guards the
        // writes.
        int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0)
            log.fd = fd;
    } else {
        log.isFile = S_ISREG(out.st_mode) || S_ISBLK(out.st_mode);
    }
}

void log_line(Log &log, std::string_view line)
{
    if (log.gone)
        return;
    // Past the bound, a file is written out, as it takes every line; for
    // any other reader, the line is dropped.
    if (waiting(log) + line.size() >= max_log) {
        if (!log.isFile) {
            ++log.dropped;
            return;
        }
        write_log(log);
    }
    tell_dropped(log);
    queue(log, line);
}

void log_memory_failure(Log &log, std::string_view line)
{
    try {
        log_line(log, line);
    } catch (const std::bad_alloc &) {
        // Nothing more can be said.
    }
}

bool log_waiting(const Log &log)
{
    return !log.gone && waiting(log) > 0;
}

void write_log(Log &log)
{
    // A pipe's worth at a time, while the reader takes it; a file all at
    // once.
    for (pollfd out{log.fd, POLLOUT, 0}; log_waiting(log) && poll(&out, 1, 0) > 0;) {
        size_t size = log.isFile ? waiting(log) : std::min<size_t>(waiting(log), PIPE_BUF);
        const char *bytes = log.text.data() + log.written;
        ssize_t n = log.isSocket ? send(log.fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : write(log.fd, bytes, size);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            drop_waiting(log, errno);
        if (n <= 0)
            break;
        log.written += static_cast<size_t>(n);
    }
    // What has been written is dropped once it is most of the log, so that
    // each byte is moved at most once more.
    if (log.written > log.text.size() / 2) {
        log.text.erase(0, log.written);
        log.written = 0;
    }
    tell_dropped(log);
}
