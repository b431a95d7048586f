// The demo server's log on standard output: a queue of marked lines, each a
// line or a notice of lines dropped, written as the reader takes them,
// never with a write that could wait for a reader, never dropped where the
// log is a file that takes them, and never a write tried again and again
// where the log cannot take one. Every line lost is counted once, as the
// marks left unwritten say, and told once the log takes lines again.
#pragma once

#include "descriptor.h"
#include "system.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

// The end of one queued line, as a place in all the log's bytes since it
// began, and how many dropped lines it tells: none for a line of its own.
struct LogMark {
    uint64_t end = 0;
    size_t tells = 0;
};

struct Log {
    Descriptor own;         // a description of standard output of its own, if it has one
    int fd = STDOUT_FILENO; // what the log writes: `own`, or standard output
    bool isSocket = false;  // written with sends that do not wait
    bool isFile = false;    // its writes wait for no reader: nothing is dropped
    bool gone = false;      // nothing more is written: its reader has gone, or it has none
    std::optional<Clock::time_point> pausedUntil; // after a write failed, none before then
    std::string text;                             // the queued bytes, from `start` on
    uint64_t start = 0;                           // where `text` begins among the log's bytes
    uint64_t past = 0;         // how many of the log's bytes are done with: written, or dropped
    std::deque<LogMark> marks; // the lines queued, not yet written whole, oldest first
    size_t dropped = 0;        // lines lost that no queued notice tells
    uint64_t lines = 0;        // lines logged, to be written, dropped or told of
};

// Gives the log a way to standard output that never waits, without making
// the description it shares with other programs non-blocking.
void open_log(Log &log);

// Queues a line, which the log's line feed ends; one that memory cannot
// hold is counted as dropped. A file's log, at its bound, is written out
// first.
void log_line(Log &log, std::string_view line, Clock::time_point now);

// Whether queued lines wait for the reader to take them.
bool log_waiting(const Log &log);

// When the log, paused after a failed write, is to be tried again.
std::optional<Clock::time_point> log_due(const Log &log);

// Ends a pause after a failed write once its time has come, so that lines
// logged from then on are queued, not dropped.
void resume_log(Log &log, Clock::time_point now);

// What a write of the log gave: its count, or -1 and its error.
struct LogWrite {
    ssize_t count = 0;
    int error = 0;
};

// Notes what a write gave: bytes taken move the log on; a write that
// would wait (EAGAIN, EINTR) changes nothing; a reader that has gone
// (EPIPE, EBADF) ends the log; any other error (a full disk, a file at its
// size limit) drops what is queued and pauses the log for a while. Gives
// whether to write on.
bool note_write(Log &log, LogWrite result, Clock::time_point now);

// Writes what the reader takes now, without waiting.
void write_log(Log &log, Clock::time_point now);
