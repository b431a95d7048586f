// The demo server's log on standard output: lines queued as they happen and
// written as the reader takes them, never with a write that could wait for
// a reader, never dropped where the log is a file that takes them, and
// never a write tried again and again where the log cannot take one.
#pragma once

#include "descriptor.h"

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

using Clock = std::chrono::steady_clock;

struct Log {
    Descriptor own;         // a description of standard output of its own, if it has one
    int fd = STDOUT_FILENO; // what the log writes: `own`, or standard output
    bool isSocket = false;  // written with sends that do not wait
    bool isFile = false;    // its writes wait for no reader: nothing is dropped
    bool gone = false;      // nothing more is written: its reader has gone, or it has none
    std::optional<Clock::time_point> pausedUntil; // after a write failed, none before then
    std::string text;                             // lines queued
    size_t written = 0;                           // how much of them has been written
    size_t dropped = 0;   // lines lost and not yet told by a notice written out
    size_t telling = 0;   // of those, how many the notice queued tells
    size_t noticeEnd = 0; // where in `text` that notice ends
};

// Gives the log a way to standard output that never waits, without making
// the description it shares with other programs non-blocking.
void open_log(Log &log);

// Queues a line, which the log's line feed ends.
void log_line(Log &log, std::string_view line);

// Queues a line that says memory ran out, if the log itself has room left.
void log_memory_failure(Log &log, std::string_view line);

// Whether queued lines wait for the reader to take them.
bool log_waiting(const Log &log);

// When the log, paused after a failed write, is to be tried again.
std::optional<Clock::time_point> log_due(const Log &log);

// Ends a pause after a failed write once its time has come, so that lines
// logged from then on are queued, not dropped.
void resume_log(Log &log, Clock::time_point now);

// Writes what the reader takes now, without waiting.
void write_log(Log &log, Clock::time_point now);
