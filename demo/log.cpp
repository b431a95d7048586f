// The demo server's log: a queue of lines on standard output, bounded
// where a reader that stops reading could make it grow, given up for a
// while after a write that failed (a full disk, a file at its size limit)
// and for good once its reader has gone, with the count of the lines
// dropped told once the log takes lines again.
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
// How long the log is given up after a write failed other than for a
// reader that has gone: such errors last, and a write tried on every turn
// would keep the server busy for nothing.
constexpr auto log_pause = std::chrono::seconds(1);

size_t waiting(const Log &log)
{
    return log.text.size() - log.written;
}

void queue(Log &log, std::string_view line)
{
    log.text.append(line);
    log.text += '\n';
}

bool paused(const Log &log)
{
    return log.gone || log.pausedUntil.has_value();
}

// Says how many lines were dropped, once there is room for it again. The
// count is cleared only once the notice has been written.
void tell_dropped(Log &log)
{
    if (paused(log) || log.telling != 0 || log.dropped == 0 || waiting(log) >= max_log / 2)
        return;
    queue(log, "txserver-demo: " + std::to_string(log.dropped) +
                   " log lines dropped while the log was not taking them");
    log.telling = log.dropped;
    log.noticeEnd = log.text.size();
}

// Notes what the last writes took: a notice written out has told its lines.
void note_written(Log &log)
{
    if (log.telling != 0 && log.written >= log.noticeEnd) {
        log.dropped -= log.telling;
        log.telling = 0;
    }
}

// Drops what waits after a write that failed, counting each line lost; a
// notice among them is no line of its own, and its lines are still untold.
// A reader that has gone is written to no more; other errors give the log
// up for a while.
void drop_waiting(Log &log, int error, Clock::time_point now)
{
    const char *rest = log.text.data() + log.written;
    size_t lines = static_cast<size_t>(std::count(rest, rest + waiting(log), '\n'));
    log.dropped += log.telling != 0 ? lines - 1 : lines;
    log.telling = 0;
    log.text.clear();
    log.written = 0;
    if (error == EPIPE || error == EBADF)
        log.gone = true;
    else
        log.pausedUntil = now + log_pause;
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
        log.own.reset(open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (log.own)
            log.fd = log.own.get();
    } else {
        log.isFile = S_ISREG(out.st_mode) || S_ISBLK(out.st_mode);
    }
}

void log_line(Log &log, std::string_view line)
{
    if (log.gone)
        return;
    if (log.pausedUntil) {
        ++log.dropped;
        return;
    }
    // Past the bound, a file is written out, as it takes every line; for
    // any other reader, the line is dropped.
    if (waiting(log) + line.size() >= max_log) {
        if (!log.isFile) {
            ++log.dropped;
            return;
        }
        write_log(log, Clock::now());
        if (paused(log)) {
            ++log.dropped;
            return;
        }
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
    return !paused(log) && waiting(log) > 0;
}

std::optional<Clock::time_point> log_due(const Log &log)
{
    return log.gone ? std::nullopt : log.pausedUntil;
}

void resume_log(Log &log, Clock::time_point now)
{
    if (log.pausedUntil && now >= *log.pausedUntil)
        log.pausedUntil.reset();
}

void write_log(Log &log, Clock::time_point now)
{
    resume_log(log, now);
    tell_dropped(log);
    // A pipe's worth at a time, while the reader takes it; a file all at
    // once.
    for (pollfd out{log.fd, POLLOUT, 0}; log_waiting(log) && poll(&out, 1, 0) > 0;) {
        size_t size = log.isFile ? waiting(log) : std::min<size_t>(waiting(log), PIPE_BUF);
        const char *bytes = log.text.data() + log.written;
        ssize_t n = log.isSocket ? send(log.fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : write(log.fd, bytes, size);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            drop_waiting(log, errno, now);
        if (n <= 0)
            break;
        log.written += static_cast<size_t>(n);
        note_written(log);
    }
    // What has been written is dropped once it is most of the log, so that
    // each byte is moved at most once more.
    if (log.written > log.text.size() / 2) {
        log.text.erase(0, log.written);
        log.noticeEnd -= std::min(log.noticeEnd, log.written);
        log.written = 0;
    }
    tell_dropped(log);
}
