// The demo server's log: a queue of marked lines on standard output,
// bounded where a reader that stops reading could make it grow, given up
// for a while after a write that failed (a full disk, a file at its size
// limit) and for good once its reader has gone, with the count of the lines
// dropped told once the log takes lines again.
#include "log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace {

constexpr size_t max_log = 1 << 20; // bytes of log waiting for a slow reader
// How long the log is given up after a write failed other than for a
// reader that has gone: such errors last, and a write tried on every turn
// would keep the server busy for nothing.
constexpr auto log_pause = std::chrono::seconds(1);

size_t waiting(const Log &log)
{
    return static_cast<size_t>(log.start + log.text.size() - log.past);
}

// Queues `line` whole, or, where memory cannot hold it, not at all.
void queue(Log &log, std::string_view line, size_t tells)
{
    size_t before = log.text.size();
    try {
        log.text.append(line);
        log.text += '\n';
        log.marks.push_back({log.start + log.text.size(), tells});
    } catch (const std::bad_alloc &) {
        log.text.resize(before);
        throw;
    }
}

bool paused(const Log &log)
{
    return log.gone || log.pausedUntil.has_value();
}

// Says how many lines were dropped, once there is room for it again. The
// lines are told once the notice has been written whole; until then its
// mark holds them.
void tell_dropped(Log &log)
{
    if (paused(log) || log.dropped == 0 || waiting(log) >= max_log / 2)
        return;
    try {
        queue(log,
              "txserver-demo: " + std::to_string(log.dropped) +
                  " log lines dropped while the log was not taking them",
              log.dropped);
        log.dropped = 0;
    } catch (const std::bad_alloc &) {
        // Told later, once there is memory for it.
    }
}

// Drops what is queued after a write that failed: each line not written
// whole is lost, and a notice's lines are untold again.
void drop_queued(Log &log)
{
    for (const LogMark &mark : log.marks)
        log.dropped += mark.tells != 0 ? mark.tells : 1;
    log.marks.clear();
    log.start += log.text.size();
    log.past = log.start;
    log.text.clear();
}

// Drops the bytes written from the text, once they are most of it, so
// that each byte is moved at most once more.
void forget_written(Log &log)
{
    size_t done = static_cast<size_t>(log.past - log.start);
    if (done <= log.text.size() / 2)
        return;
    log.text.erase(0, done);
    log.start = log.past;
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
        log.own = Descriptor(open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (log.own)
            log.fd = log.own.get();
    } else {
        log.isFile = S_ISREG(out.st_mode) || S_ISBLK(out.st_mode);
    }
}

void log_line(Log &log, std::string_view line, Clock::time_point now)
{
    if (log.gone)
        return;
    ++log.lines;
    if (log.pausedUntil) {
        ++log.dropped;
        return;
    }
    // Past the bound, a file is written out, as it takes every line; for
    // any other reader, the line is dropped.
    if (waiting(log) + line.size() >= max_log) {
        if (log.isFile)
            write_log(log, now);
        if (paused(log) || waiting(log) + line.size() >= max_log) {
            ++log.dropped;
            return;
        }
    }
    tell_dropped(log);
    try {
        queue(log, line, 0);
    } catch (const std::bad_alloc &) {
        ++log.dropped;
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

bool note_write(Log &log, LogWrite result, Clock::time_point now)
{
    if (result.count > 0) {
        log.past += static_cast<uint64_t>(result.count);
        while (!log.marks.empty() && log.marks.front().end <= log.past)
            log.marks.pop_front();
        return true;
    }
    if (result.count == 0 || result.error == EAGAIN || result.error == EWOULDBLOCK ||
        result.error == EINTR)
        return false;
    drop_queued(log);
    if (result.error == EPIPE || result.error == EBADF)
        log.gone = true;
    else
        log.pausedUntil = now + log_pause;
    return false;
}

void write_log(Log &log, Clock::time_point now)
{
    resume_log(log, now);
    tell_dropped(log);
    // A pipe's worth at a time, while the reader takes it; a file all at
    // once.
    bool more = true;
    while (more && log_waiting(log) && writable_now(log.fd)) {
        size_t size = log.isFile ? waiting(log) : std::min<size_t>(waiting(log), PIPE_BUF);
        const char *bytes = log.text.data() + (log.past - log.start);
        ssize_t n =
            log.isSocket ? send_bytes(log.fd, bytes, size, true) : write_bytes(log.fd, bytes, size);
        more = note_write(log, {n, n < 0 ? errno : 0}, now);
    }
    forget_written(log);
    tell_dropped(log);
}
